// tessary/client.hpp: the C++ API of libtessary-client, inline over the C API of
// <tessary/client.h>, so that the library's ABI stays the C one whatever compiler or standard
// library the app uses. C++17 or later.
//
//   auto client = tessary::sdk::Client::connect();
//   if (!client) { std::cerr << client.error().message() << '\n'; return 1; }
//   auto first = client.value().counters();
//   ...
//   for (const tessary::sdk::Rate& rate : tessary::sdk::rates(first.value(), second.value()).value()) ...
//
// Every call returns a Result: a value, or the Error that says why not. Nothing here throws
// but std::bad_alloc, and a Client may be used by several threads at once.
#ifndef TESSARY_CLIENT_HPP
#define TESSARY_CLIENT_HPP

#include <tessary/client.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessary::sdk {

enum class ErrorKind {
  noService = TESSARY_ERROR_NO_SERVICE,
  notAdmitted = TESSARY_ERROR_NOT_ADMITTED,
  timedOut = TESSARY_ERROR_TIMED_OUT,
  noData = TESSARY_ERROR_NO_DATA,
  connectionLost = TESSARY_ERROR_CONNECTION_LOST,
  protocol = TESSARY_ERROR_PROTOCOL,
  declined = TESSARY_ERROR_DECLINED,
  invalidArgument = TESSARY_ERROR_INVALID_ARGUMENT,
  noResources = TESSARY_ERROR_NO_RESOURCES,
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // Takes the C error over and frees it.
  explicit Error(tessary_error* error)
      : kind_(static_cast<ErrorKind>(tessary_error_get_kind(error))), message_(tessary_error_message(error)) {
    tessary_error_free(error);
  }

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  ErrorKind kind_;
  std::string message_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

namespace detail {

template <class T>
std::optional<T> present(std::uint32_t bits, std::uint32_t bit, T value) {
  return (bits & bit) != 0 ? std::optional<T>(value) : std::nullopt;
}
inline std::optional<std::string> text(const char* value) {
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}
inline int milliseconds(std::chrono::milliseconds timeout) { return static_cast<int>(timeout.count()); }

template <class Handle, void (*Free)(Handle*)>
struct Deleter {
  void operator()(Handle* handle) const { Free(handle); }
};

}  // namespace detail

// The default deadline of each call (connect 6 s, version 5 s, the others 10 s).
inline constexpr std::chrono::milliseconds defaultTimeout{TESSARY_DEFAULT_TIMEOUT};

struct Process {
  std::int32_t pid = 0;
  std::optional<std::uint32_t> ownerUid;  // absent once the process has ended
  std::uint64_t startNanoseconds = 0;     // with pid, names one process instance
  std::string name;
  std::optional<std::string> executableName;
  std::optional<std::uint64_t> cpuNanoseconds;
  std::optional<std::uint64_t> footprintBytes;
  std::optional<std::uint64_t> diskBytes;
  std::optional<std::uint64_t> gpuNanoseconds;
};

struct Rate {
  std::int32_t pid = 0;
  std::optional<std::uint32_t> ownerUid;
  std::uint64_t startNanoseconds = 0;
  std::string name;
  std::optional<std::string> executableName;
  std::optional<double> cpuPercent;  // 100 = one core busy
  std::optional<std::uint64_t> footprintBytes;
  std::optional<double> diskBytesPerSecond;
  std::optional<double> gpuMillisecondsPerSecond;
};

// One counters snapshot.
class Counters {
 public:
  explicit Counters(tessary_counters* handle) : handle_(handle) {}

  static Result<Counters> decode(const void* bytes, std::size_t size) {
    tessary_counters* handle = nullptr;
    if (tessary_error* error = tessary_counters_decode(bytes, size, &handle)) return Error(error);
    return Counters(handle);
  }

  std::uint64_t timeNanoseconds() const { return tessary_counters_time_ns(handle_.get()); }
  std::vector<Process> processes() const {
    std::vector<Process> out;
    const std::size_t count = tessary_counters_count(handle_.get());
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const tessary_process& p = *tessary_counters_get(handle_.get(), i);
      out.push_back({p.pid, detail::present(p.present, TESSARY_HAS_OWNER, p.owner_uid), p.start_ns, p.name,
                     detail::text(p.executable_name), detail::present(p.present, TESSARY_HAS_CPU, p.cpu_nanoseconds),
                     detail::present(p.present, TESSARY_HAS_FOOTPRINT, p.footprint_bytes),
                     detail::present(p.present, TESSARY_HAS_DISK, p.disk_bytes),
                     detail::present(p.present, TESSARY_HAS_GPU, p.gpu_nanoseconds)});
    }
    return out;
  }
  const tessary_counters* handle() const { return handle_.get(); }

 private:
  std::unique_ptr<tessary_counters, detail::Deleter<tessary_counters, tessary_counters_free>> handle_;
};

// Rates of the instances in both snapshots, in the later one's order.
inline Result<std::vector<Rate>> rates(const Counters& earlier, const Counters& later) {
  tessary_rates* handle = nullptr;
  if (tessary_error* error = tessary_compute_rates(earlier.handle(), later.handle(), &handle)) return Error(error);
  std::unique_ptr<tessary_rates, detail::Deleter<tessary_rates, tessary_rates_free>> owned(handle);
  std::vector<Rate> out;
  const std::size_t count = tessary_rates_count(handle);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const tessary_rate& r = *tessary_rates_get(handle, i);
    out.push_back({r.pid, detail::present(r.present, TESSARY_HAS_OWNER, r.owner_uid), r.start_ns, r.name,
                   detail::text(r.executable_name), detail::present(r.present, TESSARY_HAS_CPU, r.cpu_percent),
                   detail::present(r.present, TESSARY_HAS_FOOTPRINT, r.footprint_bytes),
                   detail::present(r.present, TESSARY_HAS_DISK, r.disk_bytes_per_second),
                   detail::present(r.present, TESSARY_HAS_GPU, r.gpu_milliseconds_per_second)});
  }
  return out;
}

