// Helpers shared by the session log tests: a temporary directory, a scoped
// environment variable, small file operations, and the peer through which
// tests read a log's retention deadline and run a pass at a fixed time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "logs/session_log.h"
#include "platform/diagnostics.h"
#include "platform/path.h"
#include "platform/system.h"

namespace corventide::testing {

class SessionLogTestPeer {
 public:
  static std::int64_t nextRetention(SessionLog& log) {
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.nextRetention;
  }
  static void setNextRetention(SessionLog& log, std::int64_t deadline) {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.nextRetention = deadline;
  }
  static std::filesystem::path sessionDirectory(SessionLog& log) {
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.sessionDirectory;
  }
  // A retention pass that reads the system time from `systemNow`.
  static void enforceRetention(const std::filesystem::path& root, std::uint32_t maxFiles,
                               std::int64_t (*systemNow)()) {
    SessionLog::enforceRetention(root, maxFiles, systemNow);
  }
};

namespace fs = std::filesystem;

inline constexpr std::int64_t k100nsPerSecond = 10'000'000;
inline constexpr std::int64_t k100nsPerDay = 86'400 * k100nsPerSecond;
inline constexpr std::int64_t kAgeLimit100ns = 7 * k100nsPerDay;

// A fresh directory below the system's temporary directory, removed with all
// its content at the end of the scope.
class TemporaryDirectory {
 public:
  TemporaryDirectory() : path_(platform::makeTemporaryDirectory("corventide-logs-")) {
    if (path_.empty()) throw std::runtime_error("no temporary directory could be made");
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or, with nullptr, unsets) an environment variable for the scope and
// puts back what was there before (an empty value is put back as unset).
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (std::string old = platform::environmentValue(name); !old.empty()) previous_ = old;
    const std::string text = value == nullptr ? std::string() : std::string(value);
    platform::setEnvironmentValue(name, value == nullptr ? nullptr : &text);
  }
  ScopedEnvironment(const char* name, const fs::path& value)
      : ScopedEnvironment(name, platform::pathToUtf8(value).c_str()) {}
  ~ScopedEnvironment() {
    platform::setEnvironmentValue(name_.c_str(), previous_ ? &*previous_ : nullptr);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

inline void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + platform::pathToUtf8(path));
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + platform::pathToUtf8(path));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file that starts with `content` and is padded with zero bytes (a sparse
// tail, so large sizes cost nothing) to `size` bytes.
inline void writeFileOfSize(const fs::path& path, std::string_view content, std::uint64_t size) {
  writeFile(path, content);
  fs::resize_file(path, size);
}

// Sets the last write time (symbolic links followed) to `time`, in 100 ns
// units since 1970.
inline void setLastWrite100ns(const fs::path& path, std::int64_t time) {
  if (!platform::setLastWriteTime(path, time)) {
    throw std::runtime_error("cannot set the time of " + platform::pathToUtf8(path));
  }
}

// Whether this system lets the tests make symbolic links (Windows asks for a
// privilege, and the MinGW runtime under Wine makes none). Tests that build
// links skip without them.
inline bool symbolicLinksWork() {
  static const bool works = [] {
    TemporaryDirectory directory;
    std::error_code error;
    fs::create_symlink("target", directory.path() / "link", error);
    return !error;
  }();
  return works;
}

// Whether the file system takes names that differ only in letter case for
// one name (as Windows does), so that "Output.log" is "output.log".
inline bool fileNamesFoldCase() {
  static const bool folds = [] {
    TemporaryDirectory directory;
    writeFile(directory.path() / "case", "");
    std::error_code error;
    return fs::exists(directory.path() / "CASE", error);
  }();
  return folds;
}

#define CORVENTIDE_REQUIRE_SYMBOLIC_LINKS()              \
  if (!::corventide::testing::symbolicLinksWork()) \
  GTEST_SKIP() << "this system makes no symbolic links"

// The session directories below `root`, in name order.
inline std::vector<fs::path> sessionDirectories(const fs::path& root) {
  std::vector<fs::path> sessions;
  if (!fs::exists(root)) return sessions;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with("session-")) sessions.push_back(entry.path());
  }
  std::sort(sessions.begin(), sessions.end());
  return sessions;
}

// Every path below `root`, relative to it, symbolic links not followed.
inline std::set<std::string> treeBelow(const fs::path& root) {
  std::set<std::string> paths;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    // With '/' between the parts on every system.
    std::string relative = platform::pathToUtf8(entry.path().lexically_relative(root));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    paths.insert(relative);
  }
  return paths;
}

// The names in `directory`, sorted.
inline std::set<std::string> namesIn(const fs::path& directory) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A data directory of the test's own, LOCALAPPDATA pointing at it.
class SessionLogTest : public ::testing::Test {
 protected:
  fs::path root(const std::string& name) const { return data.path() / "CORVENTIDE" / "logs" / name; }

  // A session of an ended process (its marker exists, nobody holds it) with
  // one output file eight days old.
  void makeEndedSession(const fs::path& session) {
    fs::create_directories(session);
    writeFile(session / ".active", "");
    writeFile(session / "output.log", "old");
    setLastWrite100ns(session / "output.log", platform::systemTime100ns() - 8 * k100nsPerDay);
  }

  TemporaryDirectory data;
  ScopedEnvironment environment{"LOCALAPPDATA", data.path()};
};

}  // namespace corventide::testing
