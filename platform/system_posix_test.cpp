// Process id, system clock and broken-pipe signal of the POSIX platform
// layer.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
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

// Sets SIGPIPE to its default action for the life of the object, then puts
// back what the test program had.
class DefaultBrokenPipeAction {
 public:
  DefaultBrokenPipeAction() {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ok_ = ::sigaction(SIGPIPE, &defaults, &previous_) == 0;
  }
  ~DefaultBrokenPipeAction() {
    if (ok_) ::sigaction(SIGPIPE, &previous_, nullptr);
  }
  DefaultBrokenPipeAction(const DefaultBrokenPipeAction&) = delete;
  DefaultBrokenPipeAction& operator=(const DefaultBrokenPipeAction&) = delete;
  bool ok() const { return ok_; }

 private:
  struct sigaction previous_ {};
  bool ok_ = false;
};

TEST(IgnoreBrokenPipeSignal, AWriteToAPipeWithoutReaderFailsAndTheProcessGoesOn) {
  const DefaultBrokenPipeAction defaults;
  ASSERT_TRUE(defaults.ok());
  EXPECT_TRUE(ignoreBrokenPipeSignal());
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  // With the default action still in place the write below would end the
  // test program.
  ASSERT_EQ(now.sa_handler, SIG_IGN);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::close(ends[0]), 0);
  errno = 0;
  EXPECT_EQ(::write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(::close(ends[1]), 0);
}

}  // namespace
}  // namespace corventide::platform