struct EnergyProcess {
  std::int32_t pid = 0;
  std::string name;
  std::optional<double> energyImpact;  // per second
};

struct Energy {
  bool hasReport = false;  // false before the sampler's first report
  std::optional<double> seconds;
  std::vector<EnergyProcess> processes;
};

struct ClusterFrequency {
  std::string name;
  std::optional<double> megahertz;
};

struct Hardware {
  std::optional<double> cpuTemperatureCelsius;
  bool cpuTemperatureProximity = false;
  std::optional<bool> cpuTemperatureAveraged;
  std::optional<double> gpuTemperatureCelsius;
  std::optional<double> batteryTemperatureCelsius;
  std::vector<ClusterFrequency> frequencies;
};

// A connection to the installed service.
class Client {
 public:
  static Result<Client> connect(std::chrono::milliseconds timeout = defaultTimeout) {
    tessary_client* handle = nullptr;
    if (tessary_error* error = tessary_connect(detail::milliseconds(timeout), &handle)) return Error(error);
    return Client(handle);
  }

  Result<std::int64_t> version(std::chrono::milliseconds timeout = defaultTimeout) {
    std::int64_t version = 0;
    if (tessary_error* error = tessary_get_version(handle_.get(), detail::milliseconds(timeout), &version)) {
      return Error(error);
    }
    return version;
  }

  Result<Counters> counters(std::chrono::milliseconds timeout = defaultTimeout) {
    tessary_counters* handle = nullptr;
    if (tessary_error* error = tessary_get_counters(handle_.get(), detail::milliseconds(timeout), &handle)) {
      return Error(error);
    }
    return Counters(handle);
  }

  // `frequent`: the sampler reports every 5 s or so while such requests keep coming.
  Result<Energy> energy(bool frequent = false, std::chrono::milliseconds timeout = defaultTimeout) {
    tessary_energy* handle = nullptr;
    if (tessary_error* error = tessary_get_energy(handle_.get(), frequent ? 1 : 0, detail::milliseconds(timeout), &handle)) {
      return Error(error);
    }
    std::unique_ptr<tessary_energy, detail::Deleter<tessary_energy, tessary_energy_free>> owned(handle);
    Energy energy;
    energy.hasReport = tessary_energy_has_report(handle) != 0;
    if (double seconds = 0; tessary_energy_seconds(handle, &seconds) != 0) energy.seconds = seconds;
    for (std::size_t i = 0, count = tessary_energy_count(handle); i < count; ++i) {
      const tessary_energy_process& p = *tessary_energy_get(handle, i);
      energy.processes.push_back({p.pid, p.name, detail::present(p.present, TESSARY_HAS_ENERGY_IMPACT, p.energy_impact)});
    }
    return energy;
  }

  Result<Hardware> hardware(std::chrono::milliseconds timeout = defaultTimeout) {
    tessary_hardware* handle = nullptr;
    if (tessary_error* error = tessary_get_hardware(handle_.get(), detail::milliseconds(timeout), &handle)) {
      return Error(error);
    }
    std::unique_ptr<tessary_hardware, detail::Deleter<tessary_hardware, tessary_hardware_free>> owned(handle);
    const tessary_hardware& h = *handle;
    Hardware hardware;
    hardware.cpuTemperatureCelsius = detail::present(h.present, TESSARY_HAS_CPU_TEMPERATURE, h.cpu_temperature_celsius);
    hardware.cpuTemperatureProximity = h.cpu_temperature_proximity != 0;
    hardware.cpuTemperatureAveraged = detail::present(h.present, TESSARY_HAS_AVERAGED, h.cpu_temperature_averaged != 0);
    hardware.gpuTemperatureCelsius = detail::present(h.present, TESSARY_HAS_GPU_TEMPERATURE, h.gpu_temperature_celsius);
    hardware.batteryTemperatureCelsius =
        detail::present(h.present, TESSARY_HAS_BATTERY_TEMPERATURE, h.battery_temperature_celsius);
    for (std::size_t i = 0; i < h.frequency_count; ++i) {
      const tessary_cluster_frequency& f = *tessary_hardware_frequency(handle, i);
      hardware.frequencies.push_back({f.name, detail::present(f.present, TESSARY_HAS_MEGAHERTZ, f.megahertz)});
    }
    return hardware;
  }

  // An error of kind `declined` when the caller may not uninstall the service.
  Result<void> uninstall(std::chrono::milliseconds timeout = defaultTimeout) {
    if (tessary_error* error = tessary_uninstall(handle_.get(), detail::milliseconds(timeout))) return Error(error);
    return {};
  }

 private:
  explicit Client(tessary_client* handle) : handle_(handle) {}
  std::unique_ptr<tessary_client, detail::Deleter<tessary_client, tessary_disconnect>> handle_;
};

}  // namespace tessary::sdk

#endif  // TESSARY_CLIENT_HPP
