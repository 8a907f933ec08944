// Process-wide facts of the operating system: environment, process id,
// clocks, sleeping, the program's own command line and path, temporary
// directories and the signal that a write to a vanished peer raises. All text
// is UTF-8.
//
// Threads: every function may be called from any thread, except that
// setEnvironmentValue must not run while another thread reads the
// environment or starts a process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corventide::platform {

// Value of the environment variable `name`; empty when it is missing or
// empty (Windows: GetEnvironmentVariableW, converted from UTF-16).
std::string environmentValue(const char* name);

// Sets the environment variable `name` of this process to `value`, or
// removes it when `value` is null. False on failure.
bool setEnvironmentValue(const char* name, const std::string* value);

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

// The current system time broken down in UTC (Windows: GetSystemTime).
UtcTime currentUtcTime();

// Sleeps the calling thread for `milliseconds`.
void sleepMilliseconds(int milliseconds);

// Makes a write to a pipe or socket whose reader has gone an ordinary failed
// write for the rest of the process, never a signal that ends it. Socket
// sends avoid the signal already (see socket.h); this covers every other
// write. POSIX: SIGPIPE is ignored from now on (a started process still
// begins with it at its default action); Windows raises no such signal, so
// there is nothing to change. False when the setting could not be made.
bool ignoreBrokenPipeSignal();

// The program's arguments after its name, as UTF-8. POSIX: argv as it is;
// Windows: the UTF-16 command line of the process (argc and argv, which the
// C runtime converts through the ANSI code page, are not used).
std::vector<std::string> commandLineArguments(int argc, const char* const* argv);

// The path of this program's executable; empty when it cannot be told.
std::filesystem::path executablePath();

// A new, empty directory below the system's temporary directory, its name
// beginning with `prefix`; empty when none can be made.
std::filesystem::path makeTemporaryDirectory(std::string_view prefix);

}  // namespace corventide::platform
