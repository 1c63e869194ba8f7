#include "client/helper_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "client/service_socket.h"
#include "client/socket_io.h"
#include "protocol/helper_service.h"
#include "protocol/wire_format.h"
#include "system/unique_fd.h"

namespace tessary::client {

std::string defaultSocketPath() { return protocol::HelperService::socketPath(); }

namespace {

using Clock = Clock;

// How a call ended without a reply: its deadline passed (with the deadline's length for the
// message), or the connection is gone.
struct NoReply {
  std::optional<std::chrono::milliseconds> timedOutAfter;
};

// A reply for the call, or why there is none.
using Handler = std::function<void(protocol::ReplyFrame*, const NoReply&)>;
using PieceSink = std::function<void(std::span<const std::uint8_t>)>;

Error failureOf(const NoReply& why) {
  if (why.timedOutAfter) return timedOutAfter(*why.timedOutAfter);
  return ClientError::connectionLost;
}

// What each call's reply means.
Result<std::int64_t, Error> versionResult(protocol::ReplyFrame* reply, const NoReply& why) {
  if (reply == nullptr) return failureOf(why);
  const auto* integer = std::get_if<protocol::IntegerResult>(&reply->body);
  if (integer == nullptr) return Error(ClientError::protocol);
  return integer->value;
}

Result<Bytes, Error> collectResult(protocol::ReplyFrame* reply, const NoReply& why) {
  if (reply == nullptr) return failureOf(why);
  auto* collected = std::get_if<protocol::CollectResult>(&reply->body);
  if (collected == nullptr) return Error(ClientError::protocol);
  if (!collected->bytes) return Error(ClientError::noData);
  return std::move(*collected->bytes);
}

Result<bool, Error> uninstallResult(protocol::ReplyFrame* reply, const NoReply& why) {
  if (reply == nullptr) return failureOf(why);
  const auto* boolean = std::get_if<protocol::BooleanResult>(&reply->body);
  if (boolean == nullptr) return Error(ClientError::protocol);
  return boolean->value;
}

Bytes versionCall(std::uint64_t id, std::string_view) { return protocol::encodeVersionCall(id); }
Bytes uninstallCall(std::uint64_t id, std::string_view) { return protocol::encodeUninstallCall(id); }

// Received bytes not yet taken as frames. A frame that fills the whole buffer (a large reply
// is read into room of exactly its size) is handed over as it lies, so that a reply of
// megabytes is never held twice.
class ReceiveBuffer {
 public:
  static constexpr std::size_t chunk = 64 * 1024;

