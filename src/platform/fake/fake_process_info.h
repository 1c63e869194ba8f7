#pragma once
// An in-memory process table behind the process-accounting interface, with a knob for every
// failure the counters logic must survive and counts of the queries it makes.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_info.h"

namespace tessary::platform::fake {

struct FakeProcess {
  std::int32_t pid = 0;
  RusageInfo usage;
  int rusageResult = 0;                 // anything but 0 fails the usage call
  ProcBsdInfo bsd;
  int bsdResult = sizeof(ProcBsdInfo);  // bytes the BSD-info call reports
  std::optional<std::string> path;      // raw bytes; absent fails the path lookup
  int taskNameResult = kernSuccess;
  bool nullPort = false;                // succeed but hand out port 0
  std::optional<std::uint64_t> gpuNanoseconds;  // absent fails the task-info call
  std::uint32_t taskWordsFilled = TaskPowerInfoV2::wordCount;

  // Sets the name fields from raw bytes (cut to the field; a full field has no NUL).
  FakeProcess& name(std::string_view bytes);
  FakeProcess& comm(std::string_view bytes);
  // The owner as both records report it.
  FakeProcess& userID(std::uint32_t id) {
    bsd.pbi_uid = id;
    usage.ownerUserID = id;
    return *this;
  }
  // Runs another program under the same pid and start: a new command name, no registered
  // name, a new program mark.
  FakeProcess& exec(std::string_view newComm);
};

class FakeProcessInfo final : public ProcessInfo {
 public:
  FakeProcess& add(std::int32_t pid);  // appended to the listing order; the reference stays valid
  void remove(std::int32_t pid);
  FakeProcess* find(std::int32_t pid);

  int listAllPids(std::int32_t* buffer, int bufferBytes) override;
  int pidRusage(std::int32_t pid, RusageInfo& info) override;
  int pidBsdInfo(std::int32_t pid, ProcBsdInfo& info) override;
  int pidPath(std::int32_t pid, char* buffer, std::uint32_t bufferBytes) override;
  int taskNameForPid(std::int32_t pid, TaskNamePort& port) override;
  int taskPowerInfo(TaskNamePort port, TaskPowerInfoV2& info, std::uint32_t& wordCount) override;
  int portDeallocate(TaskNamePort port) override;

  // Knobs for the listing: a result that replaces the count or the fill, and ids listed that
  // have no process behind them (ended between listing and reading).
  std::optional<int> countResult;
  std::optional<int> listResult;
  std::vector<std::int32_t> listedButGone;
  // Runs at every counting call (the start of a sample), outside the fake's own lock.
  std::function<void()> onCount;

  // What happened, per process id.
  int bsdQueries(std::int32_t pid) const;
  int pathQueries(std::int32_t pid) const;
  int outstandingPorts() const;
  int portsReleased() const;
  int lastListBufferBytes() const;

 private:
  mutable std::mutex mutex_;
  std::list<FakeProcess> processes_;  // stable references for the tests
  std::map<std::int32_t, int> bsdQueries_, pathQueries_;
  std::map<TaskNamePort, std::int32_t> openPorts_;
  TaskNamePort nextPort_ = 100;
  int released_ = 0;
  int lastListBufferBytes_ = 0;
};

}  // namespace tessary::platform::fake
