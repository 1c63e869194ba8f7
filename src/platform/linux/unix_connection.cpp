#include "platform/linux/unix_connection.h"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "system/unique_fd.h"

namespace tessary::platform::linux_os {
namespace {

constexpr std::size_t readChunk = 64 * 1024;
// Bytes read per readiness event before other connections get a turn.
constexpr std::size_t readBudget = 256 * 1024;

// Admission of at least this many connections at once counts as a flood; once the queue has
// drained, the heap's free memory is given back to the system.
constexpr std::size_t floodQueue = 64;

// The peer closed its end already (a connect-and-close): nothing to admit.
// Sends what is left of `frame` from `offset` (head, then body, in one call); the bytes sent
// or -1 with errno set.
ssize_t sendRest(int fd, const OutgoingFrame& frame, std::size_t offset) {
  iovec parts[2];
  int count = 0;
  if (offset < frame.head.size()) {
    parts[count++] = iovec{const_cast<std::uint8_t*>(frame.head.data()) + offset, frame.head.size() - offset};
    offset = 0;
  } else {
    offset -= frame.head.size();
  }
  if (frame.body && offset < frame.body->size()) {
    parts[count++] = iovec{const_cast<std::uint8_t*>(frame.body->data()) + offset, frame.body->size() - offset};
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool peerHungUp(int fd) {
  pollfd state{fd, POLLRDHUP, 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

ChannelCore::ChannelCore(ConnectionGate& gate, ChannelOptions options)
    : gate(gate),
      options(options),
      slots(std::make_shared<ConnectionSlots>(options.maxConnectionsPerUser)),
      admissions(options.gateThreads, floodQueue, [] { ::malloc_trim(0); }) {
  const std::size_t count = std::max<std::size_t>(1, options.channelThreads);
  for (std::size_t i = 0; i < count; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // A context opens its reactor's descriptors with its first timer or socket: open them
    // now, so that what the listener holds does not grow with its first connections.
    asio::steady_timer opensTheReactor(*contexts.back());
  }
}

void ChannelCore::attach(UnixConnection* connection) {
  std::lock_guard<std::mutex> lock(liveMutex);
  live.insert(connection);
}

void ChannelCore::detach(UnixConnection* connection) {
  std::lock_guard<std::mutex> lock(liveMutex);
  live.erase(connection);
  if (live.empty()) liveChanged.notify_all();
}

void ChannelCore::closeAllAndWait() {
  std::vector<std::shared_ptr<UnixConnection>> open;
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    // One already on its way out has no owner left to lock and needs no close.
    for (UnixConnection* connection : live)
      if (auto owned = connection->weak_from_this().lock()) open.push_back(std::move(owned));
  }
  // Outside the lock: dropping the last reference here destroys a connection, which detaches.
  for (const auto& connection : open) connection->abandon();
  open.clear();
  std::unique_lock<std::mutex> lock(liveMutex);
  liveChanged.wait(lock, [&] { return live.empty(); });
}

bool ConnectionSlots::take(std::uint32_t userID) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& count = connectionsOfUser_[userID];
  if (count >= perUser_) {
    if (count == 0) connectionsOfUser_.erase(userID);
    return false;
  }
  ++count;
  return true;
}

void ConnectionSlots::release(std::uint32_t userID) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = connectionsOfUser_.find(userID);
  if (found == connectionsOfUser_.end()) return;
  if (--found->second == 0) connectionsOfUser_.erase(found);
}

UnixConnection::UnixConnection(ChannelCore& core, system::UniqueFd fd, PeerCredentials peer,
                               std::vector<std::uint32_t> groups)
    : registration_(core, this),
      core_(core),
      slots_(core.slots),
      fd_(fd.get()),
      peer_(peer),
      groups_(std::move(groups)),
      strand_(asio::make_strand(core.nextContext())),
      descriptor_(strand_, fd.release()),
      deadline_(strand_),
      stallTimer_(strand_) {}

void UnixConnection::setCodeSigningRequirement(std::string requirement) { requirement_ = std::move(requirement); }

void UnixConnection::setMessageHandler(std::shared_ptr<MessageHandler> handler) { handler_ = std::move(handler); }

void UnixConnection::resume() {
  if (resumed_) return;
  resumed_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->startAdmission(); });
}

void UnixConnection::abandon() {
  asio::post(strand_, [self = shared_from_this()] { self->close(); });
}

void UnixConnection::startAdmission() {
  if (state_ != State::configuring) return;
  state_ = State::admitting;
  AdmissionRequest request{fd_, peer_, requirement_};
  // Queued with its user's other connections; the deadline counts from when a gate thread
  // takes it up, so time spent behind other users' connections is not held against it.
  core_.admissions.submit(peer_.userID, [self = shared_from_this(), request = std::move(request)] {
    asio::post(self->strand_, [self] { self->startDeadline(); });
    Admission admission;
    try {
      if (!peerHungUp(request.socket)) admission = self->core_.gate.admit(request);
    } catch (...) {
      admission = Admission{};  // a gate that fails refuses
    }
    asio::post(self->strand_,
               [self, admission = std::move(admission)]() mutable { self->onAdmitted(std::move(admission)); });
  });
}

void UnixConnection::startDeadline() {
  if (state_ != State::admitting) return;
  deadline_.expires_after(core_.gate.admissionDeadline());
  deadline_.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (!error && self->state_ != State::open) self->close();
  });
}

