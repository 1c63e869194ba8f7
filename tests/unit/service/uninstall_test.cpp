#include "service/uninstall.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_file_system.h"
#include "platform/fake/fake_process_launcher.h"
#include "platform/fake/manual_dispatch.h"
#include "platform/fake/recording_log.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using platform::QualityOfService;
using platform::fake::FakeFileSystem;
using platform::fake::FakeProcessExit;
using platform::fake::FakeProcessLauncher;
using platform::fake::ManualDispatch;
using platform::fake::ManualQueue;
using platform::fake::RecordingLog;

const std::string plist(protocol::HelperService::daemonPlist);
const std::string executable(protocol::HelperService::executable);
const std::string target = "system/K3XV8R1TQ9.tessary.helper";

class SelfUninstallerTest : public ::testing::Test {
 protected:
  FakeFileSystem files;
  FakeProcessLauncher launcher;
  FakeProcessExit processExit;
  ManualDispatch dispatch;
  RecordingLog log;
  service::SelfUninstaller uninstaller{files, launcher, processExit, dispatch, log};

  ManualQueue& unloadQueue() { return dispatch.globalQueue(QualityOfService::standard); }

  // Calls uninstall and returns its reply, checking that it came exactly once and before
  // the call returned.
  bool uninstall() {
    std::vector<bool> replies;
    uninstaller.uninstall([&](bool ok) { replies.push_back(ok); });
    EXPECT_EQ(replies.size(), 1u);
    return !replies.empty() && replies.front();
  }
};

struct RemovalCase {
  const char* name;
  bool plistPresent;
  const char* plistFailure;  // null: removable
  bool executablePresent;
  const char* executableFailure;
  bool reply;
  std::vector<std::string> logLines;
};

TEST_F(SelfUninstallerTest, RepliesWhetherNeitherFileIsLeftAndSchedulesTheUnloadOnlyOnTrue) {
  const std::vector<RemovalCase> cases = {
      {"both removed", true, nullptr, true, nullptr, true, {}},
      {"neither exists", false, nullptr, false, nullptr, true, {}},
      {"only the executable exists", false, nullptr, true, nullptr, true, {}},
      {"the property list stays",
       true,
       "Operation not permitted",
       true,
       nullptr,
       false,
       {"Cannot remove " + plist + ": Operation not permitted"}},
      {"both stay",
       true,
       "Operation not permitted",
       true,
       "Device or resource busy",
       false,
       {"Cannot remove " + plist + ": Operation not permitted",
        "Cannot remove " + executable + ": Device or resource busy"}},
      {"absent property list, the executable stays",
       false,
       nullptr,
       true,
       "Read-only file system",
       false,
       {"Cannot remove " + executable + ": Read-only file system"}},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem caseFiles;
    ManualDispatch caseDispatch;
    RecordingLog caseLog;
    service::SelfUninstaller caseUninstaller{caseFiles, launcher, processExit, caseDispatch, caseLog};
    if (c.plistPresent) caseFiles.add(plist);
    if (c.executablePresent) caseFiles.add(executable);
    if (c.plistFailure) caseFiles.failRemoval(plist, c.plistFailure);
    if (c.executableFailure) caseFiles.failRemoval(executable, c.executableFailure);

    std::optional<bool> reply;
    caseUninstaller.uninstall([&](bool ok) { reply = ok; });

    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, c.reply);
    EXPECT_EQ(caseLog.lines(), c.logLines);
    // A file that could be removed is gone whatever happened to the other one.
    EXPECT_EQ(caseFiles.exists(plist).value(), c.plistFailure != nullptr);
    EXPECT_EQ(caseFiles.exists(executable).value(), c.executableFailure != nullptr);
    // Absent files are skipped, not removed; present ones are tried in order.
    std::vector<std::string> tried;
    if (c.plistPresent) tried.push_back(plist);
    if (c.executablePresent) tried.push_back(executable);
    EXPECT_EQ(caseFiles.removals(), tried);
    EXPECT_EQ(caseDispatch.globalQueue(QualityOfService::standard).pendingDelayed(), c.reply ? 1u : 0u);
  }
}

