#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace tessary::platform::fake {

class RecordingLog final : public Log {
 public:
  void error(std::string_view line) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tessary::platform::fake
