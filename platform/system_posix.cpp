// Process-wide facts on POSIX: getenv and setenv, getpid, the standard clocks
// (the steady clock is CLOCK_MONOTONIC, the system clock CLOCK_REALTIME),
// argv, /proc/self/exe, mkdtemp and the disposition of SIGPIPE.
#include "platform/system.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace corventide::platform {
namespace {

using Ticks100ns = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

}  // namespace

// The text is copied at once, because the pointer that getenv returns may become invalid when the
// environment changes.
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  // A std::string must not be built from a null pointer, so a missing variable takes its own
  // branch and reads the same as an empty one.
  return value == nullptr ? std::string() : std::string(value);
}

bool setEnvironmentValue(const char* name, const std::string* value) {
  // The 1 lets setenv replace an existing value; with 0 the old one would stay and the call would
  // still report success. Removing a variable that is not set succeeds too.
  return (value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name)) == 0;
}

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::int64_t steadyNowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t systemTime100ns() {
  // Rounds down, not towards zero: 250 ns gives 2 ticks, and 50 ns before 1970 gives -1.
  return std::chrono::floor<Ticks100ns>(std::chrono::system_clock::now().time_since_epoch()).count();
}

UtcTime currentUtcTime() {
  using namespace std::chrono;
  // Date and time of day both come from this one reading, so midnight cannot fall between them.
  // Rounding down keeps now - day from being negative: 1 ms before 1970 becomes 1969-12-31
  // 23:59:59.999.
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

bool ignoreBrokenPipeSignal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (::sigemptyset(&ignore.sa_mask) != 0) return false;
  // The disposition belongs to the whole process, so it covers every thread; a write without a
  // reader then returns -1 with EPIPE.
  return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

std::vector<std::string> commandLineArguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  // Starts at 1 to leave out the program's name, so an argc of 0 or 1 gives an empty list.
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

std::filesystem::path executablePath() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

std::filesystem::path makeTemporaryDirectory(std::string_view prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return {};
  // mkdtemp needs the six X at the very end and overwrites them in place, hence a writable string,
  // which afterwards holds the name of the directory made.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace corventide::platform