  std::span<const std::uint8_t> unread() const { return {data_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t count) {
    begin_ += count;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // The `size` bytes at the front, taken out: the buffer itself when they are all it holds
  // and it is large, else a copy.
  Bytes take(std::size_t size) {
    if (begin_ == 0 && end_ == size && data_.size() > 16 * chunk) {
      Bytes whole = std::move(data_);
      whole.resize(size);
      data_ = Bytes();
      begin_ = end_ = 0;
      return whole;
    }
    Bytes copy(data_.begin() + static_cast<std::ptrdiff_t>(begin_),
               data_.begin() + static_cast<std::ptrdiff_t>(begin_ + size));
    consume(size);
    return copy;
  }
  // Room for at least `wanted` more bytes after the unread ones (and a chunk in any case).
  std::span<std::uint8_t> room(std::size_t wanted) {
    wanted = std::max(wanted, chunk);
    if (data_.size() - end_ < wanted) {
      const std::size_t unreadSize = end_ - begin_;
      if (data_.size() < unreadSize + wanted) {
        Bytes larger(unreadSize + wanted);
        std::copy(data_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  data_.begin() + static_cast<std::ptrdiff_t>(end_), larger.begin());
        data_ = std::move(larger);
      } else {
        std::memmove(data_.data(), data_.data() + begin_, unreadSize);
      }
      begin_ = 0;
      end_ = unreadSize;
    }
    return {data_.data() + end_, data_.size() - end_};
  }
  void received(std::size_t count) { end_ += count; }
  // After a large reply, give the memory back once it has been read.
  void settle() {
    if (begin_ == end_ && data_.size() > 16 * chunk) data_ = Bytes();
  }

 private:
  Bytes data_;  // its size is the room; what was received ends at end_
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Why a read ended without a reply: the deadline passed (before a frame began, or inside a
// frame whose rest is then still due on the stream), the wake descriptor woke it, or the
// connection is unusable.
enum class ReadStop { timedOut, timedOutInFrame, woken, lost };

}  // namespace

// Replies are read by whichever thread holds the read side: the reader thread while callbacks
// are outstanding, or a thread making a blocking call when nothing else is, which then reads
// its own reply without waking anyone. Replies that thread meets for other calls are handed to
// the reader thread, so callbacks still run there only. The reader thread also ends the calls
// whose deadline has passed; a reply that comes after its call ended is dropped.
class HelperClient::Impl {
 public:
  using Encoder = Bytes (*)(std::uint64_t, std::string_view);

  Impl(system::UniqueFd fd, system::UniqueFd wakeFd) : fd_(std::move(fd)), wakeFd_(std::move(wakeFd)) {
    reader_ = std::thread([this] { readLoop(); });
  }

  // The descriptors close after the reader thread has ended.
  ~Impl() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    readerWake_.notify_one();
    reader_.join();
  }

  void call(Encoder encode, std::string_view argument, std::chrono::milliseconds timeout, Handler handler) {
    const std::uint64_t id = nextId_.fetch_add(1);
    const Clock::time_point deadline = Clock::now() + timeout;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!dead_) {
        pending_.emplace(id, Pending{std::move(handler), deadline, timeout});
        deadlines_.emplace(deadline, id);
        handler = nullptr;
        // The reader thread waits on the socket until the earliest deadline it knew of.
        if (readerPolling_ && deadline < readerPollDeadline_) eventfd_write(wakeFd_.get(), 1);
      }
    }
    if (handler) {
      handler(nullptr, NoReply{});
      return;
    }
    readerWake_.notify_one();
    const Result<void, SendFailure> sent = sendFrame(encode(id, argument), deadline);
    // Half a frame on the stream ends the connection (the reader then fails every outstanding
    // call); a frame not begun by the deadline is this call's time-out alone, which the reader
    // thread reports at the same deadline.
    if (!sent && !sent.error().streamIntact()) ::shutdown(fd_.get(), SHUT_RDWR);
  }

  // A blocking collect whose bytes reply goes to `piece` as it is read. With other calls
  // outstanding, the reply is read whole by whoever reads and given in one piece.
  Result<void, Error> collectInPieces(std::string_view operationName, std::chrono::milliseconds timeout,
                                      const PieceSink& piece) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (dead_) return failureOf(NoReply{});
      if (reading_ || !pending_.empty()) {
        lock.unlock();
        Result<Bytes, Error> whole = await(&protocol::encodeCollectCall, operationName, timeout, &collectResult);
        if (!whole) return whole.error();
        if (!whole.value().empty()) piece(whole.value());
        return {};
      }
      reading_ = true;
    }
    const std::uint64_t id = nextId_.fetch_add(1);
    const Clock::time_point deadline = Clock::now() + timeout;
    if (std::optional<NoReply> unsent =
            sendHoldingReadSide(&protocol::encodeCollectCall, operationName, id, deadline, timeout)) {
      return failureOf(*unsent);
    }
    for (;;) {
      Result<std::optional<protocol::ReplyFrame>, ReadStop> reply = readReplyInPieces(id, deadline, piece);
      std::lock_guard<std::mutex> guard(mutex_);
      if (!reply && reply.error() == ReadStop::timedOut) {
        abandoned_.insert(id);
        releaseReadSideLocked();
        return timedOutAfter(timeout);
      }
      if (!reply && reply.error() == ReadStop::timedOutInFrame) {
        // The rest of the reply would be read as frames: the stream cannot be used again.
        releaseReadSideLocked();
        loseConnectionLocked();
        return timedOutAfter(timeout);
      }
      if (!reply) {
        releaseReadSideLocked();
        loseConnectionLocked();
        return failureOf(NoReply{});
      }
      if (!reply.value()) {  // streamed
        releaseReadSideLocked();
        return {};
      }
      protocol::ReplyFrame& frame = *reply.value();
      if (frame.id == id) {
        releaseReadSideLocked();
        Result<Bytes, Error> other = collectResult(&frame, NoReply{});  // nothing, or a reply of another kind
        if (!other) return other.error();
        return {};  // an empty bytes reply: no piece
      }
      if (abandoned_.erase(frame.id) != 0) continue;  // its caller gave up on it
      handedOver_.push_back(std::move(frame));
      readerWake_.notify_one();
    }
  }

