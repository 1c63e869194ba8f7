#include "gate/verdict_cache.h"

namespace tessary::gate {

std::size_t FileVersionHash::operator()(const FileVersion& key) const {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint64_t part :
       {key.device, key.inode, key.size, static_cast<std::uint64_t>(key.mtimeSeconds),
        static_cast<std::uint64_t>(key.mtimeNanoseconds), static_cast<std::uint64_t>(key.ctimeSeconds),
        static_cast<std::uint64_t>(key.ctimeNanoseconds)}) {
    h ^= part + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  return static_cast<std::size_t>(h);
}

std::optional<SignatureVerdict> VerdictCache::find(const FileVersion& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, found->second.position);
  return found->second.verdict;
}

void VerdictCache::store(const FileVersion& key, const SignatureVerdict& verdict) {
  if (!isCacheable(verdict)) return;
  std::lock_guard<std::mutex> guard(mutex_);
  if (auto found = entries_.find(key); found != entries_.end()) {
    found->second.verdict = verdict;
    order_.splice(order_.begin(), order_, found->second.position);
    return;
  }
  if (entries_.size() >= capacity_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  entries_.emplace(key, Entry{verdict, order_.begin()});
}

std::size_t VerdictCache::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

}  // namespace tessary::gate
