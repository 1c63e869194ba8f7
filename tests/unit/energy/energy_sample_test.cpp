/*
 * Feeds property-list text to energy::parseEnergySample and checks the elapsed time, task readings
 * and package energy that come back. The text comes from the helpers of plist_text.h or is written
 * out, so a case can put a wrong element or a repeated key where a number belongs. Three outcomes
 * are kept apart: a task is dropped while the sample stands, a single value falls back or is left
 * out, or the whole document is refused and no sample comes back. The tests share no state. Where
 * readings are indexed, the optional and the number of readings are asserted first, since the
 * indexing relies on both.
 */
#include "energy/energy_sample.h"

#include <gtest/gtest.h>

#include "plist_text.h"

namespace tessary {
namespace {

using testing::plistDocument;
using testing::sampleDocument;
using testing::TaskText;

// The elapsed time is larger than 32 bits can hold: cut to 32 bits, 5'000'000'000 would come back
// as 705'032'704.
TEST(EnergySample, ReadsElapsedAndTasksInOrder) {
  const std::optional<energy::EnergySample> sample = energy::parseEnergySample(
      sampleDocument(5'000'000'000, {testing::task(7, 10, "seven"), testing::task(8, 4, "eight")}));
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->elapsed, 5'000'000'000u);
  ASSERT_EQ(sample->readings.size(), 2u);
  EXPECT_EQ(sample->readings[0].id, 7);
  EXPECT_EQ(sample->readings[0].name, "seven");
  EXPECT_EQ(sample->readings[0].energyImpact, 10.0);
  EXPECT_EQ(sample->readings[1].id, 8);
  EXPECT_EQ(sample->readings[1].name, "eight");
}

// A task is kept when its pid is a number from 0 to 2147483647 and its impact is finite and above
// 0. The name alone never drops a task: if it is absent or no string, the reading is named after
// the pid, as in "PID 42".
TEST(EnergySample, AppliesTheTaskRules) {
  // When kept is false, id, name and impact are only fillers and are not compared.
  struct Case {
    TaskText task;
    bool kept;
    std::int32_t id;
    std::string name;
    double impact;
  };
  // A real pid is cut, so 42.9 gives 42. Yet -0.5 is dropped, although cutting it would give the
  // valid pid 0, so the sign has to be judged before the cut. 2147483647 is the last pid kept and
  // 2147483648 the first one dropped. Zero, negative, nan and inf impacts cost only their own
  // task.
  const Case cases[] = {
      {{"<integer>42</integer>", "<real>0.5</real>", "<string>n</string>"}, true, 42, "n", 0.5},
      {{"<integer>0</integer>", "<real>0.5</real>", "<string>kernel</string>"}, true, 0, "kernel", 0.5},
      {{"<integer>42</integer>", "<integer>3</integer>", ""}, true, 42, "PID 42", 3.0},  // no name
      {{"<integer>42</integer>", "<real>1</real>", "<integer>9</integer>"}, true, 42, "PID 42", 1.0},
      {{"<real>42.9</real>", "<real>1</real>", "<string>n</string>"}, true, 42, "n", 1.0},
      {{"<integer>2147483647</integer>", "<real>1</real>", "<string>n</string>"}, true, 2147483647, "n", 1.0},
      {{"<integer>-1</integer>", "<real>1</real>", "<string>n</string>"}, false, 0, "", 0},
      {{"<real>-0.5</real>", "<real>1</real>", "<string>n</string>"}, false, 0, "", 0},
      {{"<integer>2147483648</integer>", "<real>1</real>", "<string>n</string>"}, false, 0, "", 0},
      {{"", "<real>1</real>", "<string>n</string>"}, false, 0, "", 0},
      {{"<string>42</string>", "<real>1</real>", "<string>n</string>"}, false, 0, "", 0},
      {{"<integer>42</integer>", "<real>0</real>", "<string>n</string>"}, false, 0, "", 0},
      {{"<integer>42</integer>", "<real>-3</real>", "<string>n</string>"}, false, 0, "", 0},
      {{"<integer>42</integer>", "<real>nan</real>", "<string>n</string>"}, false, 0, "", 0},
      {{"<integer>42</integer>", "<real>inf</real>", "<string>n</string>"}, false, 0, "", 0},
      {{"<integer>42</integer>", "", "<string>n</string>"}, false, 0, "", 0},
      {{"<integer>42</integer>", "<true/>", "<string>n</string>"}, false, 0, "", 0},
  };
  for (const Case& c : cases) {
    // The second task is valid in each case. It shows that a dropped neighbour takes nothing else
    // with it: two readings if the case is kept, one if not. A kept case stands first, so it is
    // found at index 0.
    const std::optional<energy::EnergySample> sample =
        energy::parseEnergySample(sampleDocument(1, {c.task, testing::task(1, 1, "x")}));
    ASSERT_TRUE(sample) << c.task.pid << c.task.impact << c.task.name;
    ASSERT_EQ(sample->readings.size(), c.kept ? 2u : 1u) << c.task.pid << c.task.impact << c.task.name;
    // For a dropped case index 0 holds the companion task "x", so the comparisons below would look
    // at the wrong reading.
    if (!c.kept) continue;
    EXPECT_EQ(sample->readings[0].id, c.id);
    EXPECT_EQ(sample->readings[0].name, c.name);
    EXPECT_EQ(sample->readings[0].energyImpact, c.impact);
  }
}

// With no tasks sampleDocument writes a self-closed array, which counts as a task list that is
// present but empty. An elapsed time of 0 is accepted too.
TEST(EnergySample, EmptyTaskListIsAValidSample) {
  const std::optional<energy::EnergySample> sample = energy::parseEnergySample(sampleDocument(0, {}));
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->elapsed, 0u);
  EXPECT_TRUE(sample->readings.empty());
}

// The package energy beside the sample: a finite number not below 0, or nothing; a figure the
// reader cannot take never spoils the sample itself.
TEST(EnergySample, ReadsThePackageEnergyBesideTheSample) {
  struct Case {
    std::string value;  // empty: no key
    std::optional<double> joules;
  };
  // Zero is a figure and must come back as 0.0, not as nothing. An integer element serves as well
  // as a real one, but a string holding a digit does not. The text 1e400 costs only this figure
  // here, while as a task's impact it refuses the whole document.
  const Case cases[] = {
      {"<real>12.5</real>", 12.5},
      {"<integer>3</integer>", 3.0},
      {"<real>0</real>", 0.0},
      {"", std::nullopt},
      {"<real>-1</real>", std::nullopt},
      {"<string>3</string>", std::nullopt},
      {"<real>1e400</real>", std::nullopt},
      {"<dict/>", std::nullopt},
  };
  for (const Case& c : cases) {
    // The key is left out together with its value, because a key without a value would make the
    // document ill-formed and the case would fail for that reason instead.
    const std::string key = c.value.empty() ? "" : "<key>package_joules</key>" + c.value;
    // The figure stands ahead of the two required keys, so one that cannot be taken must not stop
    // the reading of what follows.
    const std::optional<energy::EnergySample> sample = energy::parseEnergySample(
        plistDocument(key + "<key>elapsed_ns</key><integer>1</integer><key>tasks</key><array/>"));
    ASSERT_TRUE(sample) << c.value;
    EXPECT_EQ(sample->packageJoules, c.joules) << c.value;
  }
}

// These faults cost the whole sample, unlike a pid or impact of the wrong type, which costs one
// task. They are a missing or wrongly typed elapsed time or task list, a negative elapsed time, a
// list element that is no dictionary, ill-formed text, and number text that cannot be read.
TEST(EnergySample, RefusesDocumentsWithoutElapsedOrTaskList) {
  // One wrong list element is enough: the valid task with pid 5 does not save the list that also
  // holds a data element. The last case passes extra markup through the pid text, so that its
  // dictionary has pid twice, first 1x and then 1. The later, good value does not make up for the
  // unreadable one, although a later value otherwise replaces an earlier one.
  const std::string refused[] = {
      "garbage</plist>",
      "<plist><array/></plist>",
      plistDocument("<key>tasks</key><array/>"),
      plistDocument("<key>elapsed_ns</key><integer>1</integer>"),
      plistDocument("<key>elapsed_ns</key><string>1</string><key>tasks</key><array/>"),
      plistDocument("<key>elapsed_ns</key><integer>-1</integer><key>tasks</key><array/>"),
      plistDocument("<key>elapsed_ns</key><integer>1</integer><key>tasks</key><dict/>"),
      plistDocument(
          "<key>elapsed_ns</key><integer>1</integer><key>tasks</key><array><dict/><integer>1</integer></array>"),
      plistDocument("<key>elapsed_ns</key><integer>1</integer><key>tasks</key><array><array/><dict/></array>"),
      plistDocument("<key>elapsed_ns</key><dict/><key>tasks</key><array/>"),
      plistDocument("<key>elapsed_ns</key><array><integer>1</integer></array><key>tasks</key><array/>"),
      "<plist><array><dict><key>elapsed_ns</key><integer>1</integer><key>tasks</key><array/></dict></array></plist>",
      plistDocument("<key>elapsed_ns</key><integer>1</integer><key>tasks</key><array>" +
                    testing::taskDictionary(testing::task(5, 1, "five")) + "<data>AA==</data></array>"),
      // The last of a repeated key wins, and here it is no number or no array.
      plistDocument(
          "<key>elapsed_ns</key><integer>1</integer><key>tasks</key><array/><key>elapsed_ns</key><date>1</date>"),
      plistDocument("<key>elapsed_ns</key><integer>1</integer><key>tasks</key><array/><key>tasks</key><string/>"),
      // Well-formed tasks, but the document is not: nothing of it is used.
      plistDocument("<key>elapsed_ns</key><integer>1</integer><key>tasks</key><array>" +
                    testing::taskDictionary(testing::task(5, 1, "five")) + "</array><key>other</key><date>1</dat>"),
      plistDocument("<key>elapsed_ns</key><integer>1</integer><key>tasks</key><array>" +
                    testing::taskDictionary(testing::task(5, 1, "five")) + "</array><key>other</key><uid>1</uid>"),
      // A number the sample reads must be one in the form it takes, wherever it stands.
      plistDocument("<key>elapsed_ns</key><integer>0x10</integer><key>tasks</key><array/>"),
      sampleDocument(1, {{"<integer>0x10</integer>", "<real>1</real>", ""}}),
      sampleDocument(1, {{"<integer>1</integer>", "<real>1e400</real>", ""}}),
      sampleDocument(1, {{"<integer>1x</integer><key>pid</key><integer>1</integer>", "<integer>2</integer>", ""}}),
  };
  for (const std::string& document : refused) EXPECT_FALSE(energy::parseEnergySample(document).has_value()) << document;
}

// The reader takes the sample as the document is checked; where a value sits, and what other
// keys hold, must not change what it reads.
TEST(EnergySample, ReadsOnlyTheKeysItUsesWhereverTheyStand) {
  const std::string task = testing::taskDictionary(testing::task(9, 2, "nine"));
  // A decoy under a key the sample does not use, holding the same key names one level deeper. In
  // the last document below it stands after the real keys, so a reader that matched names at any
  // depth would report 7 instead of 50.
  const std::string other = "<key>other</key><dict><key>pid</key><integer>1</integer><key>tasks</key><array>" + task +
                            "</array><key>elapsed_ns</key><integer>7</integer></dict>";
  // The first document puts the tasks before the elapsed time, and the other two put the decoy
  // before and after the real keys.
  const std::string documents[] = {
      plistDocument("<key>tasks</key><array>" + task + "</array><key>elapsed_ns</key><integer>50</integer>"),
      plistDocument(other + "<key>elapsed_ns</key><integer>50</integer><key>tasks</key><array>" + task + "</array>"),
      plistDocument("<key>elapsed_ns</key><integer>50</integer><key>tasks</key><array>" + task + "</array>" + other),
  };
  for (const std::string& document : documents) {
    const std::optional<energy::EnergySample> sample = energy::parseEnergySample(document);
    ASSERT_TRUE(sample) << document;
    EXPECT_EQ(sample->elapsed, 50u) << document;
    ASSERT_EQ(sample->readings.size(), 1u) << document;
    EXPECT_EQ(sample->readings[0].id, 9);
    EXPECT_EQ(sample->readings[0].name, "nine");
  }
}

// What a real sampler writes around the keys the sample reads: dates, data, reals, booleans,
// arrays and nested dictionaries at both levels, numbers in forms the sample does not take,
// repeated keys. None of it may spoil the document.
TEST(EnergySample, IgnoresEveryOtherValueAndTakesTheLastOfARepeatedKey) {
  // Placed at both ends of the root and at the start of a task. Texts such as 0x1f would refuse
  // the document under elapsed_ns or pid, so they also show that number text is judged only for
  // keys that are read.
  const std::string otherValues =
      "<key>timestamp</key><date>2026-12-19T07:43:54Z</date><key>blob</key><data>AAECAw==</data>"
      "<key>flags</key><integer>0x1f</integer><key>huge</key><real>1e999</real><key>empty</key><integer/>"
      "<key>on</key><true/><key>list</key><array><date>2026-12-19T07:43:54Z</date><dict><key>x</key><false/></dict></"
      "array>"
      "<key>nested</key><dict><key>pid</key><integer>0x2</integer><key>tasks</key><data>AA==</data></dict>"
      "<key>flags</key><integer>-0x1</integer>";
  // Each key that is read stands here twice, and the later value must win each time: pid 9 over 5,
  // "nine" over "old", 2.5 over 1.
  const std::string task = "<dict>" + otherValues +
                           "<key>pid</key><integer>5</integer><key>name</key><string>old</string>"
                           "<key>energy_impact_per_s</key><real>1</real>"
                           "<key>pid</key><integer>9</integer><key>name</key><string>nine</string>"
                           "<key>energy_impact_per_s</key><real>2.5</real></dict>";
  // The second task list replaces the first as a whole and is not added to it, so pid 3 is gone.
  // In the last task a date follows pid 6; falling back to the 6 would give a third reading.
  const std::string document = plistDocument(
      otherValues + "<key>elapsed_ns</key><integer>7</integer><key>tasks</key><array>" +
      testing::taskDictionary(testing::task(3, 1, "replaced")) + "</array><key>elapsed_ns</key><integer>50</integer>" +
      "<key>tasks</key><array>" + task + testing::taskDictionary(testing::task(4, 4, "four")) +
      "<dict><key>pid</key><integer>6</integer><key>energy_impact_per_s</key><real>1</real>"
      "<key>pid</key><date>2026-12-19T07:43:54Z</date></dict></array>" +
      otherValues);
  const std::optional<energy::EnergySample> sample = energy::parseEnergySample(document);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->elapsed, 50u);
  ASSERT_EQ(sample->readings.size(), 2u) << "the earlier tasks are replaced; a pid replaced by a date leaves none";
  // Pid 9 with impact 2.5 comes before pid 4 with impact 4, which is document order and neither
  // rising by pid nor falling by impact.
  EXPECT_EQ(sample->readings[0].id, 9);
  EXPECT_EQ(sample->readings[0].name, "nine");
  EXPECT_EQ(sample->readings[0].energyImpact, 2.5);
  EXPECT_EQ(sample->readings[1].id, 4);
}

// A container counts as a value of the wrong type, and nothing is picked out of it: the pid 4
// inside a dictionary or an array must not become the task's pid.
TEST(EnergySample, ContainersWhereTaskValuesBelong) {
  struct Case {
    TaskText task;
    bool kept;
    std::string name;
  };
  // A container costs the task when it stands for the pid or the impact, but only the name when it
  // stands for the name. Two spaces are an ordinary string and are kept untrimmed, with no
  // fallback to "PID 4".
  const Case cases[] = {
      {{"<dict><key>pid</key><integer>4</integer></dict>", "<real>1</real>", "<string>n</string>"}, false, ""},
      {{"<array><integer>4</integer></array>", "<real>1</real>", "<string>n</string>"}, false, ""},
      {{"<integer>4</integer>", "<array><real>1</real></array>", "<string>n</string>"}, false, ""},
      {{"<integer>4</integer>", "<real>1</real>", "<array><string>n</string></array>"}, true, "PID 4"},
      {{"<integer>4</integer>", "<real>1</real>", "<dict><key>name</key><string>n</string></dict>"}, true, "PID 4"},
      {{"<integer>4</integer>", "<real>1</real>", "<string>  </string>"}, true, "  "},
  };
  for (const Case& c : cases) {
    // The case is the only task here, so a dropped one leaves a valid sample with no readings.
    const std::optional<energy::EnergySample> sample = energy::parseEnergySample(sampleDocument(1, {c.task}));
    ASSERT_TRUE(sample) << c.task.pid << c.task.impact << c.task.name;
    ASSERT_EQ(sample->readings.size(), c.kept ? 1u : 0u) << c.task.pid << c.task.impact << c.task.name;
    if (c.kept) {
      EXPECT_EQ(sample->readings[0].name, c.name);
    }
  }
}

// The elapsed time may be a real element, and its fraction is dropped: 1500.75 gives 1500, where
// rounding would give 1501.
TEST(EnergySample, RealElapsedIsCutToWholeNanoseconds) {
  const std::optional<energy::EnergySample> sample =
      energy::parseEnergySample(plistDocument("<key>elapsed_ns</key><real>1500.75</real><key>tasks</key><array/>"));
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->elapsed, 1500u);
}

}  // namespace
}  // namespace tessary
