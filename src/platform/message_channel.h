#pragma once
// The message channel: a listener published under a service name, and the connections it
// offers to its delegate. A connection carries framed messages (platform/channel_frames.h)
// and hands each, once its peer is admitted, to a message handler; what the messages mean is
// the handler's business. The Linux realisation is a Unix stream socket.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "platform/channel_frames.h"

namespace tessary::platform {

// Sends one reply frame. Any thread; a reply for a connection that has gone is dropped.
using Respond = std::function<void(OutgoingFrame frame)>;

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // One message (a frame's payload) from the admitted peer, after its handshake, on a channel
  // thread. A message the handler takes is answered through `respond` exactly once; until
  // then it counts against the connection's calls in flight. False: the message is malformed
  // or not accepted, `respond` is not called, and the connection closes without a reply.
  virtual bool receive(std::span<const std::uint8_t> message, Respond respond) = 0;
};

// One client's connection, as the listener hands it to its delegate. Nothing is delivered to
// the handler before resume(); after it, only messages from a peer that satisfies the
// requirement reach it.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void setCodeSigningRequirement(std::string requirement) = 0;
  // The peer's effective user id, as the kernel reported it when the peer connected.
  virtual std::uint32_t effectiveUserIdentifier() const = 0;
  // The peer's groups as the kernel recorded them when it connected: its effective gid and
  // its supplementary groups. Nothing the peer sends changes them.
  virtual std::vector<std::uint32_t> peerGroups() const = 0;
  // The connection owns the handler until it closes (the peer hung up, a frame was refused,
  // the listener stopped), and then drops it at once: the handler's end is the sign that
  // nobody waits for its replies any more.
  virtual void setMessageHandler(std::shared_ptr<MessageHandler> handler) = 0;
  virtual void resume() = 0;
};

class ServiceListener;

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;
  // Called for each new connection, on a channel thread, possibly for several at once.
  virtual bool shouldAcceptNewConnection(ServiceListener& listener, Connection& connection) = 0;
};

class ServiceListener {
 public:
  virtual ~ServiceListener() = default;
  // The delegate is not owned; it must outlive the listener.
  virtual void setDelegate(ListenerDelegate* delegate) = 0;
  // From here on each new connection goes to the delegate.
  virtual void resume() = 0;
};

}  // namespace tessary::platform
