// Process-wide facts on every platform: the environment, the clocks, the
// program's own path and temporary directories.
#include "platform/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/path.h"

namespace corventide::platform {
namespace {

namespace fs = std::filesystem;

// Shared by the environment tests, each of which removes it again at its end.
constexpr const char* kVariable = "CORVENTIDE_SYSTEM_TEST_VARIABLE";

TEST(EnvironmentValue, GivesTheValueOrEmptyWhenMissingOrEmpty) {
  const std::string path = "C:\\Users\\someone\\AppData\\Local";
  const std::string empty;
  ASSERT_TRUE(setEnvironmentValue(kVariable, &path));
  EXPECT_EQ(environmentValue(kVariable), path);
  // A pointer to an empty string sets the variable to nothing, while null removes it;
  // environmentValue cannot tell the two apart.
  ASSERT_TRUE(setEnvironmentValue(kVariable, &empty));
  EXPECT_EQ(environmentValue(kVariable), "");
  ASSERT_TRUE(setEnvironmentValue(kVariable, nullptr));
  EXPECT_EQ(environmentValue(kVariable), "");
  EXPECT_TRUE(setEnvironmentValue(kVariable, nullptr)) << "removing a missing variable";
}

TEST(EnvironmentValue, KeepsTextBeyondAsciiAndLongValues) {
  // The last character of the first value lies outside the Basic Multilingual Plane, so UTF-16
  // needs a surrogate pair for it. The 5000 characters would show up a fixed, short buffer.
  for (const std::string& value : {std::string("Zoë 日本 \xF0\x9F\x98\x80"), std::string(5000, 'v')}) {
    SCOPED_TRACE(value.size());
    ASSERT_TRUE(setEnvironmentValue(kVariable, &value));
    EXPECT_EQ(environmentValue(kVariable), value);
  }
  setEnvironmentValue(kVariable, nullptr);
}

TEST(SteadyNowNanoseconds, NeverGoesBackAndCoversASleep) {
  const std::int64_t start = steadyNowNanoseconds();
  std::int64_t previous = start;
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t now = steadyNowNanoseconds();
    // Equal readings are allowed, since two calls may fall within the same tick of the clock.
    ASSERT_GE(now, previous);
    previous = now;
  }
  sleepMilliseconds(20);
  // 20 ms are 20,000,000 ns. Only a lower bound is checked, as a sleep may last longer than asked.
  EXPECT_GE(steadyNowNanoseconds() - start, 20'000'000);
  sleepMilliseconds(0);
  sleepMilliseconds(-5);  // returns at once rather than failing
}

TEST(SystemTime100ns, CountsFrom1970AsTheStandardClockDoes) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // Present-day counts exceed 2^53, so the conversion to double below may be off by a tick or so,
  // which is nothing against a margin of ten million ticks.
  const std::int64_t standard =
      std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The two may read clocks of different resolution: a second's margin.
  EXPECT_NEAR(static_cast<double>(systemTime100ns()), static_cast<double>(standard), 1e7);
}

// The instant that `time` names, in milliseconds since 1970.
std::int64_t millisecondsOf(const UtcTime& time) {
  using namespace std::chrono;
  // Puts the separate fields back together, the reverse of currentUtcTime: 1970-01-02 00:00:01.005
  // gives 86,400,000 + 1,005 = 86,401,005.
  const sys_days day = year(time.year) / month(static_cast<unsigned>(time.month)) /
                       static_cast<unsigned>(time.day);
  const auto instant = day + hours(time.hour) + minutes(time.minute) + seconds(time.second) +
                       milliseconds(time.millisecond);
  return duration_cast<milliseconds>(instant.time_since_epoch()).count();
}

TEST(CurrentUtcTime, BreaksDownTheSystemTimeInUtc) {
  // The local time zone must not matter.
  const std::string zone = "Pacific/Kiritimati";
  // This zone is 14 hours ahead of UTC, so fields taken from local time would land far outside the
  // window measured around the call.
  setEnvironmentValue("TZ", &zone);
  // 10,000 ticks of 100 ns make a millisecond. The division drops the fraction just as the fields
  // do, so the bounds need no margin.
  const std::int64_t before = systemTime100ns() / 10'000;
  const UtcTime time = currentUtcTime();
  const std::int64_t after = systemTime100ns() / 10'000;
  setEnvironmentValue("TZ", nullptr);

  EXPECT_TRUE(time.month >= 1 && time.month <= 12) << time.month;
  EXPECT_TRUE(time.day >= 1 && time.day <= 31) << time.day;
  EXPECT_TRUE(time.hour >= 0 && time.hour <= 23) << time.hour;
  EXPECT_TRUE(time.minute >= 0 && time.minute <= 59) << time.minute;
  // 60 leaves room for a leap second.
  EXPECT_TRUE(time.second >= 0 && time.second <= 60) << time.second;
  EXPECT_TRUE(time.millisecond >= 0 && time.millisecond <= 999) << time.millisecond;
  // The range checks alone would pass a swapped day and month; comparing the whole instant catches
  // that.
  const std::int64_t instant = millisecondsOf(time);
  EXPECT_GE(instant, before);
  EXPECT_LE(instant, after);
}

TEST(ExecutablePath, IsThisTestProgram) {
  const fs::path path = executablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(path.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(path));
  // Tied to the name of the test executable, so renaming that breaks this check; stem() leaves out
  // an extension such as .exe.
  EXPECT_EQ(pathToUtf8(path.stem()), "platform_tests");
}

TEST(MakeTemporaryDirectory, GivesANewEmptyDirectoryEachTime) {
  // Both calls use the same prefix, so only the generated part can keep the names apart. The ü
  // takes the prefix through the text conversion.
  const fs::path first = makeTemporaryDirectory("system-test-ü-");
  const fs::path second = makeTemporaryDirectory("system-test-ü-");
  // Stops here on failure, because fs::is_empty below throws for a path that does not exist.
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  for (const fs::path& made : {first, second}) {
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(fs::is_empty(made));
    // With a start position of 0, rfind can match only at the beginning, so this tests for the
    // prefix.
    EXPECT_EQ(pathToUtf8(made.filename()).rfind("system-test-ü-", 0), 0u) << pathToUtf8(made);
    // The temporary directory may be named with a separator at its end.
    fs::path temporary = fs::temp_directory_path();
    // For example, "/tmp/" has no file name, and its parent path is "/tmp".
    if (!temporary.has_filename()) temporary = temporary.parent_path();
    // Compares the directories themselves rather than their spelling, so a symbolic link or a
    // short name on the way does no harm.
    EXPECT_TRUE(fs::equivalent(made.parent_path(), temporary)) << pathToUtf8(made);
    fs::remove(made);
  }
}

}  // namespace
}  // namespace corventide::platform
