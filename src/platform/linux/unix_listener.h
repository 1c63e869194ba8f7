#pragma once
// The message channel on a Unix stream socket: the listener, its connections and their
// frames (platform/channel_frames.h).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/connection_gate.h"
#include "platform/linux/unix_socket_file.h"
#include "platform/message_channel.h"

namespace tessary::platform::linux_os {

struct ChannelOptions {
  // Threads that accept, read, decode and deliver calls (the message channel's threads).
  std::size_t channelThreads = 4;
  // Threads on which the gate's admissions run, taking the users' queued connections in turn.
  std::size_t gateThreads = 2;
  // Connections of one user (by the effective uid at connect), from accept until gone: one
  // more is closed at accept, before anything is queued. A client needs one connection per
  // view or command; 128 leaves room for a desktop app, its CLI, scripts and connections
  // still closing (the soak runs 16 clients, a channel test 64 connections at once), and
  // bounds what one user holds to about 128 x 7 descriptors, where 400 idle ones of one user
  // once ran the daemon out of them.
  std::size_t maxConnectionsPerUser = 128;
  // A longer frame from a peer closes its connection.
  std::size_t maxIncomingPayload = 64 * 1024;
  // Unanswered calls per connection before its reading pauses.
  std::size_t maxCallsInFlight = 256;
  // Reply bytes queued per connection before its reading pauses.
  std::size_t outputHighWater = 1 << 20;
  // A connection whose peer takes none of its queued replies for this long is closed.
  std::chrono::milliseconds writeStallTimeout{10000};
};

// The listener on its Unix socket, with what only the daemon's own stop needs.
class UnixServiceListener : public ServiceListener {
 public:
  // Closes the listening socket: no further connection is accepted, and those still waiting
  // in its backlog are refused. Connections already accepted go on. Returns once no accept
  // runs any more.
  virtual void stopAccepting() = 0;
  // Where and which socket file was published (see unpublish).
  virtual const PublishedSocket& published() const = 0;
};

using ListenerResult = Result<std::unique_ptr<UnixServiceListener>>;

// Creates the socket at `path` (see createListeningSocket) and a listener on it that accepts
// nothing before resume(). `gate` must outlive the listener. Replies that arrive after the
// listener is destroyed must not happen: drain the collect queue first.
ListenerResult makeUnixListener(const std::string& path, ConnectionGate& gate, ChannelOptions options = {});

}  // namespace tessary::platform::linux_os
