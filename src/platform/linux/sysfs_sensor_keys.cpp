#include "platform/linux/sysfs_sensor_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "system/file_read.h"
#include "system/unique_fd.h"

namespace tessary::platform::linux_os {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t maxAttributeBytes = 4096;
// applesmc tables hold a few hundred keys; a larger count is garbage.
constexpr std::int64_t maxApplesmcKeys = 65536;

// A sysfs attribute's bytes, or nothing when it cannot be opened or read.
std::optional<std::string> readAttribute(const std::string& path) {
  Result<std::string, system::ReadError> text = system::readFile(path, maxAttributeBytes);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

bool writeAttribute(const std::string& path, std::string_view text) {
  const system::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return false;
  const ssize_t wrote = ::write(fd.get(), text.data(), text.size());
  return wrote == static_cast<ssize_t>(text.size());
}

// The text of a one-line attribute without its line end.
std::optional<std::string> readLine(const std::string& path) {
  std::optional<std::string> text = readAttribute(path);
  if (!text) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

// A decimal integer attribute; anything else in it makes it unreadable.
std::optional<std::int64_t> readInteger(const std::string& path) {
  const std::optional<std::string> text = readLine(path);
  if (!text || text->empty()) return std::nullopt;
  const std::string_view digits = *text;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The applesmc driver shows one key at a time: the index written to key_at_index selects the
// key whose name, type, length and raw bytes the other key_at_index_* files then show. The
// index is the driver's global state, so every lookup holds the lock from write to last read.
class ApplesmcKeys final : public SensorKeySource {
 public:
  explicit ApplesmcKeys(std::string directory) : directory_(std::move(directory)) {}

  KeyLookup lookup(std::uint32_t key, bool withValue) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // The table is fixed while the driver is loaded. A name that no longer matches its index
    // means the driver was reloaded, so the indices are read once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!indices_ && !scan()) return KeyFault::unreadable;
      auto found = indices_->find(key);
      if (found == indices_->end()) return KeyFault::missing;
      std::optional<std::uint32_t> name = select(found->second);
      if (!name) return KeyFault::unreadable;
      if (*name == key) return describe(withValue);
      indices_.reset();
    }
    return KeyFault::unreadable;
  }

 private:
  std::string file(std::string_view name) const { return directory_ + "/" + std::string(name); }

  // Selects key `index` and gives its name's code.
  std::optional<std::uint32_t> select(std::int64_t index) {
    if (!writeAttribute(file("key_at_index"), std::to_string(index))) return std::nullopt;
    std::optional<std::string> name = readLine(file("key_at_index_name"));
    if (!name || name->empty() || name->size() > 4) return std::nullopt;
    return fourCharCode(*name);
  }

  bool scan() {
    std::optional<std::int64_t> count = readInteger(file("key_count"));
    if (!count || *count < 0 || *count > maxApplesmcKeys) return false;
    std::map<std::uint32_t, std::int64_t> indices;
    for (std::int64_t index = 0; index < *count; ++index) {
      std::optional<std::uint32_t> name = select(index);
      if (!name) return false;
      indices.emplace(*name, index);  // the first of duplicate names wins
    }
    indices_ = std::move(indices);
    return true;
  }

  // The selected key's type, size and, when asked, its bytes.
  KeyLookup describe(bool withValue) {
    std::optional<std::string> type = readLine(file("key_at_index_type"));
    std::optional<std::int64_t> size = readInteger(file("key_at_index_data_length"));
    // Types shorter than four characters are padded with spaces, as the controller has them.
    if (!type || type->empty() || type->size() > 4 || !size || *size < 0 || *size > 0xFFFF) return KeyFault::unreadable;
    type->resize(4, ' ');
    SensorKey entry{fourCharCode(*type), static_cast<std::uint32_t>(*size), {}};
    if (withValue) {
      std::optional<std::string> data = readAttribute(file("key_at_index_data"));
      if (!data) return KeyFault::unreadable;
      entry.value.assign(data->begin(), data->end());
    }
    return entry;
  }

  std::string directory_;
  std::mutex mutex_;
  std::optional<std::map<std::uint32_t, std::int64_t>> indices_;
};

// Keys backed by hwmon-style millidegree files.
class MillidegreeKeys final : public SensorKeySource {
 public:
  explicit MillidegreeKeys(std::map<std::uint32_t, std::string> inputs) : inputs_(std::move(inputs)) {}

  KeyLookup lookup(std::uint32_t key, bool withValue) override {
    auto found = inputs_.find(key);
    if (found == inputs_.end()) return KeyFault::missing;
    SensorKey entry{fourCharCode("sp78"), 2, {}};
    if (withValue) {
      std::optional<std::int64_t> millidegrees = readInteger(found->second);
      if (!millidegrees) return KeyFault::unreadable;
      entry.value = sp78FromMillidegrees(*millidegrees);
    }
    return entry;
  }

 private:
  const std::map<std::uint32_t, std::string> inputs_;
};

// Children of `directory` whose names start with `prefix`, in the order of the number that
// follows it (hwmon10 after hwmon9).
std::vector<fs::path> numberedChildren(const fs::path& directory, std::string_view prefix) {
  std::vector<std::pair<long, fs::path>> found;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    long number = 0;
    auto [ptr, parsed] = std::from_chars(name.data() + prefix.size(), name.data() + name.size(), number);
    if (parsed != std::errc() || ptr != name.data() + name.size()) continue;
    found.emplace_back(number, it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> paths;
  for (auto& entry : found) paths.push_back(std::move(entry.second));
  return paths;
}

struct Channel {
  std::string chip;   // the hwmon driver name, or "thermal" for a thermal zone
  std::string label;  // the channel label, or the zone type
  std::string input;  // the millidegree file
};

std::vector<Channel> listChannels(const std::string& sysfsRoot) {
  std::vector<Channel> channels;
  for (const fs::path& hwmon : numberedChildren(fs::path(sysfsRoot) / "class/hwmon", "hwmon")) {
    // Older drivers keep their attributes under device/.
    fs::path directory = hwmon;
    std::optional<std::string> chip = readLine((directory / "name").string());
    if (!chip) {
      directory = hwmon / "device";
      chip = readLine((directory / "name").string());
    }
    if (!chip) continue;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
      std::string name = it->path().filename().string();
      constexpr std::string_view suffix = "_label";
      if (name.rfind("temp", 0) != 0 || name.size() <= suffix.size() ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      std::optional<std::string> label = readLine(it->path().string());
      if (!label) continue;
      std::string input = name.substr(0, name.size() - suffix.size()) + "_input";
      channels.push_back({*chip, *label, (directory / input).string()});
    }
  }
  for (const fs::path& zone : numberedChildren(fs::path(sysfsRoot) / "class/thermal", "thermal_zone")) {
    std::optional<std::string> type = readLine((zone / "type").string());
    if (type) channels.push_back({"thermal", *type, (zone / "temp").string()});
  }
  return channels;
}

struct Candidate {
  std::string_view chip;
  std::string_view label;
};

// The CPU package (die) sensor, best first.
constexpr Candidate dieCandidates[] = {{"coretemp", "Package id 0"},
                                       {"k10temp", "Tdie"},
                                       {"k10temp", "Tctl"},
                                       {"zenpower", "Tdie"},
                                       {"thermal", "x86_pkg_temp"}};
// A second sensor in the CPU area, for the proximity key.
constexpr Candidate proximityCandidates[] = {{"coretemp", "Core 0"}, {"k10temp", "Tccd1"}, {"zenpower", "Tccd1"}};

template <std::size_t N>
std::optional<std::string> firstMatch(const std::vector<Channel>& channels, const Candidate (&candidates)[N]) {
  for (const Candidate& candidate : candidates) {
    for (const Channel& channel : channels) {
      if (channel.chip == candidate.chip && channel.label == candidate.label && fs::exists(channel.input))
        return channel.input;
    }
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<SensorKeySource> findApplesmcKeys(const std::string& sysfsRoot) {
  const std::string directory = sysfsRoot + "/devices/platform/applesmc.768";
  std::error_code error;
  if (!fs::exists(directory + "/key_count", error)) return nullptr;
  return std::make_shared<ApplesmcKeys>(directory);
}

std::shared_ptr<SensorKeySource> findHwmonKeys(const std::string& sysfsRoot) {
  std::vector<Channel> channels = listChannels(sysfsRoot);
  std::map<std::uint32_t, std::string> inputs;
  if (std::optional<std::string> die = firstMatch(channels, dieCandidates)) inputs[fourCharCode("TC0D")] = *die;
  if (std::optional<std::string> proximity = firstMatch(channels, proximityCandidates))
    inputs[fourCharCode("TC0P")] = *proximity;
  if (inputs.empty()) return nullptr;
  return std::make_shared<MillidegreeKeys>(std::move(inputs));
}

}  // namespace tessary::platform::linux_os
