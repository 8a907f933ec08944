/*
 * Checks the broker's debug log from the text of one line up to the file it lands in. Fixed times
 * go straight to the formatter first; then a Broker built with its second argument true logs
 * through logDebug, and the lines are read back from the "llm-broker" log by a unique text. The
 * last two tests ask whether the log exists at all before and after a call, so they do their work
 * in a child process and report through its exit code.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "tests/support/broker_fixture.h"
#include "platform/path.h"
#include "platform/system.h"

namespace corventide {
namespace {

namespace fs = std::filesystem;

// Numbers are padded to a minimum width and never cut: millisecond 5 becomes "005", while year 987
// keeps three digits and 12345 keeps five. The message passes through unescaped, line feeds and
// quotes included.
TEST(DebugLineFormat, PadsEveryFieldButTheYear) {
  struct Case {
    platform::UtcTime time;
    std::uint32_t pid;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {{2025, 1, 2, 3, 4, 5, 5}, 42, "hello", "2025-01-02T03:04:05.005Z llm-broker pid=42 DEBUG hello\n"},
      {{2025, 12, 31, 23, 59, 59, 999}, 4294967295u, "x",
       "2025-12-31T23:59:59.999Z llm-broker pid=4294967295 DEBUG x\n"},
      {{987, 10, 10, 10, 10, 10, 10}, 7, "y", "987-10-10T10:10:10.010Z llm-broker pid=7 DEBUG y\n"},
      {{12345, 6, 7, 0, 0, 0, 0}, 1, "z", "12345-06-07T00:00:00.000Z llm-broker pid=1 DEBUG z\n"},
      {{2025, 3, 4, 5, 6, 7, 89}, 3, "", "2025-03-04T05:06:07.089Z llm-broker pid=3 DEBUG \n"},
      {{2025, 3, 4, 5, 6, 7, 100}, 3, "two\nlines \"as is\" \\ \t",
       "2025-03-04T05:06:07.100Z llm-broker pid=3 DEBUG two\nlines \"as is\" \\ \t\n"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(formatDebugLine(test.time, test.pid, test.message), test.line);
  }
}

// Group 1 is the process id and group 2 the message. The dot matches no line feed or carriage
// return, so only a message of one line can match.
const std::regex kLinePattern(
    R"(^[0-9]{4,}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z llm-broker pid=([0-9]+) DEBUG (.*)$)");

TEST(DebugLog, DebugBrokerAppendsStampedLinesToTheBrokerLog) {
  Broker broker(1, true);
  const std::string message = testing::uniqueName("debug log line test");
  broker.logDebug(message);
  const std::vector<std::string> lines = testing::logLinesWith("llm-broker", message);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, kLinePattern)) << lines[0];
  EXPECT_EQ(match[1].str(), std::to_string(platform::currentProcessId()));
  EXPECT_EQ(match[2].str(), message);
  // The line ends with one line feed and no carriage return.
  const std::string log = testing::readLog("llm-broker");
  const std::size_t at = log.find(message);
  // Must stop here on a miss: npos plus the message length would wrap round to a small offset and
  // compare an unrelated byte.
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(log.substr(at + message.size(), 1), "\n");
}

TEST(DebugLog, LinesOfConcurrentCallersNeverMix) {
  Broker broker(1, true);
  const std::string tag = testing::uniqueName("concurrent");
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Each thread pads with its own letter, thread 2 with 200 times "c", so a piece of another
        // thread's line would break the run.
        broker.logDebug(tag + " thread " + std::to_string(t) + " line " + std::to_string(i) +
                        " " + std::string(200, static_cast<char>('a' + t)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> lines = testing::logLinesWith("llm-broker", tag);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // One captured letter and 199 repeats of it make the 200 written. The tag enters the pattern
  // unescaped, so it must hold no regex operators. The single digit and [a-d] fit four threads;
  // raising kThreads means widening both.
  const std::regex whole(R"(.* DEBUG )" + tag + R"( thread ([0-9]) line [0-9]+ ([a-d])\2{199}$)");
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kLinePattern)) << line;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    // Ties the padding to the thread that wrote it: digit 2 must come with "c", as both
    // differences are 2.
    EXPECT_EQ(match[1].str()[0] - '0', match[2].str()[0] - 'a');
  }
}

// These run in a process of their own (the death-test machinery re-runs this
// binary for them), where no line has been logged yet.
class DebugLogFreshProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  static fs::path logsOf(const std::string& name) {
    return platform::pathFromUtf8(platform::environmentValue("LOCALAPPDATA")) / "CORVENTIDE" / "logs" / name;
  }
};

// An expectation that failed in the child would not count in the parent, so the findings are
// folded into the exit code.
TEST_F(DebugLogFreshProcess, WithoutDebugNothingIsWrittenNorCreated) {
  EXPECT_EXIT(
      {
        Broker broker(1, false);
        broker.logDebug("never written");
        broker.logDebug("");
        const bool created = fs::exists(logsOf("llm-broker"));
        const bool open = !testing::sessionDirectoryOf("llm-broker").empty();
        std::exit(created || open ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Needs the log directory to be absent when the child starts. The empty check comes before
// fs::equivalent, which fails on a path that does not exist; it compares the directories
// themselves, not their spelling.
TEST_F(DebugLogFreshProcess, TheFirstDebugLineCreatesTheLog) {
  EXPECT_EXIT(
      {
        Broker broker(1, true);
        const bool before = fs::exists(logsOf("llm-broker"));
        broker.logDebug("first line");
        const fs::path session = testing::sessionDirectoryOf("llm-broker");
        const bool inPlace = !session.empty() && fs::equivalent(session.parent_path(), logsOf("llm-broker"));
        const bool one = testing::logLinesWith("llm-broker", "first line").size() == 1;
        std::exit(!before && inPlace && one ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corventide
