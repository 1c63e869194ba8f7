// The measurements as C records: each set keeps the decoded C++ record it points into, so a
// record's strings live exactly as long as its set.
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capi_client.h"
#include "capi_error.h"
#include "client/process_owner.h"
#include "client/rates.h"
#include "client/replies.h"

using tessary::capi::guarded;
using tessary::capi::invalidArgument;
using tessary::capi::makeError;
using tessary::capi::timeoutOf;
using tessary::client::Timeouts;
namespace protocol = tessary::protocol;

// Owns the decoded snapshot, while the records hold raw pointers into its strings. The snapshot
// has to be in its final place before the records are built and stay unchanged afterwards, or
// those pointers would dangle.
struct tessary_counters {
  protocol::CounterSnapshot snapshot;
  std::vector<tessary_process> records;
};

// The records borrow from two places in the same set: process names from rates, executable names
// from the deque. Neither points into the snapshots' sets, so the caller may free those first.
struct tessary_rates {
  std::vector<tessary::client::ProcessRate> rates;
  std::deque<std::string> executableNames;  // a deque: its strings stay where they are
  std::vector<tessary_rate> records;
};

// The report starts with neither a process list nor a duration; energyOf moves the real one in
// before it builds records that point into its names.
struct tessary_energy {
  protocol::EnergyReport report{std::nullopt, std::nullopt};
  std::vector<tessary_energy_process> records;
};

