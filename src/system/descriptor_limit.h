#pragma once
// The descriptor limit, and the budget of a scanner that keeps descriptors of every process
// open between scans: what the limit leaves after a reserve for everything else.
#include <cstddef>
#include <cstdint>

namespace tessary::system {

struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard one, the largest the process may ask for without
// overriding what its service manager set; returns the limits now in force.
DescriptorLimit raiseDescriptorLimit();
DescriptorLimit currentDescriptorLimit();

// How many entries of `perEntry` descriptors each fit under the soft limit as it stands, after
// `reserved` descriptors for sockets, pipes and the rest; 0 when the reserve alone fills it.
std::size_t keptEntriesWithinLimit(std::size_t reserved, std::size_t perEntry);

}  // namespace tessary::system