  template <class T>
  Result<T, Error> await(Encoder encode, std::string_view argument, std::chrono::milliseconds timeout,
                         Result<T, Error> (*interpret)(protocol::ReplyFrame*, const NoReply&)) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (dead_) return interpret(nullptr, NoReply{});
      if (reading_ || !pending_.empty()) {
        // Others are waiting too: the reader thread answers this call with theirs.
        lock.unlock();
        std::promise<Result<T, Error>> promise;
        call(encode, argument, timeout, [&promise, interpret](protocol::ReplyFrame* reply, const NoReply& why) {
          promise.set_value(interpret(reply, why));
        });
        return promise.get_future().get();
      }
      reading_ = true;
    }
    const std::uint64_t id = nextId_.fetch_add(1);
    const Clock::time_point deadline = Clock::now() + timeout;
    if (std::optional<NoReply> unsent = sendHoldingReadSide(encode, argument, id, deadline, timeout)) {
      return interpret(nullptr, *unsent);
    }
    bool waitFirst = true;  // the reply cannot be there yet: wait before the first receive
    for (;;) {
      Result<protocol::ReplyFrame, ReadStop> reply = readReply(deadline, -1, waitFirst);
      waitFirst = false;
      std::lock_guard<std::mutex> guard(mutex_);
      if (!reply && reply.error() == ReadStop::timedOut) {
        abandoned_.insert(id);
        releaseReadSideLocked();
        return interpret(nullptr, NoReply{timeout});
      }
      if (!reply) {
        releaseReadSideLocked();
        loseConnectionLocked();
        return interpret(nullptr, NoReply{});
      }
      if (reply.value().id == id) {
        releaseReadSideLocked();
        return interpret(&reply.value(), NoReply{});
      }
      if (abandoned_.erase(reply.value().id) != 0) continue;  // its caller gave up on it
      handedOver_.push_back(std::move(reply).value());
      readerWake_.notify_one();
    }
  }

 private:
  struct Pending {
    Handler handler;
    Clock::time_point deadline;
    std::chrono::milliseconds timeout;
  };

  // Holding the read side: sends the call, or gives the read side up and says why it did not go.
  std::optional<NoReply> sendHoldingReadSide(Encoder encode, std::string_view argument, std::uint64_t id,
                                             Clock::time_point deadline, std::chrono::milliseconds timeout) {
    const Result<void, SendFailure> sent = sendFrame(encode(id, argument), deadline);
    if (sent) return std::nullopt;
    std::lock_guard<std::mutex> guard(mutex_);
    releaseReadSideLocked();
    if (sent.error().streamIntact()) return NoReply{timeout};
    loseConnectionLocked();
    return sent.error().timedOut ? NoReply{timeout} : NoReply{};
  }

  Result<void, SendFailure> sendFrame(const Bytes& frame, Clock::time_point deadline) {
    std::lock_guard<std::mutex> guard(writeMutex_);
    return sendBefore(fd_.get(), frame, deadline);
  }

  // Holder of the read side only. The next reply, or why there is none: the deadline passed,
  // wakeFd (when >= 0) woke it, or the connection is unusable (end of stream, an error, a
  // frame this library cannot read or the handshake again).
  Result<protocol::ReplyFrame, ReadStop> readReply(Clock::time_point deadline, int wakeFd, bool waitFirst) {
    for (;;) {
      const std::span<const std::uint8_t> unread = buffer_.unread();
      const protocol::FrameScan scan = protocol::scanFrame(unread, protocol::maxReplyPayload);
      if (scan.status == protocol::FrameStatus::tooLong) return ReadStop::lost;
      if (scan.status == protocol::FrameStatus::complete) {
        std::optional<protocol::ReplyFrame> reply =
            protocol::decodeReply(buffer_.take(protocol::lengthPrefix + scan.payloadSize));
        buffer_.settle();
        if (!reply || reply->id == protocol::handshakeId) return ReadStop::lost;
        return std::move(*reply);
      }
      if (waitFirst) {
        waitFirst = false;
        if (auto ready = waitForReply(deadline, wakeFd); !ready) return ready.error();
      }
      const std::size_t missing =
          unread.size() < protocol::lengthPrefix ? 0 : protocol::lengthPrefix + scan.payloadSize - unread.size();
      if (auto received = receive(missing, missing == 0 ? SIZE_MAX : missing, deadline, wakeFd); !received) {
        return received.error();
      }
    }
  }

  // Holder of the read side only. Reads what the socket has, at most `most` bytes, into room
  // for at least `missing` more; waits for it until the deadline when there is nothing yet.
  Result<void, ReadStop> receive(std::size_t missing, std::size_t most, Clock::time_point deadline, int wakeFd) {
    for (;;) {
      const std::span<std::uint8_t> room = buffer_.room(missing);
      const ssize_t count = recv(fd_.get(), room.data(), std::min(room.size(), most), MSG_DONTWAIT);
      if (count > 0) {
        buffer_.received(static_cast<std::size_t>(count));
        return {};
      }
      if (count == 0) return ReadStop::lost;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadStop::lost;
      if (auto ready = waitForReply(deadline, wakeFd); !ready) return ready.error();
    }
  }

  // Holder of the read side only. When the frame at the front is the bytes reply to call
  // `id`, its body goes to `piece` as it arrives, in pieces of at most a buffer chunk, and
  // nothing comes back; any other frame comes back whole, as readReply gives it.
  Result<std::optional<protocol::ReplyFrame>, ReadStop> readReplyInPieces(std::uint64_t id, Clock::time_point deadline,
                                                                          const PieceSink& piece) {
    constexpr std::size_t head = protocol::lengthPrefix + protocol::headerSize;
    while (buffer_.unread().size() < head) {
      if (auto received = receive(0, head, deadline, -1); !received) return received.error();
    }
    const std::span<const std::uint8_t> unread = buffer_.unread();
    const protocol::FrameScan scan = protocol::scanFrame(unread, protocol::maxReplyPayload);
    if (scan.status == protocol::FrameStatus::tooLong) return ReadStop::lost;
    const std::optional<platform::FrameHeader> header = platform::readHeader(unread.subspan(protocol::lengthPrefix));
    if (scan.payloadSize < protocol::headerSize || header->id != id ||
        header->code != static_cast<std::uint8_t>(protocol::Code::bytesReply)) {
      Result<protocol::ReplyFrame, ReadStop> whole = readReply(deadline, -1, false);
      if (!whole) return whole.error();
      return std::optional<protocol::ReplyFrame>(std::move(whole).value());
    }
    buffer_.consume(head);
    std::size_t left = scan.payloadSize - protocol::headerSize;
    while (left > 0) {
      if (buffer_.unread().empty()) {
        if (auto received = receive(0, left, deadline, -1); !received) {
          return received.error() == ReadStop::timedOut ? ReadStop::timedOutInFrame : received.error();
        }
      }
      const std::span<const std::uint8_t> part =
          buffer_.unread().first(std::min({buffer_.unread().size(), left, ReceiveBuffer::chunk}));
      piece(part);
      buffer_.consume(part.size());
      left -= part.size();
    }
    buffer_.settle();
    return std::optional<protocol::ReplyFrame>();
  }

  // Passes when the socket has something to read.
  Result<void, ReadStop> waitForReply(Clock::time_point deadline, int wakeFd) {
    switch (waitFor(fd_.get(), POLLIN, deadline, wakeFd)) {
      case Wait::ready: return {};
      case Wait::woken: return ReadStop::woken;
      case Wait::timedOut: return ReadStop::timedOut;
      case Wait::failed: break;
    }
    return ReadStop::lost;
  }

  // With the lock held: the read side is free again; calls made meanwhile get their turn.
  void releaseReadSideLocked() {
    reading_ = false;
    if (!pending_.empty()) readerWake_.notify_one();
  }

  // With the lock held: no further reply can be read (nobody takes the read side again); the
  // reader thread fails what is outstanding.
  void loseConnectionLocked() {
    dead_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    readerWake_.notify_one();
  }

  // With the lock held, released while the callback runs. False: nobody asked this.
  bool routeLocked(std::unique_lock<std::mutex>& lock, protocol::ReplyFrame& reply) {
    const auto found = pending_.find(reply.id);
    if (found == pending_.end()) return abandoned_.erase(reply.id) != 0;  // its caller gave up on it
    Pending call = std::move(found->second);
    pending_.erase(found);
    deadlines_.erase({call.deadline, reply.id});
    lock.unlock();
    call.handler(&reply, NoReply{});
    lock.lock();
    return true;
  }

  // With the lock held, released while the callbacks run: ends every call whose deadline
  // has passed. False when there was none.
  bool expireLocked(std::unique_lock<std::mutex>& lock) {
    const Clock::time_point now = Clock::now();
    if (deadlines_.empty() || deadlines_.begin()->first > now) return false;
    std::vector<Pending> overdue;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const std::uint64_t id = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      const auto found = pending_.find(id);
      overdue.push_back(std::move(found->second));
      pending_.erase(found);
      abandoned_.insert(id);
    }
    lock.unlock();
    for (Pending& call : overdue) call.handler(nullptr, NoReply{call.timeout});
    lock.lock();
    return true;
  }

  void readLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (expireLocked(lock)) continue;
      if (!handedOver_.empty()) {
        protocol::ReplyFrame reply = std::move(handedOver_.front());
        handedOver_.pop_front();
        if (!routeLocked(lock, reply)) loseConnectionLocked();
        continue;
      }
      if (dead_ || stopping_) {
        dead_ = true;
        if (!pending_.empty()) {
          std::map<std::uint64_t, Pending> orphans;
          orphans.swap(pending_);
          deadlines_.clear();
          lock.unlock();
          for (auto& [id, call] : orphans) call.handler(nullptr, NoReply{});
          lock.lock();
          continue;
        }
        if (stopping_) return;
        readerWake_.wait(lock);
        continue;
      }
      if (pending_.empty()) {
        readerWake_.wait(lock);
        continue;
      }
      const Clock::time_point deadline = deadlines_.begin()->first;
      if (reading_) {
        readerWake_.wait_until(lock, deadline);  // a blocking caller reads; end overdue calls meanwhile
        continue;
      }
      reading_ = readerPolling_ = true;
      readerPollDeadline_ = deadline;
      lock.unlock();
      Result<protocol::ReplyFrame, ReadStop> reply = readReply(deadline, wakeFd_.get(), false);
      lock.lock();
      reading_ = readerPolling_ = false;
      if (reply) {
        if (!routeLocked(lock, reply.value())) loseConnectionLocked();
      } else if (reply.error() == ReadStop::lost) {
        loseConnectionLocked();
      }
      // Timed out: the next round ends the overdue calls. Woken: a call with an earlier deadline.
    }
  }

  const system::UniqueFd fd_;
  const system::UniqueFd wakeFd_;  // an eventfd that wakes the reader thread from its wait on the socket
  std::atomic<std::uint64_t> nextId_{1};
  std::mutex writeMutex_;

  std::mutex mutex_;  // guards what follows, up to the buffer
  std::condition_variable readerWake_;
  std::map<std::uint64_t, Pending> pending_;                         // calls whose callbacks run on the reader thread
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;  // theirs, earliest first
  std::set<std::uint64_t> abandoned_;            // calls that ended at their deadline; their late replies are dropped
  std::deque<protocol::ReplyFrame> handedOver_;  // replies for callbacks, read by a blocking caller
  bool reading_ = false;                         // a thread holds the read side
  bool readerPolling_ = false;                   // the reader thread holds it, waiting until readerPollDeadline_
  Clock::time_point readerPollDeadline_;
  bool dead_ = false;
  bool stopping_ = false;

  ReceiveBuffer buffer_;  // the holder of the read side only
  std::thread reader_;
};

