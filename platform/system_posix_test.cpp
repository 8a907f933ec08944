// Environment, process id and clocks of the POSIX platform layer.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/system.h"

namespace corventide::platform {
namespace {

constexpr const char* kVariable = "CORVENTIDE_SYSTEM_TEST_VARIABLE";

TEST(EnvironmentValue, GivesTheValueOrEmptyWhenMissingOrEmpty) {
  ::setenv(kVariable, "C:\\Users\\someone\\AppData\\Local", 1);
  EXPECT_EQ(environmentValue(kVariable), "C:\\Users\\someone\\AppData\\Local");
  ::setenv(kVariable, "", 1);
  EXPECT_EQ(environmentValue(kVariable), "");
  ::unsetenv(kVariable);
  EXPECT_EQ(environmentValue(kVariable), "");
}

TEST(CurrentProcessId, IsThisProcess) {
  EXPECT_EQ(currentProcessId(), static_cast<std::uint32_t>(::getpid()));
}

TEST(SteadyNowNanoseconds, NeverGoesBackAndCoversASleep) {
  const std::int64_t start = steadyNowNanoseconds();
  std::int64_t previous = start;
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t now = steadyNowNanoseconds();
    ASSERT_GE(now, previous);
    previous = now;
  }
  sleepMilliseconds(20);
  EXPECT_GE(steadyNowNanoseconds() - start, 20'000'000);
  sleepMilliseconds(0);
  sleepMilliseconds(-5);  // returns at once rather than failing
}

TEST(SystemTime100ns, AgreesWithTheCLibraryClock) {
  struct timespec before;
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &before), 0);
  const std::int64_t now = systemTime100ns();
  struct timespec after;
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &after), 0);
  EXPECT_GE(now, std::int64_t{before.tv_sec} * 10'000'000 + before.tv_nsec / 100);
  EXPECT_LE(now, std::int64_t{after.tv_sec} * 10'000'000 + after.tv_nsec / 100);
}

// The instant that `time` names, in milliseconds since 1970.
std::int64_t millisecondsOf(const UtcTime& time) {
  struct tm broken {};
  broken.tm_year = time.year - 1900;
  broken.tm_mon = time.month - 1;
  broken.tm_mday = time.day;
  broken.tm_hour = time.hour;
  broken.tm_min = time.minute;
  broken.tm_sec = time.second;
  return std::int64_t{::timegm(&broken)} * 1000 + time.millisecond;
}

TEST(CurrentUtcTime, BreaksDownTheSystemTimeInUtc) {
  // TZ must not matter: the broken-down time is UTC.
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  const std::int64_t before = systemTime100ns() / 10'000;
  const UtcTime time = currentUtcTime();
  const std::int64_t after = systemTime100ns() / 10'000;
  ::unsetenv("TZ");
  ::tzset();

  EXPECT_TRUE(time.month >= 1 && time.month <= 12) << time.month;
  EXPECT_TRUE(time.day >= 1 && time.day <= 31) << time.day;
  EXPECT_TRUE(time.hour >= 0 && time.hour <= 23) << time.hour;
  EXPECT_TRUE(time.minute >= 0 && time.minute <= 59) << time.minute;
  EXPECT_TRUE(time.second >= 0 && time.second <= 60) << time.second;
  EXPECT_TRUE(time.millisecond >= 0 && time.millisecond <= 999) << time.millisecond;
  const std::int64_t instant = millisecondsOf(time);
  EXPECT_GE(instant, before);
  EXPECT_LE(instant, after);
}

}  // namespace
}  // namespace corventide::platform