namespace {

// tessary_hardware is the first member, so the record's address is the holder's.
struct HardwareExtra {
  protocol::HardwareReading reading{std::nullopt};
  std::vector<tessary_cluster_frequency> frequencies;
};
// What a hardware handle really points at. The caller sees record; extra is an owning raw pointer
// with no destructor behind it, so tessary_hardware_free has to delete it separately.
struct HardwareHolder {
  tessary_hardware record;
  HardwareExtra* extra;
};
// The casts from the public record back to its holder depend on this: in a standard-layout type
// the first member shares the address of the whole object. A virtual function or a mix of public
// and private fields would stop the build here.
static_assert(std::is_standard_layout_v<HardwareHolder>);

// An absent value and a measured 0 both come out as 0, so the caller has to look at the matching
// bit in present to tell them apart.
template <class T>
std::uint64_t valueOr0(const std::optional<T>& value) {
  return value ? static_cast<std::uint64_t>(*value) : 0;
}

std::unique_ptr<tessary_counters> countersOf(protocol::CounterSnapshot snapshot) {
  auto counters = std::make_unique<tessary_counters>();
  // Moved into the set before any c_str() is taken: short strings may keep their characters inside
  // the object, so pointers taken from the parameter would not survive the move.
  counters->snapshot = std::move(snapshot);
  const tessary::client::InstanceOwners owners;
  counters->records.reserve(counters->snapshot.processes.size());
  // By reference, because the records keep pointers into these strings; a copy per round would
  // leave them pointing at destroyed strings.
  for (const protocol::ProcessCounters& process : counters->snapshot.processes) {
    tessary_process record{};
    record.pid = process.id;
    record.start_ns = process.start;
    record.name = process.name.c_str();
    record.executable_name = process.executableName ? process.executableName->c_str() : nullptr;
    record.cpu_nanoseconds = valueOr0(process.cpuNanoseconds);
    record.footprint_bytes = valueOr0(process.memory);
    record.disk_bytes = valueOr0(process.diskBytes);
    record.gpu_nanoseconds = valueOr0(process.gpuNanoseconds);
    // The owner comes from this lookup and not from the snapshot. It is asked for by id and start
    // time together, and when there is no answer the bit stays clear, so owner_uid 0 without the
    // bit does not mean root.
    if (const std::optional<std::uint32_t> owner = owners.ownerOf(process.id, process.start)) {
      record.owner_uid = *owner;
      record.present |= TESSARY_HAS_OWNER;
    }
    if (process.cpuNanoseconds) record.present |= TESSARY_HAS_CPU;
    if (process.memory) record.present |= TESSARY_HAS_FOOTPRINT;
    if (process.diskBytes) record.present |= TESSARY_HAS_DISK;
    if (process.gpuNanoseconds) record.present |= TESSARY_HAS_GPU;
    counters->records.push_back(record);
  }
  return counters;
}

std::unique_ptr<tessary_energy> energyOf(protocol::EnergyReport report) {
  auto energy = std::make_unique<tessary_energy>();
  energy->report = std::move(report);
  // A report without a process list gives an empty set, not an error; tessary_energy_has_report
  // tells that apart from a list with no entries.
  if (energy->report.processes) {
    energy->records.reserve(energy->report.processes->size());
    for (const protocol::ProcessReading& reading : *energy->report.processes) {
      tessary_energy_process record{};
      record.pid = reading.id;
      record.name = reading.name.c_str();
      if (reading.energyImpact) {
        record.energy_impact = *reading.energyImpact;
        record.present |= TESSARY_HAS_ENERGY_IMPACT;
      }
      energy->records.push_back(record);
    }
  }
  return energy;
}

// Builds the record and its side storage under two unique_ptrs, so an exception on the way frees
// both. They are released in the last two statements, after everything that can throw.
tessary_hardware* hardwareOf(protocol::HardwareReading reading) {
  auto extra = std::make_unique<HardwareExtra>();
  extra->reading = std::move(reading);
  auto holder = std::make_unique<HardwareHolder>();
  holder->record = tessary_hardware{};
  tessary_hardware& record = holder->record;
  const protocol::HardwareReading& source = extra->reading;
  if (const auto& temperature = source.temperature()) {
    record.cpu_temperature_celsius = temperature->celsius();
    // Has no bit of its own: 0 means "not a proximity reading" only when the CPU temperature bit
    // is set.
    record.cpu_temperature_proximity = temperature->proximity() ? 1 : 0;
    record.present |= TESSARY_HAS_CPU_TEMPERATURE;
    if (temperature->averaged) {
      record.cpu_temperature_averaged = *temperature->averaged ? 1 : 0;
      record.present |= TESSARY_HAS_AVERAGED;
    }
  }
  if (source.gpuTemperature) {
    record.gpu_temperature_celsius = *source.gpuTemperature;
    record.present |= TESSARY_HAS_GPU_TEMPERATURE;
  }
  if (source.batteryTemperature) {
    record.battery_temperature_celsius = *source.batteryTemperature;
    record.present |= TESSARY_HAS_BATTERY_TEMPERATURE;
  }
  extra->frequencies.reserve(source.frequencies.size());
  for (const protocol::CPUClusterFrequency& frequency : source.frequencies) {
    tessary_cluster_frequency entry{};
    entry.name = frequency.name().c_str();
    // A cluster without a known frequency still gets its entry, with the name but without the bit,
    // so frequency_count counts clusters and not measured values.
    if (frequency.megahertz()) {
      entry.megahertz = *frequency.megahertz();
      entry.present |= TESSARY_HAS_MEGAHERTZ;
    }
    extra->frequencies.push_back(entry);
  }
  record.frequency_count = extra->frequencies.size();
  holder->extra = extra.release();
  return &holder.release()->record;
}

// Checks the arguments every measurement call shares.
tessary_error* measurementArguments(tessary_client* client, const void* out, int timeoutMs,
                                    std::chrono::milliseconds& timeout) {
  // The out parameter is taken as const void* so that each call can pass its own
  // pointer-to-pointer type; it is compared with null and not written. A null return means the
  // arguments hold and timeout is set.
  if (client == nullptr || out == nullptr) return invalidArgument("no client or no place for the result");
  if (!timeoutOf(timeoutMs, Timeouts::collect, timeout)) return invalidArgument("a negative timeout");
  return nullptr;
}

// Serves the sets that have a records vector. With 3 records, indexes 0 to 2 give a pointer and 3
// gives null; the pointer lasts until the set is freed.
template <class Set, class Record>
const Record* at(const Set* set, std::size_t index) {
  if (set == nullptr || index >= set->records.size()) return nullptr;
  return &set->records[index];
}

}  // namespace

