#pragma once
// Verdicts on executables, keyed by what identifies one version of one file. Never by pid or
// path: a pid is reused and a path can be renamed over; a file rewritten in place changes its
// mtime and ctime, a file renamed into place has another inode. Bounded, least recently used
// out first. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "gate/code_signature.h"
#include "platform/peer_probe.h"

namespace tessary::gate {

using platform::FileVersion;

struct FileVersionHash {
  std::size_t operator()(const FileVersion& key) const;
};

class VerdictCache {
 public:
  explicit VerdictCache(std::size_t capacity = 64) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::optional<SignatureVerdict> find(const FileVersion& key);
  // Keeps only cacheable verdicts.
  void store(const FileVersion& key, const SignatureVerdict& verdict);
  std::size_t size() const;

 private:
  using Order = std::list<FileVersion>;
  struct Entry {
    SignatureVerdict verdict;
    Order::iterator position;
  };
  mutable std::mutex mutex_;
  const std::size_t capacity_;
  Order order_;  // most recent first
  std::unordered_map<FileVersion, Entry, FileVersionHash> entries_;
};

}  // namespace tessary::gate
