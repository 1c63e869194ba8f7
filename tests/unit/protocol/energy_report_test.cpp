/*
 * Checks how an energy report becomes JSON text and how it is read back, mostly with tables that
 * pair an input with its required outcome. Writing goes through the platform encoder. Reading has
 * two paths: fromJson keeps the processes in the report, while read hands them one by one to a
 * callback and leaves the report's own list empty. A round trip joins the writer and fromJson, so
 * a change to one that the other does not follow shows up there.
 */
#include "protocol/energy_report.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary {
namespace {

// A failed encoding gives a marker that is not JSON, so the caller's comparison reports an
// ordinary mismatch and no empty reply is dereferenced.
std::string json(const protocol::EnergyReport& report) {
  const Reply bytes = platform::JsonEncoder().encode(report);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<failed>");
}

// Leaves the five optional values between the name and the impact absent, so the written process
// has just the keys id, name and energyImpact.
protocol::ProcessReading energyOnly(std::int32_t id, std::string name, double impact) {
  return protocol::ProcessReading(id, std::move(name), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, impact);
}

TEST(EnergyReportJson, WritesOnlyPresentFields) {
  struct Case {
    protocol::EnergyReport report;
    std::string expected;
  };
  // An absent list leaves its key out, an empty one is written as [], and 0.0 seconds is a present
  // value written as 0. The memory value is 2^64 - 1, which a double would round to 2^64, so its
  // digits come out right only if it stays an integer.
  const Case cases[] = {
      {protocol::EnergyReport(std::nullopt, std::nullopt), "{}"},
      {protocol::EnergyReport(std::vector<protocol::ProcessReading>{}, 0.0), R"({"processes":[],"seconds":0})"},
      {protocol::EnergyReport(std::vector<protocol::ProcessReading>{energyOnly(412, "powermetrics", 0.75)}, 42.5),
       R"({"processes":[{"id":412,"name":"powermetrics","energyImpact":0.75}],"seconds":42.5})"},
      {protocol::EnergyReport(std::vector<protocol::ProcessReading>{protocol::ProcessReading(
                                  -1, "a/b", "exe", 1.5, 18446744073709551615ull, 2.0, 3.0, 4.0)},
                              std::nullopt),
       R"({"processes":[{"id":-1,"name":"a\/b","executableName":"exe","cpu":1.5,"memory":18446744073709551615,)"
       R"("gpuMillisecondsPerSecond":2,"diskMegabytesPerSecond":3,"energyImpact":4}]})"},
      // The report's age and the package counter follow the two keys of the format.
      {protocol::EnergyReport(std::vector<protocol::ProcessReading>{}, 12.5, 2.25, 1234.5),
       R"({"processes":[],"seconds":12.5,"ageSeconds":2.25,"packageJoules":1234.5})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json(c.report), c.expected);
}

TEST(EnergyReportJson, NonFiniteNumberFailsTheEncoding) {
  // JSON has no form for infinity. One such number inside a list element leaves the whole report
  // without a reply; the field is not just dropped.
  const protocol::EnergyReport report(
      std::vector<protocol::ProcessReading>{energyOnly(1, "x", std::numeric_limits<double>::infinity())}, 1.0);
  EXPECT_FALSE(platform::JsonEncoder().encode(report).has_value());
}

TEST(EnergyReportJson, ReadingFollowsTheFormatRules) {
  struct Case {
    const char* json;
    bool readable;
  };
  // Optional keys accept null, but id and name need a value of the right kind. The id must be an
  // integer from -2147483648 to 2147483647 and memory an unsigned 64-bit one, so -1 and 1.5 fail.
  // One bad process refuses the whole report, even after a valid first one.
  const Case cases[] = {
      {R"({})", true},
      {R"({"processes":null,"seconds":null})", true},
      {R"({"processes":[{"id":1,"name":"a"}],"seconds":2,"other":{"deep":[1,2]}})", true},
      {R"({"processes":[{"id":1,"name":"a","executableName":null,"memory":null}]})", true},
      {R"({"processes":[{"id":-2147483648,"name":"a"},{"id":2147483647,"name":"b"}]})", true},
      {R"({"processes":[{"id":1,"name":"a","memory":18446744073709551615}]})", true},
      {R"({"processes":[{"name":"a"}]})", false},                  // no id
      {R"({"processes":[{"id":1}]})", false},                      // no name
      {R"({"processes":[{"id":null,"name":"a"}]})", false},        // required null
      {R"({"processes":[{"id":3000000000,"name":"a"}]})", false},  // beyond 32 bits
      {R"({"processes":[{"id":-2147483649,"name":"a"}]})", false},
      {R"({"processes":[{"id":1.5,"name":"a"}]})", false},            // not an integer
      {R"({"processes":[{"id":"1","name":"a"}]})", false},            // another kind
      {R"({"processes":[{"id":1,"name":"a","memory":-1}]})", false},  // negative memory
      {R"({"processes":[{"id":1,"name":"a","memory":1.5}]})", false},
      {R"({"processes":[{"id":1,"name":"a","cpu":"fast"}]})", false},
      {R"({"processes":[{"id":1,"name":"a"},{"name":"b"}]})", false},  // one bad element
      {R"({"processes":[{"id":1,"name":"a"},7]})", false},
      {R"({"processes":{},"seconds":1})", false},
      {R"({"seconds":"1"})", false},
      {R"([])", false},
      {R"({"processes":[)", false},
      {"{\"processes\":[{\"id\":1,\"name\":\"\xff\"}]}", false},  // ill-formed UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protocol::EnergyReport::fromJson(c.json).has_value(), c.readable) << c.json;
  }
}

TEST(EnergyReportJson, NullAndMissingBothReadAsAbsent) {
  const std::optional<protocol::EnergyReport> nulls =
      protocol::EnergyReport::fromJson(R"({"processes":null,"seconds":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, protocol::EnergyReport(std::nullopt, std::nullopt));
  EXPECT_EQ(protocol::EnergyReport::fromJson("{}"), nulls);
  EXPECT_EQ(protocol::EnergyReport::fromJson(R"({"ageSeconds":null,"packageJoules":null})"), nulls);
  EXPECT_FALSE(protocol::EnergyReport::fromJson(R"({"packageJoules":"12"})")) << "a value of another kind";
}

TEST(EnergyReportJson, WrittenReportReadsBackUnchanged) {
  // The comparison at the end allows no tolerance, so enough digits must be written to recover
  // 10.833333333333334 and 1e-300. A memory of 0 must come back as present, the missing
  // energyImpact as absent.
  const protocol::EnergyReport report(
      std::vector<protocol::ProcessReading>{
          energyOnly(7, "b\"q\\", 10.833333333333334), energyOnly(0, "kernel", 1e-300),
          protocol::ProcessReading(-5, "\xc3\xa9t\xc3\xa9", "x", 0.1, 0, 1e300, -2.5, std::nullopt)},
      60.0, 0.5, 98765.4321);
  const std::optional<protocol::EnergyReport> back = protocol::EnergyReport::fromJson(json(report));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, report);
}

TEST(EnergyReportJson, ReadOneProcessAtATimeFindsEachElementWhateverItsTextHolds) {
  using Readings = std::vector<std::pair<std::int32_t, std::string>>;
  struct Case {
    const char* json;
    bool readable;
    Readings readings;  // given to the callback, in order
    bool list = true;   // the report has a process list
    std::optional<double> seconds = std::nullopt;
  };
  const Case cases[] = {
      // Brackets, braces, commas and escaped quotes inside strings; an array of another key.
      {R"({"other":[{"id":9,"name":"x"}],"processes":[{"id":1,"name":"a]\"},{"},{"id":2,"name":"b\\"}],"seconds":3})",
       true, Readings{{1, "a]\"},{"}, {2, "b\\"}}, true, 3.0},
      {R"({"processes":[{"id":1,"name":"a","x":[[1],[2,{"y":"]"}]],"z":{"w":[]}}]})", true, Readings{{1, "a"}}},
      {" {\n \"processes\" : [ ] ,\t\"seconds\" : 1 } ", true, Readings{}, true, 1.0},
      // Where the key stands twice the last one counts, also when written with an escape.
      {R"({"processes":[{"id":1,"name":"a"}],"proc\u0065sses":[{"id":2,"name":"b"}]})", true, Readings{{2, "b"}}},
      {R"({"processes":[{"id":1,"name":"a"}],"processes":null})", true, Readings{}, false},
      {R"({"processes":[{"id":1,"name":"a"},7]})", false, Readings{{1, "a"}}},
      {R"({"processes":{"id":1,"name":"a"}})", false, Readings{}},
      {R"({"processes":[{"id":1,"name":"a"}],"seconds":"1"})", false, Readings{}},
  };
  for (const Case& c : cases) {
    Readings seen;
    const std::optional<protocol::EnergyReport> report = protocol::EnergyReport::read(
        c.json, [&seen](protocol::ProcessReading&& reading) { seen.emplace_back(reading.id, reading.name); });
    // Compared before the result is looked at, because a refused text also has a fixed set of
    // readings delivered up to the failure.
    EXPECT_EQ(seen, c.readings) << c.json;
    ASSERT_EQ(report.has_value(), c.readable) << c.json;
    if (!report) continue;
    EXPECT_EQ(report->processes.has_value(), c.list) << c.json;
    if (report->processes) {
      EXPECT_TRUE(report->processes->empty()) << "the readings went to the callback only";
    }
    EXPECT_EQ(report->seconds, c.seconds) << c.json;
  }
}

}  // namespace
}  // namespace tessary
