#include "client/helper_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "protocol/wire_format.h"
#include "protocol/helper_service.h"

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

std::string defaultSocketPath() { return protocol::HelperService::socketPath(); }

namespace {

using Handler = std::function<void(protocol::ReplyFrame*)>;  // null: the connection is gone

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
  std::size_t wanted = protocol::lengthPrefix;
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
    if (!haveLength && buffer.size() >= protocol::lengthPrefix) {
      const protocol::FrameScan scan = protocol::scanFrame(buffer, maxPayload);
      if (scan.status == protocol::FrameStatus::tooLong) return std::nullopt;
      wanted = protocol::lengthPrefix + scan.payloadSize;
      haveLength = true;
    }
  }
  return Bytes(buffer.begin() + protocol::lengthPrefix, buffer.end());
}

// What each call's reply means; null: the connection is gone.
Result<std::int64_t> versionResult(protocol::ReplyFrame* reply) {
  if (reply == nullptr) return ClientError::connectionLost;
  const auto* integer = std::get_if<protocol::IntegerResult>(&reply->body);
  if (integer == nullptr) return ClientError::protocol;
  return integer->value;
}

Result<Bytes> collectResult(protocol::ReplyFrame* reply) {
  if (reply == nullptr) return ClientError::connectionLost;
  auto* collected = std::get_if<protocol::CollectResult>(&reply->body);
  if (collected == nullptr) return ClientError::protocol;
  if (!collected->bytes) return ClientError::noData;
  return std::move(*collected->bytes);
}

Result<bool> uninstallResult(protocol::ReplyFrame* reply) {
  if (reply == nullptr) return ClientError::connectionLost;
  const auto* boolean = std::get_if<protocol::BooleanResult>(&reply->body);
  if (boolean == nullptr) return ClientError::protocol;
  return boolean->value;
}

Bytes versionCall(std::uint64_t id, std::string_view) { return protocol::encodeVersionCall(id); }
Bytes uninstallCall(std::uint64_t id, std::string_view) { return protocol::encodeUninstallCall(id); }

// Received bytes not yet taken as frames. Not a Bytes: growing it must not zero what recv
// is about to overwrite.
class ReceiveBuffer {
 public:
  static constexpr std::size_t chunk = 64 * 1024;

  std::span<const std::uint8_t> unread() const { return {data_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t count) {
    begin_ += count;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for at least `wanted` more bytes after the unread ones (and a chunk in any case).
  std::span<std::uint8_t> room(std::size_t wanted) {
    wanted = std::max(wanted, chunk);
    if (capacity_ - end_ < wanted) {
      const std::size_t unreadSize = end_ - begin_;
      if (capacity_ < unreadSize + wanted) {
        std::unique_ptr<std::uint8_t[]> larger(new std::uint8_t[unreadSize + wanted]);
        if (unreadSize != 0) std::memcpy(larger.get(), data_.get() + begin_, unreadSize);  // data_ may be null
        data_ = std::move(larger);
        capacity_ = unreadSize + wanted;
      } else {
        std::memmove(data_.get(), data_.get() + begin_, unreadSize);
      }
      begin_ = 0;
      end_ = unreadSize;
    }
    return {data_.get() + end_, capacity_ - end_};
  }
  void received(std::size_t count) { end_ += count; }
  // After a large reply, give the memory back once it has been read.
  void settle() {
    if (begin_ == end_ && capacity_ > 16 * chunk) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

// Replies are read by whichever thread holds the read side: the reader thread while callbacks
// are outstanding, or a thread making a blocking call when nothing else is, which then reads
// its own reply without waking anyone. Replies that thread meets for other calls are handed to
// the reader thread, so callbacks still run there only.
class HelperClient::Impl {
 public:
  using Encoder = Bytes (*)(std::uint64_t, std::string_view);

  explicit Impl(int fd) : fd_(fd) { reader_ = std::thread([this] { readLoop(); }); }

  ~Impl() {
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    readerWake_.notify_one();
    reader_.join();
    ::close(fd_);
  }

  void call(Encoder encode, std::string_view argument, Handler handler) {
    const std::uint64_t id = nextId_.fetch_add(1);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!dead_) {
        pending_.emplace(id, std::move(handler));
        handler = nullptr;
      }
    }
    if (handler) {
      handler(nullptr);
      return;
    }
    readerWake_.notify_one();
    // A failed send ends the connection; the reader then fails every outstanding call.
    if (!send(encode(id, argument))) ::shutdown(fd_, SHUT_RDWR);
  }

  template <class T>
  Result<T> await(Encoder encode, std::string_view argument, Result<T> (*interpret)(protocol::ReplyFrame*)) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (dead_) return interpret(nullptr);
      if (reading_ || !pending_.empty()) {
        // Others are waiting too: the reader thread answers this call with theirs.
        lock.unlock();
        std::promise<Result<T>> promise;
        call(encode, argument, [&promise, interpret](protocol::ReplyFrame* reply) { promise.set_value(interpret(reply)); });
        return promise.get_future().get();
      }
      reading_ = true;
    }
    const std::uint64_t id = nextId_.fetch_add(1);
    if (!send(encode(id, argument))) {
      std::lock_guard<std::mutex> guard(mutex_);
      reading_ = false;
      loseConnectionLocked();
      return interpret(nullptr);
    }
    for (;;) {
      std::optional<protocol::ReplyFrame> reply = readReply();
      std::lock_guard<std::mutex> guard(mutex_);
      if (!reply) {
        reading_ = false;
        loseConnectionLocked();
        return interpret(nullptr);
      }
      if (reply->id == id) {
        reading_ = false;
        if (!pending_.empty()) readerWake_.notify_one();  // calls made meanwhile: its turn
        return interpret(&*reply);
      }
      handedOver_.push_back(std::move(*reply));
      readerWake_.notify_one();
    }
  }

