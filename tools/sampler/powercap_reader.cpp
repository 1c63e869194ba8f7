/*
 * Finds the energy counters worth summing once, at construction, and afterwards reports how much
 * energy they counted between calls. The constructor scans the root directory, drops duplicate and
 * unreadable zones and keeps either the package domains or, failing those, the one for the whole
 * platform. Each later call reads all chosen counters, subtracts the values remembered from the
 * call before and remembers the new ones. The differences are in microjoules and are returned as
 * joules.
 */
#include "powercap_reader.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "system/file_read.h"

namespace tessary::sampler {
namespace {

std::optional<std::string> readLine(const std::string& path) {
  Result<std::string, system::ReadError> text = system::readFile(path, 4096);
  if (!text) return std::nullopt;
  std::string line = std::move(text).value();
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

// The whole line has to be a decimal number that fits 64 bits; empty text, a sign or trailing
// characters give nothing rather than a partial value.
std::optional<std::uint64_t> readCounter(const std::string& path) {
  const std::optional<std::string> line = readLine(path);
  if (!line || line->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(line->data(), line->data() + line->size(), value);
  if (error != std::errc() || end != line->data() + line->size()) return std::nullopt;
  return value;
}

// "intel-rapl:0" is a top-level zone of the control type "intel-rapl"; "intel-rapl:0:1" is a
// subzone of it. Nothing for names without a zone number ("intel-rapl", the type itself).
std::optional<std::string> topLevelType(const std::string& zone) {
  const std::size_t colon = zone.find(':');
  // A second colon marks a subzone. Its energy is already part of its parent's, so counting it as
  // well would charge it twice.
  if (colon == std::string::npos || colon == 0 || zone.find(':', colon + 1) != std::string::npos) return std::nullopt;
  return zone.substr(0, colon);
}

bool isMmio(const std::string& type) { return type.size() >= 5 && type.compare(type.size() - 5, 5, "-mmio") == 0; }

}  // namespace

PowercapReader::PowercapReader(std::string root) {
  DIR* directory = ::opendir(root.c_str());
  // Without the directory domains_ stays empty, and joulesSinceLastRead then returns nothing.
  if (directory == nullptr) return;
  std::vector<std::string> zones;
  while (const dirent* item = ::readdir(directory)) {
    if (topLevelType(item->d_name)) zones.emplace_back(item->d_name);
  }
  ::closedir(directory);
  // readdir gives no fixed order; sorting makes the choice between zones of the same name
  // repeatable.
  std::sort(zones.begin(), zones.end());

  // By domain name: one zone each, the MSR one over an MMIO duplicate.
  std::map<std::string, Domain> byName;
  for (const std::string& zone : zones) {
    const std::string base = root + "/" + zone;
    const std::optional<std::string> name = readLine(base + "/name");
    if (!name) continue;
    // A missing range is stored as 0, which joulesSinceLastRead takes as unknown when a counter
    // has gone backwards.
    Domain domain{zone, *name, base + "/energy_uj", readCounter(base + "/max_energy_range_uj").value_or(0), {}};
    if (!readCounter(domain.energyPath)) continue;  // unreadable: left out
    auto [kept, added] = byName.try_emplace(*name, domain);
    // A later zone replaces the kept one only if the kept one is MMIO and the new one is not.
    // Dereferencing topLevelType is valid because the directory scan admitted only names for which
    // it has a value.
    if (!added && isMmio(*topLevelType(kept->second.zone)) && !isMmio(*topLevelType(zone))) kept->second = domain;
  }
  const auto isPackage = [](const std::string& name) { return name.rfind("package-", 0) == 0; };
  const bool anyPackage =
      std::any_of(byName.begin(), byName.end(), [&](const auto& entry) { return isPackage(entry.first); });
  for (auto& [name, domain] : byName) {
    // "psys" covers the whole platform, packages included, so it is used only when there is no
    // package domain. Other names are dropped.
    if (anyPackage ? isPackage(name) : name == "psys") domains_.push_back(std::move(domain));
  }
}

std::vector<std::string> PowercapReader::domainNames() const {
  std::vector<std::string> names;
  for (const Domain& domain : domains_) names.push_back(domain.zone + " (" + domain.name + ")");
  return names;
}

std::optional<double> PowercapReader::joulesSinceLastRead() {
  if (domains_.empty()) return std::nullopt;
  // All counters are read before any stored value changes; otherwise a failure halfway would move
  // some baselines and lose their energy from the next total.
  std::vector<std::uint64_t> now;
  now.reserve(domains_.size());
  for (const Domain& domain : domains_) {
    const std::optional<std::uint64_t> value = readCounter(domain.energyPath);
    if (!value) return std::nullopt;  // the previous values stay: the next read covers the gap
    now.push_back(*value);
  }
  std::uint64_t microjoules = 0;
  bool complete = true;
  for (std::size_t i = 0; i < domains_.size(); ++i) {
    Domain& domain = domains_[i];
    // The first successful pass has nothing to subtract from, so it returns nothing and only sets
    // the baselines.
    if (!domain.last) {
      complete = false;
    } else if (now[i] >= *domain.last) {
      microjoules += now[i] - *domain.last;
    } else if (domain.range >= *domain.last) {
      // With a range of 1000, a last value of 990 and a new one of 5, this adds 10 + 5 = 15. More
      // than one wrap between reads cannot be seen, so reads must come often enough.
      microjoules += domain.range - *domain.last + now[i];  // wrapped once
    } else {
      complete = false;  // wrapped, with no range to tell by how much
    }
    domain.last = now[i];
  }
  if (!complete) return std::nullopt;
  return static_cast<double>(microjoules) / 1e6;
}

}  // namespace tessary::sampler
