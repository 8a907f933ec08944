// Process-wide facts on Windows: GetEnvironmentVariableW and
// SetEnvironmentVariableW, GetCurrentProcessId, QueryPerformanceCounter for
// the steady clock, GetSystemTimeAsFileTime and GetSystemTime, Sleep, the
// UTF-16 command line split by CommandLineToArgvW, GetModuleFileNameW and a
// new directory below GetTempPathW. Windows has no broken-pipe signal: a write
// to a reader that has gone only fails.
//
// Texts cross this file as UTF-8 and reach the system as UTF-16.
#include "platform/system.h"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cwchar>
#include <string>

#include "platform/path.h"
#include "platform/unicode.h"

namespace corventide::platform {
namespace {

// FILETIME counts 100 ns units since 1601-01-01 UTC; this many of them lie
// before 1970-01-01.
constexpr std::uint64_t kFileTimeAt1970 = 116444736000000000ULL;

// Attempts at a fresh temporary directory name before giving up.
constexpr int kTemporaryNameAttempts = 100;

std::wstring wide(std::string_view text) {
  const std::u16string converted = utf8ToWide(text);
  return std::wstring(converted.begin(), converted.end());
}

std::string narrow(const wchar_t* text, std::size_t length) {
  return wideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

std::int64_t performanceFrequency() {
  LARGE_INTEGER frequency;
  // Never fails on Windows XP and later.
  ::QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

}  // namespace

std::string environmentValue(const char* name) {
  const std::wstring wideName = wide(name);
  // The size first, the terminating NUL included; 0 when the variable is
  // missing.
  const DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD copied = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  // 0: empty (or gone meanwhile); not less than the size: it grew meanwhile.
  if (copied == 0 || copied >= size) return {};
  return narrow(value.data(), copied);
}

bool setEnvironmentValue(const char* name, const std::string* value) {
  const std::wstring wideName = wide(name);
  if (value == nullptr) {
    // Removing a variable that does not exist is no failure.
    return ::SetEnvironmentVariableW(wideName.c_str(), nullptr) != 0 ||
           ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
  }
  return ::SetEnvironmentVariableW(wideName.c_str(), wide(*value).c_str()) != 0;
}

std::uint32_t currentProcessId() { return ::GetCurrentProcessId(); }

std::int64_t steadyNowNanoseconds() {
  static const std::int64_t frequency = performanceFrequency();
  LARGE_INTEGER counter;
  ::QueryPerformanceCounter(&counter);
  // Whole seconds and the rest apart, so that the product cannot overflow.
  const std::int64_t ticks = counter.QuadPart;
  return ticks / frequency * 1'000'000'000 + ticks % frequency * 1'000'000'000 / frequency;
}

std::int64_t systemTime100ns() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<std::int64_t>(ticks - kFileTimeAt1970);
}

UtcTime currentUtcTime() {
  SYSTEMTIME now;
  ::GetSystemTime(&now);
  UtcTime time;
  time.year = now.wYear;
  time.month = now.wMonth;
  time.day = now.wDay;
  time.hour = now.wHour;
  time.minute = now.wMinute;
  time.second = now.wSecond;
  time.millisecond = now.wMilliseconds;
  return time;
}

void sleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) return;
  ::Sleep(static_cast<DWORD>(milliseconds));
}

bool ignoreBrokenPipeSignal() { return true; }

std::vector<std::string> commandLineArguments(int, const char* const*) {
  // The C runtime's argv went through the ANSI code page; the UTF-16 command
  // line holds every character as it was given.
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (split == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(narrow(split[i], std::wcslen(split[i])));
  ::LocalFree(split);
  return arguments;
}

std::filesystem::path executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A result that fills the buffer may have been cut short.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return {};  // longer than any Windows path
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path makeTemporaryDirectory(std::string_view prefix) {
  const DWORD size = ::GetTempPathW(0, nullptr);
  if (size == 0) return {};
  std::wstring base(size, L'\0');
  const DWORD length = ::GetTempPathW(size, base.data());
  if (length == 0 || length >= size) return {};
  base.resize(length);

  // Process id, a per-process counter and the performance counter make the
  // name; one that exists already is skipped.
  static std::atomic<std::uint32_t> counter{0};
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    LARGE_INTEGER ticks;
    ::QueryPerformanceCounter(&ticks);
    const std::string unique = std::to_string(::GetCurrentProcessId()) + "-" +
                               std::to_string(counter.fetch_add(1)) + "-" +
                               std::to_string(static_cast<std::uint64_t>(ticks.QuadPart) % 1000000);
    const std::filesystem::path candidate =
        std::filesystem::path(base) / pathFromUtf8(std::string(prefix) + unique);
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

}  // namespace corventide::platform
