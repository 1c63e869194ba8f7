#include "client/helper_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/wire_format.h"
#include "service/helper_service.h"

namespace tessary::client {

std::string_view describe(ClientError error) {
  switch (error) {
    case ClientError::noService: return "no service";
    case ClientError::refused: return "connection refused by the service";
    case ClientError::noData: return "no data";
    case ClientError::connectionLost: return "the service closed the connection";
    case ClientError::protocol: return "the service sent a reply this client cannot read";
  }
  return "unknown error";
}

std::string defaultSocketPath() { return std::string(wire::serviceDirectory) + std::string(HelperService::label); }

namespace {

using Handler = std::function<void(wire::ReplyFrame*)>;  // null: the connection is gone

bool sendAll(int fd, const Bytes& frame) {
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t sent = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads one whole frame's payload with a deadline; nothing on end of stream, error or time-out.
std::optional<Bytes> readFrameBefore(int fd, std::chrono::steady_clock::time_point deadline, std::size_t maxPayload) {
  Bytes buffer;
  std::size_t wanted = wire::lengthPrefix;
  bool haveLength = false;
  while (buffer.size() < wanted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    std::uint8_t chunk[512];
    // Read no further than this frame: what follows belongs to the reader thread.
    const std::size_t room = std::min(sizeof chunk, wanted - buffer.size());
    const ssize_t count = recv(fd, chunk, room, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    buffer.insert(buffer.end(), chunk, chunk + count);
    if (!haveLength && buffer.size() >= wire::lengthPrefix) {
      const wire::FrameScan scan = wire::scanFrame(buffer, maxPayload);
      if (scan.status == wire::FrameStatus::tooLong) return std::nullopt;
      wanted = wire::lengthPrefix + scan.payloadSize;
      haveLength = true;
    }
  }
  return Bytes(buffer.begin() + wire::lengthPrefix, buffer.end());
}

template <class T>
std::function<void(Result<T>)> fulfil(std::promise<Result<T>>& promise) {
  return [&promise](Result<T> result) { promise.set_value(std::move(result)); };
}

}  // namespace

class HelperClient::Impl {
 public:
  explicit Impl(int fd) : fd_(fd) { reader_ = std::thread([this] { readLoop(); }); }

  ~Impl() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }

  void call(Bytes (*encode)(std::uint64_t, std::string_view), std::string_view argument, Handler handler) {
    const std::uint64_t id = nextId_.fetch_add(1);
    {
      std::lock_guard<std::mutex> guard(pendingMutex_);
      if (!dead_) {
        pending_.emplace(id, std::move(handler));
        handler = nullptr;
      }
    }
    if (handler) {
      handler(nullptr);
      return;
    }
    bool sent;
    {
      std::lock_guard<std::mutex> guard(writeMutex_);
      sent = sendAll(fd_, encode(id, argument));
    }
    // A failed send ends the connection; the reader then fails every outstanding call.
    if (!sent) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  void readLoop() {
    Bytes buffer;
    std::size_t offset = 0;
    for (;;) {
      const wire::FrameScan scan = wire::scanFrame(std::span(buffer).subspan(offset), wire::maxReplyPayload);
      if (scan.status == wire::FrameStatus::tooLong) break;
      if (scan.status == wire::FrameStatus::complete) {
        const auto payload = std::span(buffer).subspan(offset + wire::lengthPrefix, scan.payloadSize);
        offset += wire::lengthPrefix + scan.payloadSize;
        if (!dispatch(payload)) break;
        continue;
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
      offset = 0;
      const std::size_t before = buffer.size();
      const std::size_t room = std::max<std::size_t>(64 * 1024, scan.payloadSize + wire::lengthPrefix - before);
      buffer.resize(before + room);
      const ssize_t count = recv(fd_, buffer.data() + before, room, 0);
      if (count < 0 && errno == EINTR) {
        buffer.resize(before);
        continue;
      }
      if (count <= 0) break;
      buffer.resize(before + static_cast<std::size_t>(count));
    }
    std::map<std::uint64_t, Handler> orphans;
    {
      std::lock_guard<std::mutex> guard(pendingMutex_);
      dead_ = true;
      orphans.swap(pending_);
    }
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& [id, handler] : orphans) handler(nullptr);
  }

  bool dispatch(std::span<const std::uint8_t> payload) {
    std::optional<wire::ReplyFrame> reply = wire::decodeReply(payload);
    if (!reply || reply->id == wire::handshakeId) return false;
    Handler handler;
    {
      std::lock_guard<std::mutex> guard(pendingMutex_);
      const auto found = pending_.find(reply->id);
      if (found == pending_.end()) return false;  // an answer to nothing we asked
      handler = std::move(found->second);
      pending_.erase(found);
    }
    handler(&*reply);
    return true;
  }

  const int fd_;
  std::atomic<std::uint64_t> nextId_{1};
  std::mutex writeMutex_;
  std::mutex pendingMutex_;
  std::map<std::uint64_t, Handler> pending_;
  bool dead_ = false;
  std::thread reader_;
};

HelperClient::HelperClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HelperClient::~HelperClient() = default;

Result<std::unique_ptr<HelperClient>> HelperClient::connect(const std::string& socketPath,
                                                            std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) return ClientError::noService;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ClientError::noService;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return ClientError::noService;
  }
  // The service admits the connection, then sends its challenge; we echo it before any call.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::optional<Bytes> payload = readFrameBefore(fd, deadline, wire::maxChallenge + wire::headerSize);
  const std::optional<wire::ReplyFrame> frame = payload ? wire::decodeReply(*payload) : std::nullopt;
  const auto* challenge = frame ? std::get_if<wire::Challenge>(&frame->body) : nullptr;
  if (challenge == nullptr || !sendAll(fd, wire::encodeChallengeEcho(challenge->challenge))) {
    ::close(fd);
    return ClientError::refused;
  }
  return std::unique_ptr<HelperClient>(new HelperClient(std::make_unique<Impl>(fd)));
}

void HelperClient::version(std::function<void(Result<std::int64_t>)> done) {
  impl_->call([](std::uint64_t id, std::string_view) { return wire::encodeVersionCall(id); }, {},
              [done = std::move(done)](wire::ReplyFrame* reply) {
                if (reply == nullptr) return done(ClientError::connectionLost);
                const auto* integer = std::get_if<wire::IntegerResult>(&reply->body);
                if (integer == nullptr) return done(ClientError::protocol);
                done(integer->value);
              });
}

void HelperClient::collect(std::string_view operationName, std::function<void(Result<Bytes>)> done) {
  impl_->call(&wire::encodeCollectCall, operationName, [done = std::move(done)](wire::ReplyFrame* reply) {
    if (reply == nullptr) return done(ClientError::connectionLost);
    auto* collected = std::get_if<wire::CollectResult>(&reply->body);
    if (collected == nullptr) return done(ClientError::protocol);
    if (!collected->bytes) return done(ClientError::noData);
    done(std::move(*collected->bytes));
  });
}

void HelperClient::uninstall(std::function<void(Result<bool>)> done) {
  impl_->call([](std::uint64_t id, std::string_view) { return wire::encodeUninstallCall(id); }, {},
              [done = std::move(done)](wire::ReplyFrame* reply) {
                if (reply == nullptr) return done(ClientError::connectionLost);
                const auto* boolean = std::get_if<wire::BooleanResult>(&reply->body);
                if (boolean == nullptr) return done(ClientError::protocol);
                done(boolean->value);
              });
}

Result<std::int64_t> HelperClient::version() {
  std::promise<Result<std::int64_t>> promise;
  version(fulfil(promise));
  return promise.get_future().get();
}

Result<Bytes> HelperClient::collect(std::string_view operationName) {
  std::promise<Result<Bytes>> promise;
  collect(operationName, fulfil(promise));
  return promise.get_future().get();
}

Result<bool> HelperClient::uninstall() {
  std::promise<Result<bool>> promise;
  uninstall(fulfil(promise));
  return promise.get_future().get();
}

}  // namespace tessary::client
