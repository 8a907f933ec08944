// Process-wide facts on POSIX: getenv, getpid and the standard clocks (the
// steady clock is CLOCK_MONOTONIC, the system clock CLOCK_REALTIME).
#include "platform/system.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace corventide::platform {
namespace {

using Ticks100ns = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

}  // namespace

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::int64_t steadyNowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t systemTime100ns() {
  return std::chrono::floor<Ticks100ns>(std::chrono::system_clock::now().time_since_epoch()).count();
}

UtcTime currentUtcTime() {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> clock(now - day);
  UtcTime time;
  time.year = static_cast<int>(date.year());
  time.month = static_cast<int>(static_cast<unsigned>(date.month()));
  time.day = static_cast<int>(static_cast<unsigned>(date.day()));
  time.hour = static_cast<int>(clock.hours().count());
  time.minute = static_cast<int>(clock.minutes().count());
  time.second = static_cast<int>(clock.seconds().count());
  time.millisecond = static_cast<int>(clock.subseconds().count());
  return time;
}

void sleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace corventide::platform
