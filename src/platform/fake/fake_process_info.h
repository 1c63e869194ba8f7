#pragma once
// An in-memory process table behind the process-accounting interface and the slow name
// reads, with a knob for every failure the counters logic must survive and counts of the
// queries it makes.
#include <condition_variable>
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
#include "platform/process_name_reader.h"

namespace tessary::platform::fake {

struct FakeProcess {
  std::int32_t pid = 0;
  RusageInfo usage;
  int rusageResult = 0;  // anything but 0 fails the usage call
  ProcBsdInfo bsd;
  int bsdResult = sizeof(ProcBsdInfo);  // bytes the BSD-info call reports
  std::optional<std::string> path;      // raw bytes; absent fails the path lookup
  int taskNameResult = kernSuccess;
  bool nullPort = false;                        // succeed but hand out port 0
  std::optional<std::uint64_t> gpuNanoseconds;  // absent fails the task-info call
  std::uint32_t taskWordsFilled = TaskPowerInfoV2::wordCount;
  // What the slow name read gives (raw bytes of the registered-name field); absent fails it.
  std::optional<std::string> longName;
  // The slow name read waits, as one held up by the process's memory-map lock, until the
  // test releases it.
  bool holdNameReads = false;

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

// A command name of 15 bytes may be a cut one, as the Linux kernel cuts them.
class FakeProcessInfo final : public ProcessInfo, public ProcessNameReader {
 public:
  static constexpr std::size_t cutCommBytes = 15;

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

  bool mayHaveLongerName(std::string_view comm) const override { return comm.size() == cutCommBytes; }
  Result<std::string> registeredName(std::int32_t pid, std::uint64_t startTicks) override;
  Result<std::string> executablePath(std::int32_t pid, std::uint64_t startTicks) override;

  // Lets every held name read go on, those to come included, until `holdNameReads` is set
  // on a process again.
  void releaseNameReads();
  // Waits (at most `seconds`) until `count` name reads are held; true when they are.
  bool awaitHeldNameReads(int count, int seconds = 10);

  // Knobs for the listing: a result that replaces the count or the fill, and ids listed that
  // have no process behind them (ended between listing and reading).
  std::optional<int> countResult;
  std::optional<int> listResult;
  std::vector<std::int32_t> listedButGone;
  // Runs at every counting call (the start of a sample), outside the fake's own lock.
  std::function<void()> onCount;

  // What happened, per process id.
  int bsdQueries(std::int32_t pid) const;
  int nameReads(std::int32_t pid) const;            // slow name reads begun
  std::vector<std::int32_t> nameReadOrder() const;  // the pids of those reads, in the order begun
  int pathQueries(std::int32_t pid) const;
  int outstandingPorts() const;
  int portsReleased() const;
  int lastListBufferBytes() const;

 private:
  mutable std::mutex mutex_;
  std::list<FakeProcess> processes_;  // stable references for the tests
  std::map<std::int32_t, int> bsdQueries_, pathQueries_, nameReads_;
  std::vector<std::int32_t> nameReadOrder_;
  std::condition_variable nameReadsChanged_;
  int heldNameReads_ = 0;
  std::uint64_t releases_ = 0;
  std::map<TaskNamePort, std::int32_t> openPorts_;
  TaskNamePort nextPort_ = 100;
  int released_ = 0;
  int lastListBufferBytes_ = 0;
};

}  // namespace tessary::platform::fake
