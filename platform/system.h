// Process-wide facts of the operating system: environment, process id, clocks.
//
// Threads: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace corventide::platform {

// Value of the environment variable `name`; empty when it is missing or empty.
std::string environmentValue(const char* name);

// This process's id.
std::uint32_t currentProcessId();

// Steady (monotonic) clock in nanoseconds.
std::int64_t steadyNowNanoseconds();

// System time in units of 100 ns since 1970-01-01 00:00 UTC.
std::int64_t systemTime100ns();

struct UtcTime {
  int year = 1970;
  int month = 1;   // 1 to 12
  int day = 1;     // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// The current system time broken down in UTC.
UtcTime currentUtcTime();

// Sleeps the calling thread for `milliseconds`.
void sleepMilliseconds(int milliseconds);

}  // namespace corventide::platform
