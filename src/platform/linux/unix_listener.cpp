#include "platform/linux/unix_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <future>
#include <thread>
#include <vector>

#include "platform/linux/unix_connection.h"
#include "platform/linux/unix_socket_file.h"
#include "system/unique_fd.h"

namespace tessary::platform::linux_os {
namespace {

// The effective gid and the supplementary groups the kernel recorded at connect.
std::vector<std::uint32_t> groupsOf(int fd, std::uint32_t effectiveGroup) {
  std::vector<gid_t> groups(32);
  for (;;) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || size <= groups.size() * sizeof(gid_t)) {
      groups.clear();  // no supplementary groups known: the effective gid only
      break;
    }
    groups.resize(size / sizeof(gid_t));
  }
  std::vector<std::uint32_t> all{effectiveGroup};
  all.insert(all.end(), groups.begin(), groups.end());
  return all;
}

constexpr std::size_t acceptBatch = 32;

class UnixListener final : public UnixServiceListener {
 public:
  UnixListener(system::UniqueFd fd, PublishedSocket published, ConnectionGate& gate, ChannelOptions options)
      : published_(std::move(published)),
        core_(std::make_unique<ChannelCore>(gate, options)),
        acceptor_(*core_->contexts.front(), fd.release()),
        retryTimer_(*core_->contexts.front()) {
    for (auto& context : core_->contexts) work_.push_back(asio::make_work_guard(*context));
  }

  // No connection may outlive the I/O contexts its Asio objects belong to: they are all
  // closed, and gone, before the channel threads stop.
  ~UnixListener() override {
    if (!threads_.empty()) {
      stopAccepting();
      core_->closeAllAndWait();
    }
    for (auto& context : core_->contexts) context->stop();
    for (std::thread& thread : threads_) thread.join();
  }

  void setDelegate(ListenerDelegate* delegate) override { delegate_ = delegate; }

  void resume() override {
    if (!threads_.empty()) return;
    for (auto& context : core_->contexts) threads_.emplace_back([&context = *context] { context.run(); });
    asio::post(acceptor_.get_executor(), [this] { armAccept(); });
  }

  const PublishedSocket& published() const override { return published_; }

  void stopAccepting() override {
    auto close = [this] {
      std::error_code ignored;
      retryTimer_.cancel();
      acceptor_.close(ignored);  // the pending wait ends with an error and is not armed again
    };
    if (threads_.empty()) return close();
    // Accepting runs on the acceptor's thread: close it there, between two accepts.
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [&] {
      close();
      closed.set_value();
    });
    closed.get_future().wait();
  }

 private:
  void armAccept() {
    acceptor_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const std::error_code& error) {
      if (error) return;
      acceptAll();
    });
  }

  // At most a batch per turn: the accepting thread also runs connections, and a stream of
  // connect-and-close peers would otherwise keep it here for good.
  void acceptAll() {
    for (std::size_t accepted = 0; accepted < acceptBatch; ++accepted) {
      system::UniqueFd fd(accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Out of descriptors or memory: give the others a moment to close, then go on.
        retryTimer_.expires_after(std::chrono::milliseconds(100));
        retryTimer_.async_wait([this](const std::error_code& error) {
          if (!error) armAccept();
        });
        return;
      }
      offer(std::move(fd));
    }
    // The batch is done (or the backlog empty): other handlers get their turn first.
    armAccept();
  }

  void offer(system::UniqueFd fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const int on = 1;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials ||
        setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      return;  // a peer the kernel cannot name is not offered
    }
    // Over its user's bound: closed at once, before anything is queued or logged.
    if (!core_->slots->take(credentials.uid)) return;
    std::vector<std::uint32_t> groups = groupsOf(fd.get(), credentials.gid);
    auto connection = std::make_shared<UnixConnection>(
        *core_, std::move(fd), PeerCredentials{credentials.pid, credentials.uid, credentials.gid}, std::move(groups));
    const bool accepted = delegate_ != nullptr && delegate_->shouldAcceptNewConnection(*this, *connection);
    if (!accepted) connection->abandon();
    // A resumed connection keeps itself alive through its pending work; one the delegate did
    // not resume goes with this reference.
  }

  const PublishedSocket published_;
  std::unique_ptr<ChannelCore> core_;
  asio::posix::stream_descriptor acceptor_;
  asio::steady_timer retryTimer_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  ListenerDelegate* delegate_ = nullptr;
  std::vector<std::thread> threads_;
};

}  // namespace

ListenerResult makeUnixListener(const std::string& path, ConnectionGate& gate, ChannelOptions options) {
  Result<ListeningSocket> created = createListeningSocket(path);
  if (!created) return created.error();
  ListeningSocket& socket = created.value();
  return ListenerResult(
      std::make_unique<UnixListener>(std::move(socket.fd), std::move(socket.published), gate, options));
}

}  // namespace tessary::platform::linux_os
