#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "counters/counters.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_process_info.h"

namespace tessary {

// A counters object over a fake process table and a hand-moved clock.
class CountersTest : public testing::Test {
 protected:
  platform::fake::FakeProcess& process(std::int32_t pid, std::uint32_t uid, std::string_view name = "proc") {
    auto& p = fake.add(pid).comm(name).userID(uid);
    p.usage.ri_proc_start_abstime = 1000 + static_cast<std::uint64_t>(pid);
    return p;
  }

  static std::vector<std::int32_t> ids(const protocol::CounterSnapshot& snapshot) {
    std::vector<std::int32_t> result;
    for (const protocol::ProcessCounters& p : snapshot.processes) result.push_back(p.id);
    return result;
  }

  static const protocol::ProcessCounters* find(const protocol::CounterSnapshot& snapshot, std::int32_t pid) {
    const auto found = std::find_if(snapshot.processes.begin(), snapshot.processes.end(),
                                    [pid](const protocol::ProcessCounters& p) { return p.id == pid; });
    return found == snapshot.processes.end() ? nullptr : &*found;
  }

  platform::fake::FakeClock clock;
  platform::fake::FakeProcessInfo fake;
  platform::Uptime uptime{clock};
  counters::Counters counters{fake, uptime};
};

}  // namespace tessary
