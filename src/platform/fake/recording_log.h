#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace tessary::platform::fake {

class RecordingLog final : public Log {
 public:
  struct Entry {
    LogLevel level;
    std::string kind;
    std::string line;
  };

  void write(LogLevel level, std::string_view kind, std::string_view line) override {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back({level, std::string(kind), std::string(line)});
  }
  // The lines' texts, in order.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> lines;
    for (const Entry& entry : entries_) lines.push_back(entry.line);
    return lines;
  }
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace tessary::platform::fake