extern "C" {

// The out pointer is written after the whole set has been built, so a failed call leaves the
// caller's variable as it was. On success the caller owns the set and gives it back through
// tessary_counters_free.
tessary_error* tessary_get_counters(tessary_client* client, int timeout_ms, tessary_counters** counters) {
  return guarded([&]() -> tessary_error* {
    std::chrono::milliseconds timeout{};
    if (tessary_error* bad = measurementArguments(client, counters, timeout_ms, timeout)) return bad;
    auto snapshot = tessary::client::counters(*client->helper, timeout);
    if (!snapshot) return makeError(snapshot.error());
    *counters = countersOf(std::move(snapshot).value()).release();
    return nullptr;
  });
}

tessary_error* tessary_counters_decode(const void* bytes, size_t size, tessary_counters** counters) {
  return guarded([&]() -> tessary_error* {
    // A null pointer is accepted with size 0, which hands the decoder an empty span; whether that
    // is a snapshot is its decision.
    if ((bytes == nullptr && size != 0) || counters == nullptr)
      return invalidArgument("no bytes or no place for the result");
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    std::optional<protocol::CounterSnapshot> snapshot = protocol::CounterSnapshot::decoded({begin, size});
    // Bytes that do not decode give the same error kind as an unreadable reply from the service.
    if (!snapshot) return makeError(tessary::client::ClientError::protocol);
    *counters = countersOf(std::move(*snapshot)).release();
    return nullptr;
  });
}

uint64_t tessary_counters_time_ns(const tessary_counters* counters) {
  return counters != nullptr ? counters->snapshot.time : 0;
}
size_t tessary_counters_count(const tessary_counters* counters) {
  return counters != nullptr ? counters->records.size() : 0;
}
const tessary_process* tessary_counters_get(const tessary_counters* counters, size_t index) {
  return at<tessary_counters, tessary_process>(counters, index);
}
void tessary_counters_free(tessary_counters* counters) { delete counters; }

// Reads both snapshots without taking ownership of either.
tessary_error* tessary_compute_rates(const tessary_counters* earlier, const tessary_counters* later,
                                     tessary_rates** rates) {
  return guarded([&]() -> tessary_error* {
    if (earlier == nullptr || later == nullptr || rates == nullptr)
      return invalidArgument("no snapshot or no place for the result");
    auto set = std::make_unique<tessary_rates>();
    set->rates = tessary::client::rates(earlier->snapshot, later->snapshot);
    // The owner and executable name of each instance, from the later snapshot.
    std::map<std::pair<std::int32_t, std::uint64_t>, const tessary_process*> instances;
    // The start time is part of the key because a pid can be reused: pid 500 started at 1000 and
    // pid 500 started at 9000 are two entries. If a pair occurs twice, emplace keeps the first.
    for (const tessary_process& process : later->records)
      instances.emplace(std::pair(process.pid, process.start_ns), &process);
    set->records.reserve(set->rates.size());
    for (const tessary::client::ProcessRate& rate : set->rates) {
      tessary_rate record{};
      record.pid = rate.id;
      record.start_ns = rate.start;
      record.name = rate.name.c_str();
      // A rate with no match in the later records is still reported, just without owner and
      // executable name.
      if (const auto found = instances.find({rate.id, rate.start}); found != instances.end()) {
        const tessary_process& process = *found->second;
        if ((process.present & TESSARY_HAS_OWNER) != 0) {
          record.owner_uid = process.owner_uid;
          record.present |= TESSARY_HAS_OWNER;
        }
        // The string belongs to the later set, so it is copied. The pointer is then taken from the
        // stored element, not from a temporary.
        if (process.executable_name != nullptr)
          record.executable_name = set->executableNames.emplace_back(process.executable_name).c_str();
      }
      if (rate.cpuPercent) {
        record.cpu_percent = *rate.cpuPercent;
        record.present |= TESSARY_HAS_CPU;
      }
      if (rate.memory) {
        record.footprint_bytes = *rate.memory;
        record.present |= TESSARY_HAS_FOOTPRINT;
      }
      if (rate.diskBytesPerSecond) {
        record.disk_bytes_per_second = *rate.diskBytesPerSecond;
        record.present |= TESSARY_HAS_DISK;
      }
      if (rate.gpuMillisecondsPerSecond) {
        record.gpu_milliseconds_per_second = *rate.gpuMillisecondsPerSecond;
        record.present |= TESSARY_HAS_GPU;
      }
      set->records.push_back(record);
    }
    *rates = set.release();
    return nullptr;
  });
}

size_t tessary_rates_count(const tessary_rates* rates) { return rates != nullptr ? rates->records.size() : 0; }
const tessary_rate* tessary_rates_get(const tessary_rates* rates, size_t index) {
  return at<tessary_rates, tessary_rate>(rates, index);
}
void tessary_rates_free(tessary_rates* rates) { delete rates; }

tessary_error* tessary_get_energy(tessary_client* client, int frequent, int timeout_ms, tessary_energy** energy) {
  return guarded([&]() -> tessary_error* {
    std::chrono::milliseconds timeout{};
    if (tessary_error* bad = measurementArguments(client, energy, timeout_ms, timeout)) return bad;
    auto report = tessary::client::energy(*client->helper, frequent != 0, timeout);
    if (!report) return makeError(report.error());
    *energy = energyOf(std::move(report).value()).release();
    return nullptr;
  });
}

int tessary_energy_has_report(const tessary_energy* energy) {
  return energy != nullptr && energy->report.processes ? 1 : 0;
}
// Returns 1 after writing the duration. On 0 nothing is written, so the caller's variable keeps
// its old value.
int tessary_energy_seconds(const tessary_energy* energy, double* seconds) {
  if (energy == nullptr || seconds == nullptr || !energy->report.seconds) return 0;
  *seconds = *energy->report.seconds;
  return 1;
}
size_t tessary_energy_count(const tessary_energy* energy) { return energy != nullptr ? energy->records.size() : 0; }
const tessary_energy_process* tessary_energy_get(const tessary_energy* energy, size_t index) {
  return at<tessary_energy, tessary_energy_process>(energy, index);
}
void tessary_energy_free(tessary_energy* energy) { delete energy; }

tessary_error* tessary_get_hardware(tessary_client* client, int timeout_ms, tessary_hardware** hardware) {
  return guarded([&]() -> tessary_error* {
    std::chrono::milliseconds timeout{};
    if (tessary_error* bad = measurementArguments(client, hardware, timeout_ms, timeout)) return bad;
    auto reading = tessary::client::hardware(*client->helper, timeout);
    if (!reading) return makeError(reading.error());
    *hardware = hardwareOf(std::move(reading).value());
    return nullptr;
  });
}

// Pass the pointer that tessary_get_hardware gave out, not a copy of the struct: a copy has no
// holder around it, and the cast would read past its end.
const tessary_cluster_frequency* tessary_hardware_frequency(const tessary_hardware* hardware, size_t index) {
  if (hardware == nullptr) return nullptr;
  const auto* holder = reinterpret_cast<const HardwareHolder*>(hardware);
  if (index >= holder->extra->frequencies.size()) return nullptr;
  return &holder->extra->frequencies[index];
}

// Deletes through the holder type, since that is what was allocated, and extra first, while the
// holder can still be read. Frequency entries handed out earlier end here too.
void tessary_hardware_free(tessary_hardware* hardware) {
  if (hardware == nullptr) return;
  auto* holder = reinterpret_cast<HardwareHolder*>(hardware);
  delete holder->extra;
  delete holder;
}

}  // extern "C"
