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

// "elapsed_ns" as unsigned nanoseconds. A negative or not-a-number duration means nothing,
// so it makes the document unusable instead of wrapping around to a huge span.
std::optional<std::uint64_t> elapsedNanoseconds(const PropertyListValue& value) {
  if (value.kind == Kind::integer) {
    if (value.integer.negative) return std::nullopt;
    return value.integer.magnitude;
  }
  if (value.kind != Kind::real || std::isnan(value.real) || value.real < 0) return std::nullopt;
  if (value.real >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value.real);
}

// "pid" as a signed 32-bit identifier that is not negative. A real is cut towards zero;
// a number beyond the 32-bit range is no identifier at all, rather than a wrapped one.
std::optional<std::int32_t> processIdentifier(const PropertyListValue* value) {
  if (value == nullptr) return std::nullopt;
  constexpr auto maximum = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (value->kind == Kind::integer) {
    if (value->integer.negative || value->integer.magnitude > maximum) return std::nullopt;
    return static_cast<std::int32_t>(value->integer.magnitude);
  }
  if (value->kind != Kind::real || !(value->real >= 0) || !(value->real < maximum + 1.0)) return std::nullopt;
  return static_cast<std::int32_t>(value->real);
}

// "energy_impact_per_s" when it is a finite number greater than 0. An infinite figure
// would make the whole reply unencodable for a minute, so it is left out like a zero.
std::optional<double> energyImpact(const PropertyListValue* value) {
  if (value == nullptr || !value->isNumber()) return std::nullopt;
  double impact = 0;
  if (value->kind == Kind::real) {
    impact = value->real;
  } else {
    impact = static_cast<double>(value->integer.magnitude);
    if (value->integer.negative) impact = -impact;
  }
  if (!(impact > 0) || !std::isfinite(impact)) return std::nullopt;
  return impact;
}

std::string taskName(std::optional<std::string_view> name, std::int32_t pid) {
  if (name) return std::string(*name);
  return "PID " + std::to_string(pid);
}

// Gathers the sample while the reader checks the document, without a tree: "elapsed_ns"
// of the root dictionary and, for each dictionary of its "tasks" array, the keys a reading
// needs. All other values are checked by the reader and passed over here.
class SampleReader final : public PropertyListHandler {
 public:
  void value(std::optional<std::string_view> key, const PropertyListValue& scalar) override {
    switch (role()) {
      case Role::document: usable_ = false; break;  // the root is no dictionary
      case Role::root:
        if (*key == "elapsed_ns" && scalar.isNumber()) elapsed_ = elapsedNanoseconds(scalar);
        break;
      case Role::tasks: usable_ = false; break;  // a task that is no dictionary
      case Role::task:
        if (*key == "pid") {
          pid_ = processIdentifier(&scalar);
        } else if (*key == "energy_impact_per_s") {
          impact_ = energyImpact(&scalar);
        } else if (*key == "name" && scalar.kind == Kind::string) {
          name_ = scalar.text;
        }
        break;
      case Role::other: break;
    }
  }

  // A container under "pid", "energy_impact_per_s" or "name" is no number or string, so it
  // leaves that part of the task unset, as does a missing key.
  void beginDictionary(std::optional<std::string_view>) override {
    Role opened = Role::other;
    switch (role()) {
      case Role::document: opened = Role::root; break;
      case Role::tasks:
        opened = Role::task;
        pid_.reset();
        impact_.reset();
        name_.reset();
        break;
      case Role::root:
      case Role::task:
      case Role::other: break;
    }
    open_.push_back(opened);
  }

  void beginArray(std::optional<std::string_view> key, std::size_t size) override {
    Role opened = Role::other;
    switch (role()) {
      case Role::document: usable_ = false; break;  // the root is no dictionary
      case Role::root:
        if (*key == "tasks") {
          opened = Role::tasks;
          sawTasks_ = true;
          // Room for a usual machine's tasks at once; a long list of empty dictionaries
          // must not reserve far more than its readings can need.
          sample_.readings.reserve(std::min<std::size_t>(size, 16384));
        }
        break;
      case Role::tasks: usable_ = false; break;  // a task that is no dictionary
      case Role::task:
      case Role::other: break;
    }
    open_.push_back(opened);
  }

  void end() override {
    if (role() == Role::task && pid_ && impact_) {
      sample_.readings.emplace_back(*pid_, taskName(name_, *pid_), std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, impact_);
    }
    open_.pop_back();
  }

  std::optional<EnergySample> result() {
    if (!usable_ || !elapsed_ || !sawTasks_) return std::nullopt;
    sample_.elapsed = *elapsed_;
    return std::move(sample_);
  }

 private:
  enum class Role { document, root, tasks, task, other };

  Role role() const { return open_.empty() ? Role::document : open_.back(); }

  std::vector<Role> open_;
  bool usable_ = true;
  bool sawTasks_ = false;
  std::optional<std::uint64_t> elapsed_;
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

}  // namespace tessary::energy
