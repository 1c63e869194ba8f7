#pragma once
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace tessary::platform::fake {

// An in-memory set of paths. A path listed in `failures` stays put when removed and the
// removal answers with that description; one listed in `lookupFailures` cannot even be
// looked at.
class FakeFileSystem final : public FileSystem {
 public:
  Result<bool> exists(const std::string& path) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto failure = lookupFailures_.find(path); failure != lookupFailures_.end()) return Failure{failure->second};
    return items_.count(path) != 0;
  }
  Result<void> remove(const std::string& path) override {
    std::lock_guard<std::mutex> guard(mutex_);
    removals_.push_back(path);
    if (auto failure = failures_.find(path); failure != failures_.end()) return Failure{failure->second};
    if (items_.erase(path) == 0) return Failure{"No such file or directory"};
    return {};
  }

  void add(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    items_.insert(path);
  }
  void failRemoval(const std::string& path, const std::string& description) {
    std::lock_guard<std::mutex> guard(mutex_);
    failures_[path] = description;
  }
  // exists(path) fails with `description`, as lstat does with EACCES or EIO.
  void failLookup(const std::string& path, const std::string& description) {
    std::lock_guard<std::mutex> guard(mutex_);
    lookupFailures_[path] = description;
  }
  void allowRemoval(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    failures_.erase(path);
  }
  // Every path that remove was called with, in call order.
  std::vector<std::string> removals() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return removals_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> items_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::string> lookupFailures_;
  std::vector<std::string> removals_;
};

}  // namespace tessary::platform::fake
