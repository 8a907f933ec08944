// Process id and system clock of the POSIX platform layer.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/system.h"

namespace corventide::platform {
namespace {

TEST(CurrentProcessId, IsThisProcess) {
  EXPECT_EQ(currentProcessId(), static_cast<std::uint32_t>(::getpid()));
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

}  // namespace
}  // namespace corventide::platform
