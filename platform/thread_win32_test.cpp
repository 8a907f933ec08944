// Detached threads on Windows: the stack reservation is the size asked for
// (raised to what the system reserves at least), not the executable's
// default.
#include "platform/thread.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>

namespace corventide::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kAllocationGranularity = 64 * 1024;
// The executable's own default reservation, which a thread started without
// a size would get.
constexpr std::size_t kExecutableDefaultBytes = 2 * 1024 * 1024;
// Some Windows implementations (Wine) reserve at least 1 MiB for any thread.
constexpr std::size_t kLargestSystemMinimum = 1024 * 1024;

// The stack reservation of a thread started with `stackBytes`.
std::size_t reservationOfThreadWithStack(std::size_t stackBytes) {
  auto reserved = std::make_shared<std::promise<std::size_t>>();
  std::future<std::size_t> result = reserved->get_future();
  EXPECT_TRUE(startDetachedThread(
      [reserved] {
        ULONG_PTR low = 0;
        ULONG_PTR high = 0;
        ::GetCurrentThreadStackLimits(&low, &high);
        reserved->set_value(static_cast<std::size_t>(high - low));
      },
      stackBytes));
  EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
  return result.get();
}

TEST(Win32DetachedThread, TheStackReservationIsTheSizeAskedFor) {
  const std::size_t sizes[] = {256 * 1024, kSmallThreadStackBytes, 1, 4 * 1024 * 1024};
  for (const std::size_t requested : sizes) {
    SCOPED_TRACE(requested);
    const std::size_t reserved = reservationOfThreadWithStack(requested);
    // Never less than asked, nor than the system's unit; more only where the
    // system itself raises small stacks.
    EXPECT_GE(reserved, std::max(requested, kAllocationGranularity));
    EXPECT_LT(reserved, std::max(requested, kLargestSystemMinimum) + kAllocationGranularity);
    EXPECT_NE(reserved, kExecutableDefaultBytes) << "the size was not passed on";
  }
}

}  // namespace
}  // namespace corventide::platform