HelperClient::HelperClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HelperClient::~HelperClient() = default;

Result<std::unique_ptr<HelperClient>, Error> HelperClient::connect(const std::string& socketPath,
                                                                   std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  Result<system::UniqueFd, Error> connected = connectBefore(socketPath, deadline, timeout);
  if (!connected) return connected.error();
  system::UniqueFd fd = std::move(connected).value();
  // Run with a connection to the service as a standard stream: someone wants our output on it.
  if (standardStreamReachesService(fd.get())) {
    return Error(ClientError::refused, "a standard stream is connected to the service");
  }
  // The service admits the connection, then sends its challenge; we echo it before any call.
  // A service that closes before the challenge has not admitted us.
  const Result<Bytes, FrameFailure> payload =
      readFrameBefore(fd.get(), deadline, protocol::maxChallenge + protocol::headerSize);
  if (!payload) {
    switch (payload.error()) {
      case FrameFailure::closed: return Error(ClientError::refused);
      case FrameFailure::timedOut: return timedOutAfter(timeout);
      case FrameFailure::malformed: break;
    }
    return Error(ClientError::protocol);
  }
  const std::optional<protocol::ReplyFrame> frame = protocol::decodeReply(payload.value());
  const auto* challenge = frame ? std::get_if<protocol::Challenge>(&frame->body) : nullptr;
  if (challenge == nullptr) return Error(ClientError::protocol);
  if (auto echoed = sendBefore(fd.get(), protocol::encodeChallengeEcho(challenge->challenge), deadline); !echoed) {
    return echoed.error().timedOut ? timedOutAfter(timeout) : Error(ClientError::refused);
  }
  system::UniqueFd wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd) return Error(ClientError::noService, std::string("cannot make an eventfd: ") + std::strerror(errno));
  return std::unique_ptr<HelperClient>(new HelperClient(std::make_unique<Impl>(std::move(fd), std::move(wakeFd))));
}