void UnixConnection::onAdmitted(Admission admission) {
  if (state_ != State::admitting) return;
  if (!admission.admitted || admission.challenge.size() > maxChallenge) {
    close();
    return;
  }
  frameCheck_ = std::move(admission.frameCheck);
  expectedEcho_ = std::move(admission.challenge);
  state_ = State::awaitingEcho;
  sendFrame(encodeHandshakeFrame(expectedEcho_));
  armRead();
}

void UnixConnection::armRead() {
  if (readArmed_ || readPaused_ || state_ == State::closed) return;
  readArmed_ = true;
  descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                         [self = shared_from_this()](const std::error_code& error) {
                           self->readArmed_ = false;
                           if (error || self->state_ == State::closed) return;
                           self->onReadable();
                         });
}

void UnixConnection::onReadable() {
  // Read on the stack: in the usual case every frame is whole and nothing is kept, so the
  // connection's own buffer holds only a frame split across reads.
  std::uint8_t chunk[readChunk];
  std::size_t readNow = 0;
  while (state_ != State::closed && !readPaused_ && readNow < readBudget) {
    iovec vector{chunk, readChunk};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t count = recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (count <= 0) {
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      close();  // end of stream (a truncated frame is dropped with it) or a socket error
      return;
    }
    readNow += static_cast<std::size_t>(count);
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
      close();
      return;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
          header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
        const PeerCredentials sender{credentials.pid, credentials.uid, credentials.gid};
        if (std::find(senders_.begin(), senders_.end(), sender) == senders_.end()) senders_.push_back(sender);
      } else if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
        // Descriptors are never part of the protocol; close what was passed and the connection.
        const std::size_t bytes = header->cmsg_len - CMSG_LEN(0);
        for (std::size_t i = 0; i + sizeof(int) <= bytes; i += sizeof(int)) {
          int passed = -1;
          std::memcpy(&passed, CMSG_DATA(header) + i, sizeof passed);
          system::UniqueFd discarded(passed);
        }
        close();
        return;
      }
    }
    const std::span<const std::uint8_t> bytes(chunk, static_cast<std::size_t>(count));
    if (received_.empty()) {
      const std::size_t used = processFrames(bytes);
      if (state_ == State::closed) return;
      received_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
      if (received_.empty()) senders_.clear();
    } else {
      received_.insert(received_.end(), bytes.begin(), bytes.end());
      processReceived();
    }
  }
  armRead();
}

bool UnixConnection::mustPauseReading() const {
  return callsInFlight_ >= core_.options.maxCallsInFlight || outputBytes_ >= core_.options.outputHighWater;
}

std::size_t UnixConnection::processFrames(std::span<const std::uint8_t> bytes) {
  std::size_t offset = 0;
  while (state_ != State::closed) {
    if (mustPauseReading()) {
      readPaused_ = true;
      // A reply may have been answered between the check and the flag: look again.
      if (!mustPauseReading()) {
        readPaused_ = false;
        continue;
      }
      // Nothing else may hold the connection while it waits for its replies (they hold it
      // weakly), so it holds itself until it reads again or closes.
      pausedSelf_ = shared_from_this();
      break;
    }
    const std::span<const std::uint8_t> rest = bytes.subspan(offset);
    const FrameScan scan = scanFrame(rest, core_.options.maxIncomingPayload);
    if (scan.status == FrameStatus::tooLong) {
      close();
      break;
    }
    if (scan.status == FrameStatus::incomplete) break;
    const std::span<const std::uint8_t> payload = rest.subspan(lengthPrefix, scan.payloadSize);
    offset += lengthPrefix + scan.payloadSize;
    if (!handleFrame(payload)) {
      close();
      break;
    }
    // The bytes that remain came with the last read only.
    if (senders_.size() > 1) senders_.erase(senders_.begin(), senders_.end() - 1);
  }
  return offset;
}

void UnixConnection::processReceived() {
  const std::size_t used = processFrames(received_);
  if (state_ == State::closed) return;
  received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(used));
  if (received_.empty()) {
    senders_.clear();
    if (received_.capacity() > 2 * readChunk) Bytes().swap(received_);
  }
}

