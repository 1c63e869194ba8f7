#pragma once
// The package energy counters of the powercap tree (/sys/class/powercap), summed over the
// domains that measure the processor packages, with wrap-around handled.
//
// Which domains: the top-level zones named "package-N" (the sum over all packages); only where
// the machine has none, its "psys" zone (the whole platform). "psys" is never added to the
// packages: it already holds them. Subzones (core, uncore, dram) are parts of their package
// and never added either. The same package can be listed twice, through the MSR interface
// ("intel-rapl:N") and through MMIO ("intel-rapl-mmio:N"): a name is counted once, from the MSR
// zone where both exist. A zone whose counter cannot be read at start (root-only since 2020,
// or refused by the kernel) is left out.
//
// A counter counts microjoules up to `max_energy_range_uj` and starts again from 0; a value
// below the previous one has wrapped once. A read that fails leaves the previous values in
// place, so the next good read covers the whole gap.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessary::sampler {

class PowercapReader {
 public:
  explicit PowercapReader(std::string root = "/sys/class/powercap");

  bool available() const { return !domains_.empty(); }
  // The zones summed, e.g. "intel-rapl:0 (package-0)", for the document and the tests.
  std::vector<std::string> domainNames() const;

  // Joules since the previous good read over every domain summed; nothing on the first read
  // (it sets the baseline) and whenever one counter cannot be read now.
  std::optional<double> joulesSinceLastRead();

 private:
  struct Domain {
    std::string zone;  // the directory's name
    std::string name;  // its "name" file: "package-0", "psys"
    std::string energyPath;
    std::uint64_t range = 0;
    std::optional<std::uint64_t> last;
  };
  std::vector<Domain> domains_;
};

}  // namespace tessary::sampler
