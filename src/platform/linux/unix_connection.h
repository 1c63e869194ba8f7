#pragma once
// Internal to the Unix-socket channel (unix_listener.cpp, unix_connection.cpp): one accepted
// connection. Every Asio object of a connection is touched only on its strand; replies may
// be sent from any thread and are serialised by the write lock.
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/channel_frames.h"
#include "platform/linux/fair_admission_queue.h"
#include "platform/linux/unix_listener.h"
#include "system/unique_fd.h"

namespace tessary::platform::linux_os {

// What every connection of one listener shares. Each channel thread runs an I/O context of
// its own and each connection lives on one of them: a thread that wakes for a readable socket
// handles it itself, with no other thread to wake or to hand the work to.
// How many connections each user holds, pending and open. Shared by the listener's core and
// every connection, so that a connection whose last reference goes on some other thread
// (a late reply on a collect-queue thread) can give its slot back even after the listener
// and its core are gone.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(std::size_t perUser) : perUser_(perUser) {}
  // Counts a new connection of `userID`; false when the user is at the bound.
  bool take(std::uint32_t userID);
  void release(std::uint32_t userID);

 private:
  const std::size_t perUser_;
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::size_t> connectionsOfUser_;  // only users with some
};

class UnixConnection;

struct ChannelCore {
  ChannelCore(ConnectionGate& gate, ChannelOptions options);

  // Every connection alive, from the start of its construction to the end of its
  // destruction, so that the listener can close them all and outlive every one: a
  // connection's last reference may go on any thread (a late reply on a collect-queue
  // thread), and its Asio objects need their I/O context until then.
  void attach(UnixConnection* connection);
  void detach(UnixConnection* connection);
  // Closes every connection and returns once each is gone. The channel threads must run.
  void closeAllAndWait();
  // For a new connection, in turn.
  asio::io_context& nextContext() { return *contexts[next++ % contexts.size()]; }

  ConnectionGate& gate;
  const ChannelOptions options;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::size_t next = 0;  // the accepting thread only
  const std::shared_ptr<ConnectionSlots> slots;
  std::mutex liveMutex;
  std::condition_variable liveChanged;
  std::unordered_set<UnixConnection*> live;
  // Last: it goes first, while what its queued connections reach is still there.
  FairAdmissionQueue admissions;
};

class UnixConnection final : public Connection, public std::enable_shared_from_this<UnixConnection> {
 public:
  // Takes the accepted socket; Asio owns it from here.
  // The connection holds one of its user's slots (ConnectionSlots::take) until it is
  // destroyed.
  UnixConnection(ChannelCore& core, system::UniqueFd fd, PeerCredentials peer, std::vector<std::uint32_t> groups);
  ~UnixConnection() override { slots_->release(peer_.userID); }

  void setCodeSigningRequirement(std::string requirement) override;
  std::uint32_t effectiveUserIdentifier() const override { return peer_.userID; }
  std::vector<std::uint32_t> peerGroups() const override { return groups_; }
  void setMessageHandler(std::shared_ptr<MessageHandler> handler) override;
  void resume() override;

  // Closes the connection if the delegate did not keep it.
  void abandon();

 private:
  enum class State { configuring, admitting, awaitingEcho, open, closed };

  // Strand only.
  void startAdmission();
  void startDeadline();
  void onAdmitted(Admission admission);
  void armRead();
  void onReadable();
  // Delivers the whole frames at the front of `bytes` until done, paused or closed; returns
  // the bytes it used.
  std::size_t processFrames(std::span<const std::uint8_t> bytes);
  // The same for the bytes kept from earlier reads.
  void processReceived();
  bool handleFrame(std::span<const std::uint8_t> payload);
  bool deliver(std::span<const std::uint8_t> payload);
  void armWrite();
  void onWritable();
  void resumeReading();
  void close();
  bool mustPauseReading() const;

  // Any thread.
  void sendFrame(OutgoingFrame frame);
  void callAnswered();
  static void answer(const std::weak_ptr<UnixConnection>& weak, OutgoingFrame frame);
  // Sends queued output until done or the socket is full; false on a socket error.
  bool flushLocked();

  // First, so that it is made first and goes last, after every Asio object of the connection.
  class Registration {
   public:
    Registration(ChannelCore& core, UnixConnection* connection) : core_(core), connection_(connection) {
      core_.attach(connection_);
    }
    ~Registration() { core_.detach(connection_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    ChannelCore& core_;
    UnixConnection* const connection_;
  };
  Registration registration_;
  ChannelCore& core_;
  const std::shared_ptr<ConnectionSlots> slots_;
  const int fd_;
  const PeerCredentials peer_;
  const std::vector<std::uint32_t> groups_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::posix::stream_descriptor descriptor_;
  asio::steady_timer deadline_;
  asio::steady_timer stallTimer_;

  // Set by the delegate before resume, read on the strand after.
  std::string requirement_;
  std::shared_ptr<MessageHandler> handler_;
  bool resumed_ = false;

  State state_ = State::configuring;
  Bytes received_;
  std::vector<PeerCredentials> senders_;
  std::shared_ptr<FrameCheck> frameCheck_;
  Bytes expectedEcho_;
  bool readArmed_ = false;
  std::atomic<bool> readPaused_{false};
  std::shared_ptr<UnixConnection> pausedSelf_;  // set while paused
  std::atomic<std::size_t> callsInFlight_{0};

  std::mutex writeMutex_;
  bool closed_ = false;
  bool writeArmed_ = false;
  // A shared body is held, not copied, until its frame is sent.
  std::deque<OutgoingFrame> output_;
  std::size_t frontSent_ = 0;
  std::atomic<std::size_t> outputBytes_{0};
};

}  // namespace tessary::platform::linux_os