// Only "no such file" and "not a directory" mean absent. A path that cannot be looked at
// (EACCES, EIO) may still hold the file, so it fails like a removal: its line, a reply of
// false, no unload; the other path is still handled.
TEST_F(SelfUninstallerTest, APathThatCannotBeLookedAtIsAFailureAndNothingIsUnloaded) {
  struct Case {
    std::string unreadable;
    std::string other;
    std::string error;
  };
  const Case cases[] = {
      {plist, executable, "Permission denied"},
      {executable, plist, "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unreadable + ": " + c.error);
    FakeFileSystem caseFiles;
    ManualDispatch caseDispatch;
    RecordingLog caseLog;
    FakeProcessLauncher caseLauncher;
    service::SelfUninstaller caseUninstaller{caseFiles, caseLauncher, processExit, caseDispatch, caseLog};
    caseFiles.add(c.other);
    caseFiles.failLookup(c.unreadable, c.error);

    std::optional<bool> reply;
    caseUninstaller.uninstall([&](bool ok) { reply = ok; });
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(*reply);
    EXPECT_EQ(caseLog.lines(), std::vector<std::string>{"Cannot remove " + c.unreadable + ": " + c.error});
    EXPECT_EQ(caseFiles.removals(), std::vector<std::string>{c.other}) << "the other file is still removed";
    EXPECT_EQ(caseDispatch.globalQueue(QualityOfService::standard).pendingDelayed(), 0u);
    caseDispatch.globalQueue(QualityOfService::standard).advance(10s);
    EXPECT_TRUE(caseLauncher.launches().empty());
  }
}

TEST_F(SelfUninstallerTest, TheUnloadLaunchesLaunchctlOneSecondAfterTheReplyWithExactlyTwoArguments) {
  files.add(plist);
  files.add(executable);
  std::size_t launchesAtReply = 99;
  uninstaller.uninstall([&](bool ok) {
    EXPECT_TRUE(ok);
    launchesAtReply = launcher.launches().size();
  });
  EXPECT_EQ(launchesAtReply, 0u);
  EXPECT_EQ(unloadQueue().runReady(), 0u);
  EXPECT_EQ(unloadQueue().advance(999'999'999ns), 0u);
  EXPECT_TRUE(launcher.launches().empty());
  EXPECT_EQ(unloadQueue().advance(1ns), 1u);

  const auto launches = launcher.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].executable, "/bin/launchctl");
  EXPECT_EQ(launches[0].arguments, (std::vector<std::string>{"bootout", target}));
  // A launched launchctl is left to itself: the daemon goes on and does not end itself.
  EXPECT_TRUE(processExit.statuses().empty());
  EXPECT_TRUE(log.lines().empty());
  // The unload runs once, on the default global queue only.
  EXPECT_EQ(unloadQueue().advance(10s), 0u);
  EXPECT_EQ(dispatch.globalQueue(QualityOfService::utility).pendingDelayed(), 0u);
}

TEST_F(SelfUninstallerTest, AFailedLaunchLogsItsDescriptionThenEndsTheProcessWithStatusOne) {
  launcher.failure = Failure{"No such file or directory"};
  std::vector<std::string> linesAtExit;
  processExit.onExit = [&] { linesAtExit = log.lines(); };
  EXPECT_TRUE(uninstall());
  unloadQueue().advance(1s);
  EXPECT_EQ(launcher.launches().size(), 1u);
  EXPECT_EQ(processExit.statuses(), std::vector<int>{1});
  EXPECT_EQ(linesAtExit, std::vector<std::string>{"Cannot unload the helper: No such file or directory"});
}

TEST_F(SelfUninstallerTest, ASecondCallAfterAPartialOneRemovesWhatIsLeftAndUnloads) {
  files.add(plist);
  files.add(executable);
  files.failRemoval(plist, "Operation not permitted");
  EXPECT_FALSE(uninstall());
  EXPECT_FALSE(files.exists(executable).value());
  unloadQueue().advance(5s);
  EXPECT_TRUE(launcher.launches().empty());

  files.allowRemoval(plist);
  EXPECT_TRUE(uninstall());
  EXPECT_FALSE(files.exists(plist).value());
  // The executable, already gone, was not tried again.
  EXPECT_EQ(files.removals(), (std::vector<std::string>{plist, executable, plist}));
  EXPECT_EQ(log.lines().size(), 1u);
  unloadQueue().advance(1s);
  EXPECT_EQ(launcher.launches().size(), 1u);
}

TEST_F(SelfUninstallerTest, TwoCallsInShortSuccessionEachScheduleAnUnload) {
  files.add(plist);
  EXPECT_TRUE(uninstall());
  unloadQueue().advance(500ms);
  EXPECT_TRUE(uninstall());
  unloadQueue().advance(500ms);
  EXPECT_EQ(launcher.launches().size(), 1u);
  unloadQueue().advance(500ms);
  EXPECT_EQ(launcher.launches().size(), 2u);
}

}  // namespace
}  // namespace tessary
