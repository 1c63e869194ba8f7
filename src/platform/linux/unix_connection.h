#pragma once
// Internal to the Unix-socket channel (unix_listener.cpp, unix_connection.cpp): one accepted
// connection. Every Asio object of a connection is touched only on its strand; replies may
// be sent from any thread and are serialised by the write lock.
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/linux/unix_listener.h"
#include "platform/wire_format.h"

namespace tessary::platform::linux_os {

// What every connection of one listener shares.
struct ChannelCore {
  ChannelCore(ConnectionGate& gate, ChannelOptions options)
      : gate(gate), options(options), gatePool(options.gateThreads) {}
  ConnectionGate& gate;
  const ChannelOptions options;
  asio::io_context io;
  asio::thread_pool gatePool;
};

class UnixConnection final : public Connection, public std::enable_shared_from_this<UnixConnection> {
 public:
  UnixConnection(ChannelCore& core, int fd, PeerCredentials peer);
  ~UnixConnection() override = default;

  void setCodeSigningRequirement(std::string requirement) override;
  void setExportedInterface(ExportedInterface interface) override;
  std::uint32_t effectiveUserIdentifier() const override { return peer_.uid; }
  void setExportedObject(std::shared_ptr<HelperServiceProtocol> object) override;
  void resume() override;

  // Closes the connection if the delegate did not keep it.
  void abandon();

 private:
  enum class State { configuring, admitting, awaitingEcho, open, closed };

  // Strand only.
  void startAdmission();
  void onAdmitted(Admission admission);
  void armRead();
  void onReadable();
  void processFrames();
  bool handleFrame(std::span<const std::uint8_t> payload);
  void deliver(wire::Call call);
  void armWrite();
  void onWritable();
  void resumeReading();
  void close();
  bool mustPauseReading() const;

  // Any thread.
  void sendFrame(Bytes frame);
  void callAnswered();
  static void answer(const std::weak_ptr<UnixConnection>& weak, Bytes frame);
  // Sends queued output until done or the socket is full; false on a socket error.
  bool flushLocked();

  ChannelCore& core_;
  const int fd_;
  const PeerCredentials peer_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::posix::stream_descriptor descriptor_;
  asio::steady_timer deadline_;
  asio::steady_timer stallTimer_;

  // Set by the delegate before resume, read on the strand after.
  std::string requirement_;
  std::set<wire::Code> allowedCalls_;
  std::shared_ptr<HelperServiceProtocol> object_;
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
  std::deque<Bytes> output_;
  std::size_t frontSent_ = 0;
  std::atomic<std::size_t> outputBytes_{0};
};

}  // namespace tessary::platform::linux_os
