#include "energy/energy_sample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "energy/property_list.h"

namespace tessary::energy {
namespace {

using Kind = PropertyListValue::Kind;

// A number the sample reads, or why there is none: `malformed` when its text is no number
// in the form this reader takes, which makes the whole document unusable.
struct NumberRead {
  bool malformed = false;
  std::optional<PropertyListInteger> integer;
  std::optional<double> real;
};

NumberRead readNumber(const PropertyListValue& value) {
  NumberRead read;
  if (value.kind == Kind::integer) {
    read.integer = value.integerValue();
    read.malformed = !read.integer;
  } else if (value.kind == Kind::real) {
    read.real = value.realValue();
    read.malformed = !read.real;
  }
  return read;
}

// "elapsed_ns" as unsigned nanoseconds. A negative or not-a-number duration means nothing,
// so it makes the document unusable instead of wrapping around to a huge span.
std::optional<std::uint64_t> elapsedNanoseconds(const NumberRead& number) {
  if (number.integer) {
    if (number.integer->negative) return std::nullopt;
    return number.integer->magnitude;
  }
  if (!number.real || std::isnan(*number.real) || *number.real < 0) return std::nullopt;
  if (*number.real >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*number.real);
}

// "pid" as a signed 32-bit identifier that is not negative. A real is cut towards zero;
// a number beyond the 32-bit range is no identifier at all, rather than a wrapped one.
std::optional<std::int32_t> processIdentifier(const NumberRead& number) {
  constexpr auto maximum = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (number.integer) {
    if (number.integer->negative || number.integer->magnitude > maximum) return std::nullopt;
    return static_cast<std::int32_t>(number.integer->magnitude);
  }
  if (!number.real || !(*number.real >= 0) || !(*number.real < maximum + 1.0)) return std::nullopt;
  return static_cast<std::int32_t>(*number.real);
}

// "energy_impact_per_s" when it is a finite number greater than 0. An infinite figure
// would make the whole reply unencodable for a minute, so it is left out like a zero.
std::optional<double> energyImpact(const NumberRead& number) {
  double impact = 0;
  if (number.real) {
    impact = *number.real;
  } else if (number.integer) {
    impact = static_cast<double>(number.integer->magnitude);
    if (number.integer->negative) impact = -impact;
  } else {
    return std::nullopt;
  }
  if (!(impact > 0) || !std::isfinite(impact)) return std::nullopt;
  return impact;
}

// "package_joules" when it is a finite number not below 0.
std::optional<double> joules(const NumberRead& number) {
  double value = 0;
  if (number.real) {
    value = *number.real;
  } else if (number.integer && !number.integer->negative) {
    value = static_cast<double>(number.integer->magnitude);
  } else {
    return std::nullopt;
  }
  if (!(value >= 0) || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string taskName(std::optional<std::string_view> name, std::int32_t pid) {
  if (name) return std::string(*name);
  return "PID " + std::to_string(pid);
}

// Gathers the sample while the reader checks the document, without a tree: "elapsed_ns"
// of the root dictionary and, for each dictionary of its "tasks" array, the keys a reading
// needs. Every other value, of whatever kind, is passed over. Where a key stands twice in
// one dictionary the last one wins, as with the platform's reader: a later "tasks" replaces
// the readings of an earlier one, a later "pid" the earlier pid, and a value of another
// kind (a container, a date) under a read key leaves that part unset. A number under a
// read key is checked when it is met, replaced later or not.
class SampleReader final : public PropertyListHandler {
 public:
  void value(const std::string_view* key, const PropertyListValue& scalar) override {
    switch (role()) {
      case Role::document: usable_ = false; break;  // the root is no dictionary
      case Role::root:
        if (*key == "elapsed_ns") {
          elapsed_ = elapsedNanoseconds(checked(scalar));
        } else if (*key == "tasks") {
          replaceTasks(false);
        } else if (*key == "package_joules") {
          packageJoules_ = joules(readNumber(scalar));  // a figure beside the sample: never spoils it
        }
        break;
      case Role::tasks: tasksUsable_ = false; break;  // a task that is no dictionary
      case Role::task:
        if (*key == "pid") {
          pid_ = processIdentifier(checked(scalar));
        } else if (*key == "energy_impact_per_s") {
          impact_ = energyImpact(checked(scalar));
        } else if (*key == "name") {
          name_.reset();
          if (scalar.kind == Kind::string) name_ = scalar.text;
        }
        break;
      case Role::other: break;
    }
  }

  void beginDictionary(const std::string_view* key) override {
    Role opened = Role::other;
    switch (role()) {
      case Role::document: opened = Role::root; break;
      case Role::root: unsetRootValue(*key); break;
      case Role::tasks:
        opened = Role::task;
        pid_.reset();
        impact_.reset();
        name_.reset();
        break;
      case Role::task: unsetTaskValue(*key); break;
      case Role::other: break;
    }
    open_.push_back(role_);
    role_ = opened;
  }

  void beginArray(const std::string_view* key) override {
    Role opened = Role::other;
    switch (role()) {
      case Role::document: usable_ = false; break;  // the root is no dictionary
      case Role::root:
        if (*key == "tasks") {
          opened = Role::tasks;
          replaceTasks(true);
        } else {
          unsetRootValue(*key);
        }
        break;
      case Role::tasks: tasksUsable_ = false; break;  // a task that is no dictionary
      case Role::task: unsetTaskValue(*key); break;
      case Role::other: break;
    }
    open_.push_back(role_);
    role_ = opened;
  }

  void end() override {
    if (role() == Role::task && pid_ && impact_) {
      sample_.readings.push_back(SampleTask{*pid_, taskName(name_, *pid_), *impact_});
    }
    role_ = open_.back();
    open_.pop_back();
  }

  std::optional<EnergySample> result() {
    if (!usable_ || !elapsed_ || !sawTasks_ || !tasksUsable_) return std::nullopt;
    sample_.elapsed = *elapsed_;
    sample_.packageJoules = packageJoules_;
    return std::move(sample_);
  }

 private:
  enum class Role { document, root, tasks, task, other };

  Role role() const { return role_; }

  NumberRead checked(const PropertyListValue& scalar) {
    NumberRead number = readNumber(scalar);
    if (number.malformed) usable_ = false;
    return number;
  }

  // A new value under "tasks": an array starts a fresh list, anything else leaves none.
  void replaceTasks(bool isArray) {
    sawTasks_ = isArray;
    tasksUsable_ = true;
    sample_.readings.clear();
  }

  // A container under a key of the root that the sample reads as a scalar.
  void unsetRootValue(std::string_view key) {
    if (key == "elapsed_ns") elapsed_.reset();
    if (key == "tasks") replaceTasks(false);
    if (key == "package_joules") packageJoules_.reset();
  }

  void unsetTaskValue(std::string_view key) {
    if (key == "pid") pid_.reset();
    if (key == "energy_impact_per_s") impact_.reset();
    if (key == "name") name_.reset();
  }

  Role role_ = Role::document;  // of the innermost open container
  std::vector<Role> open_;      // of the containers around it
  bool usable_ = true;
  bool sawTasks_ = false;
  bool tasksUsable_ = true;
  std::optional<std::uint64_t> elapsed_;
  std::optional<double> packageJoules_;
  std::optional<std::int32_t> pid_;
  std::optional<double> impact_;
  std::optional<std::string_view> name_;
  EnergySample sample_;
};

}  // namespace

std::optional<EnergySample> parseEnergySample(std::string_view document) {
  SampleReader reader;
  if (!PropertyList::read(document, reader)) return std::nullopt;
  return reader.result();
}

std::optional<EnergySample> parseEnergySampleInPlace(std::span<char> document) {
  SampleReader reader;
  if (!PropertyList::readInPlace(document, reader)) return std::nullopt;
  return reader.result();
}

}  // namespace tessary::energy