void HelperClient::version(std::function<void(Result<std::int64_t, Error>)> done, std::chrono::milliseconds timeout) {
  impl_->call(&versionCall, {}, timeout, [done = std::move(done)](protocol::ReplyFrame* reply, const NoReply& why) {
    done(versionResult(reply, why));
  });
}

void HelperClient::collect(std::string_view operationName, std::function<void(Result<Bytes, Error>)> done,
                           std::chrono::milliseconds timeout) {
  impl_->call(
      &protocol::encodeCollectCall, operationName, timeout,
      [done = std::move(done)](protocol::ReplyFrame* reply, const NoReply& why) { done(collectResult(reply, why)); });
}

void HelperClient::uninstall(std::function<void(Result<bool, Error>)> done, std::chrono::milliseconds timeout) {
  impl_->call(&uninstallCall, {}, timeout, [done = std::move(done)](protocol::ReplyFrame* reply, const NoReply& why) {
    done(uninstallResult(reply, why));
  });
}

Result<std::int64_t, Error> HelperClient::version(std::chrono::milliseconds timeout) {
  return impl_->await(&versionCall, {}, timeout, &versionResult);
}

Result<Bytes, Error> HelperClient::collect(std::string_view operationName, std::chrono::milliseconds timeout) {
  return impl_->await(&protocol::encodeCollectCall, operationName, timeout, &collectResult);
}

Result<void, Error> HelperClient::collect(std::string_view operationName, std::chrono::milliseconds timeout,
                                          const std::function<void(std::span<const std::uint8_t>)>& piece) {
  return impl_->collectInPieces(operationName, timeout, piece);
}

Result<bool, Error> HelperClient::uninstall(std::chrono::milliseconds timeout) {
  return impl_->await(&uninstallCall, {}, timeout, &uninstallResult);
}

}  // namespace tessary::client
