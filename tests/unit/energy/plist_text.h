/*
 * Joins strings from the inside out: a task's elements go into a dictionary, the dictionaries into
 * a list beside the elapsed time, and that body into a root dictionary with its header. Nothing is
 * escaped or checked, so tests can pass in broken markup on purpose.
 */
#pragma once
// Builds the property-list documents the sampler child writes, for tests and benchmarks.
#include <cstdint>
#include <string>
#include <vector>

namespace tessary::testing {

// Each field holds a whole element, not just its content, so a test can choose the type too. An
// empty pid or impact leaves its key out as well.
struct TaskText {
  std::string pid = "<integer>1</integer>";
  std::string impact = "<real>1.5</real>";
  std::string name = "<string>task</string>";  // empty: no "name" key
};

inline std::string plistDocument(const std::string& rootBody) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + rootBody +
         "</dict>\n</plist>";
}

inline std::string taskDictionary(const TaskText& task) {
  std::string text = "<dict>";
  if (!task.pid.empty()) text += "<key>pid</key>" + task.pid;
  if (!task.name.empty()) text += "<key>name</key>" + task.name;
  if (!task.impact.empty()) text += "<key>energy_impact_per_s</key>" + task.impact;
  return text + "<key>cputime_ms_per_s</key><real>3.25</real></dict>\n";
}

inline std::string sampleDocument(std::uint64_t elapsedNs, const std::vector<TaskText>& tasks) {
  std::string body = "<key>elapsed_ns</key><integer>" + std::to_string(elapsedNs) + "</integer>\n<key>tasks</key>";
  if (tasks.empty()) return plistDocument(body + "<array/>\n");
  body += "<array>\n";
  for (const TaskText& task : tasks) body += taskDictionary(task);
  return plistDocument(body + "</array>\n");
}

// A task with pid `pid`, impact `impact` and name `name`.
inline TaskText task(std::int32_t pid, double impact, const std::string& name) {
  // std::to_string writes six decimals, so an impact of 0.0000001 would become 0.000000.
  return TaskText{"<integer>" + std::to_string(pid) + "</integer>", "<real>" + std::to_string(impact) + "</real>",
                  "<string>" + name + "</string>"};
}

}  // namespace tessary::testing