 private:
  bool send(const Bytes& frame) {
    std::lock_guard<std::mutex> guard(writeMutex_);
    return sendAll(fd_, frame);
  }

  // Holder of the read side only. The next reply; nothing once the connection is unusable
  // (end of stream, an error, a frame this library cannot read or the handshake again).
  std::optional<protocol::ReplyFrame> readReply() {
    for (;;) {
      const std::span<const std::uint8_t> unread = buffer_.unread();
      const protocol::FrameScan scan = protocol::scanFrame(unread, protocol::maxReplyPayload);
      if (scan.status == protocol::FrameStatus::tooLong) return std::nullopt;
      if (scan.status == protocol::FrameStatus::complete) {
        std::optional<protocol::ReplyFrame> reply = protocol::decodeReply(unread.subspan(protocol::lengthPrefix, scan.payloadSize));
        buffer_.consume(protocol::lengthPrefix + scan.payloadSize);
        buffer_.settle();
        if (!reply || reply->id == protocol::handshakeId) return std::nullopt;
        return reply;
      }
      const std::size_t missing = unread.size() < protocol::lengthPrefix
                                      ? 0
                                      : protocol::lengthPrefix + scan.payloadSize - unread.size();
      const std::span<std::uint8_t> room = buffer_.room(missing);
      const ssize_t count = recv(fd_, room.data(), room.size(), 0);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return std::nullopt;
      buffer_.received(static_cast<std::size_t>(count));
    }
  }

  // With the lock held: no further reply can be read (nobody takes the read side again); the
  // reader thread fails what is outstanding.
  void loseConnectionLocked() {
    dead_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    readerWake_.notify_one();
  }

  // With the lock held, released while the callback runs. False: nobody asked this.
  bool routeLocked(std::unique_lock<std::mutex>& lock, protocol::ReplyFrame& reply) {
    const auto found = pending_.find(reply.id);
    if (found == pending_.end()) return false;
    Handler handler = std::move(found->second);
    pending_.erase(found);
    lock.unlock();
    handler(&reply);
    lock.lock();
    return true;
  }

  void readLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      readerWake_.wait(lock, [this] { return stopping_ || !handedOver_.empty() || (!reading_ && !pending_.empty()); });
      if (!handedOver_.empty()) {
        protocol::ReplyFrame reply = std::move(handedOver_.front());
        handedOver_.pop_front();
        if (!routeLocked(lock, reply)) loseConnectionLocked();
        continue;
      }
      if (dead_ || stopping_) {
        dead_ = true;
        if (!pending_.empty()) {
          std::map<std::uint64_t, Handler> orphans;
          orphans.swap(pending_);
          lock.unlock();
          for (auto& [id, handler] : orphans) handler(nullptr);
          lock.lock();
          continue;
        }
        if (stopping_) return;
        continue;
      }
      reading_ = true;
      lock.unlock();
      std::optional<protocol::ReplyFrame> reply = readReply();
      lock.lock();
      reading_ = false;
      if (!reply || !routeLocked(lock, *reply)) loseConnectionLocked();
    }
  }

  const int fd_;
  std::atomic<std::uint64_t> nextId_{1};
  std::mutex writeMutex_;

  std::mutex mutex_;  // guards what follows, up to the buffer
  std::condition_variable readerWake_;
  std::map<std::uint64_t, Handler> pending_;  // calls whose callbacks run on the reader thread
  std::deque<protocol::ReplyFrame> handedOver_;   // their replies, read by a blocking caller
  bool reading_ = false;                      // a thread holds the read side
  bool dead_ = false;
  bool stopping_ = false;

  ReceiveBuffer buffer_;  // the holder of the read side only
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
  const std::optional<Bytes> payload = readFrameBefore(fd, deadline, protocol::maxChallenge + protocol::headerSize);
  const std::optional<protocol::ReplyFrame> frame = payload ? protocol::decodeReply(*payload) : std::nullopt;
  const auto* challenge = frame ? std::get_if<protocol::Challenge>(&frame->body) : nullptr;
  if (challenge == nullptr || !sendAll(fd, protocol::encodeChallengeEcho(challenge->challenge))) {
    ::close(fd);
    return ClientError::refused;
  }
  return std::unique_ptr<HelperClient>(new HelperClient(std::make_unique<Impl>(fd)));
}

void HelperClient::version(std::function<void(Result<std::int64_t>)> done) {
  impl_->call(&versionCall, {}, [done = std::move(done)](protocol::ReplyFrame* reply) { done(versionResult(reply)); });
}

void HelperClient::collect(std::string_view operationName, std::function<void(Result<Bytes>)> done) {
  impl_->call(&protocol::encodeCollectCall, operationName,
              [done = std::move(done)](protocol::ReplyFrame* reply) { done(collectResult(reply)); });
}

void HelperClient::uninstall(std::function<void(Result<bool>)> done) {
  impl_->call(&uninstallCall, {}, [done = std::move(done)](protocol::ReplyFrame* reply) { done(uninstallResult(reply)); });
}

Result<std::int64_t> HelperClient::version() { return impl_->await(&versionCall, {}, &versionResult); }

Result<Bytes> HelperClient::collect(std::string_view operationName) {
  return impl_->await(&protocol::encodeCollectCall, operationName, &collectResult);
}

Result<bool> HelperClient::uninstall() { return impl_->await(&uninstallCall, {}, &uninstallResult); }

}  // namespace tessary::client
