#pragma once
// What the live view reads from procfs itself, as the user who runs it: the machine's files
// for the header, and per process the facts the service's replies do not carry (parent,
// threads, state, command line, owner).
#include <string>

#include "system/account_names.h"
#include "system/procfs_read.h"
#include "top_host.h"
#include "top_model.h"

namespace tessary::cli {

// The machine's files now; a file that cannot be read leaves its part out.
HostReading readHost(const system::ProcfsRoot& root);

class ProcfsFacts : public ProcessFacts {
 public:
  explicit ProcfsFacts(const std::string& procRoot = "/proc");
  std::optional<Stat> stat(std::int32_t pid) override;
  std::optional<std::string> commandLine(std::int32_t pid) override;
  Owner owner(std::int32_t pid) override;

  const system::ProcfsRoot& root() const { return root_; }

 private:
  system::ProcfsRoot root_;
  std::string procRoot_;
  system::AccountNames names_;
  std::string buffer_;
  std::uint64_t tickNanoseconds_;
};

}  // namespace tessary::cli
