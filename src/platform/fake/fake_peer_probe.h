#pragma once
// A peer probe over one scripted peer, for tests of the admission order: every fact is a
// field to set, each may be made to fail, and every question asked is recorded by name, so a
// test can see which checks ran and which were never reached.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "platform/peer_probe.h"

namespace tessary::platform::fake {

struct FakePeer {
  PeerCredentials credentials{4242, 1000, 1000};
  std::optional<PeerFault> pinFault;
  bool alive = true;
  Result<bool, PeerFault> sameUserNamespace = true;
  Result<ProcessStatus, PeerFault> status = ProcessStatus{0, {1000, 1000, 1000, 1000}};
  Result<ExecutionFacts, PeerFault> execution = ExecutionFacts{false, 1000};
  Result<ExecutableFacts, PeerFault> executable = ExecutableFacts{true, 0, 0, 0755, 0xEF53, {1, 2, 3, 4, 5, 6, 7}};
  Bytes executableBytes;
  // What runningExecutable reports; by default the file openExecutable reported.
  std::optional<Result<FileVersion, PeerFault>> running;
  bool randomWorks = true;
};

class FakePeerProbe final : public PeerProbe {
 public:
  explicit FakePeerProbe(FakePeer peer = {}) : peer_(std::move(peer)) {}

  FakePeer& peer() { return peer_; }
  // The facts asked for so far, in order: "pin", "alive", "namespace", "status",
  // "execution", "open executable", "bytes", "running", "random".
  std::vector<std::string> asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.clear();
  }

  Result<std::unique_ptr<PinnedPeer>, PeerFault> pin(int) override {
    record("pin");
    if (peer_.pinFault) return *peer_.pinFault;
    return std::unique_ptr<PinnedPeer>(std::make_unique<Pinned>(*this));
  }
  bool randomBytes(std::span<std::uint8_t> into) override {
    record("random");
    for (std::size_t i = 0; i < into.size(); ++i) into[i] = static_cast<std::uint8_t>(i + 1);
    return peer_.randomWorks;
  }

 private:
  class Pinned final : public PinnedPeer {
   public:
    explicit Pinned(FakePeerProbe& owner) : owner_(owner) {}
    PeerCredentials connectCredentials() const override { return owner_.peer_.credentials; }
    bool alive() const override { return owner_.record("alive"), owner_.peer_.alive; }
    Result<bool, PeerFault> sharesOurUserNamespace() const override {
      return owner_.record("namespace"), owner_.peer_.sameUserNamespace;
    }
    Result<ProcessStatus, PeerFault> status() const override { return owner_.record("status"), owner_.peer_.status; }
    Result<ExecutionFacts, PeerFault> execution() const override {
      return owner_.record("execution"), owner_.peer_.execution;
    }
    Result<ExecutableFacts, PeerFault> openExecutable() override {
      return owner_.record("open executable"), owner_.peer_.executable;
    }
    std::unique_ptr<ByteSource> executableBytes() const override {
      owner_.record("bytes");
      return std::make_unique<MemoryByteSource>(owner_.peer_.executableBytes);
    }
    Result<FileVersion, PeerFault> runningExecutable() const override {
      owner_.record("running");
      if (owner_.peer_.running) return *owner_.peer_.running;
      if (owner_.peer_.executable) return owner_.peer_.executable.value().version;
      return PeerFault::exited;
    }

   private:
    FakePeerProbe& owner_;
  };

  void record(const char* fact) const {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.emplace_back(fact);
  }

  FakePeer peer_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

}  // namespace tessary::platform::fake