bool UnixConnection::handleFrame(std::span<const std::uint8_t> payload) {
  if (frameCheck_ && !frameCheck_->check(senders_, payload)) return false;
  const std::optional<std::span<const std::uint8_t>> echo = handshakeChallenge(payload);
  if (state_ == State::awaitingEcho) {
    if (!echo || !std::equal(echo->begin(), echo->end(), expectedEcho_.begin(), expectedEcho_.end())) return false;
    state_ = State::open;
    deadline_.cancel();
    return true;
  }
  if (echo) return false;  // one handshake per connection
  return deliver(payload);
}

bool UnixConnection::deliver(std::span<const std::uint8_t> payload) {
  if (!handler_) return false;
  ++callsInFlight_;
  const std::weak_ptr<UnixConnection> weak = weak_from_this();
  if (handler_->receive(payload, [weak](OutgoingFrame frame) { answer(weak, std::move(frame)); })) return true;
  --callsInFlight_;
  return false;
}

void UnixConnection::answer(const std::weak_ptr<UnixConnection>& weak, OutgoingFrame frame) {
  // A reply for a connection that is gone is dropped.
  if (const std::shared_ptr<UnixConnection> self = weak.lock()) {
    self->sendFrame(std::move(frame));
    self->callAnswered();
  }
}

void UnixConnection::callAnswered() {
  --callsInFlight_;
  if (readPaused_) asio::post(strand_, [self = shared_from_this()] { self->resumeReading(); });
}

void UnixConnection::resumeReading() {
  if (state_ == State::closed || !readPaused_ || mustPauseReading()) return;
  readPaused_ = false;
  const std::shared_ptr<UnixConnection> self = std::move(pausedSelf_);
  processReceived();
  armRead();
}

void UnixConnection::sendFrame(OutgoingFrame frame) {
  std::lock_guard<std::mutex> guard(writeMutex_);
  if (closed_) return;
  std::size_t sent = 0;
  if (output_.empty()) {
    // Nothing waiting: send at once on this thread, and queue only what the socket refused.
    for (;;) {
      const ssize_t count = sendRest(fd_, frame, sent);
      if (count >= 0) {
        sent += static_cast<std::size_t>(count);
        if (sent == frame.size()) return;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      asio::post(strand_, [self = shared_from_this()] { self->close(); });
      return;
    }
  }
  outputBytes_ += frame.size() - sent;
  output_.push_back(std::move(frame));
  if (output_.size() == 1) frontSent_ = sent;
  if (writeArmed_) return;
  writeArmed_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->armWrite(); });
}

bool UnixConnection::flushLocked() {
  while (!output_.empty()) {
    const OutgoingFrame& front = output_.front();
    const ssize_t sent = sendRest(fd_, front, frontSent_);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    frontSent_ += static_cast<std::size_t>(sent);
    outputBytes_ -= static_cast<std::size_t>(sent);
    if (frontSent_ == front.size()) {
      output_.pop_front();
      frontSent_ = 0;
    }
  }
  return true;
}

void UnixConnection::armWrite() {
  if (state_ == State::closed) return;
  stallTimer_.expires_after(core_.options.writeStallTimeout);
  stallTimer_.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (!error) self->close();  // the peer has taken nothing for too long
  });
  descriptor_.async_wait(asio::posix::stream_descriptor::wait_write,
                         [self = shared_from_this()](const std::error_code& error) {
                           if (error || self->state_ == State::closed) return;
                           self->onWritable();
                         });
}

void UnixConnection::onWritable() {
  bool failed = false;
  bool done = false;
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (closed_) return;
    failed = !flushLocked();
    done = output_.empty();
    if (done) writeArmed_ = false;
  }
  if (failed) return close();
  if (done) {
    stallTimer_.cancel();
    resumeReading();
    return;
  }
  armWrite();  // some progress or none: wait again, with a fresh stall deadline
}

void UnixConnection::close() {
  if (state_ == State::closed) return;
  state_ = State::closed;
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    closed_ = true;
    output_.clear();
    outputBytes_ = 0;
  }
  // The descriptor stays open until the last reference goes, so a reply being sent on
  // another thread, or a gate still looking at it, never meets a reused number.
  ::shutdown(fd_, SHUT_RDWR);
  std::error_code ignored;
  descriptor_.cancel(ignored);
  deadline_.cancel();
  stallTimer_.cancel();
  handler_.reset();
  frameCheck_.reset();
  Bytes().swap(received_);
  senders_.clear();
  pausedSelf_.reset();  // last: this may be the final reference
}

}  // namespace tessary::platform::linux_os
