// Helpers shared by the session log tests: a temporary directory, a scoped
// environment variable, small file operations, and the peer through which
// tests read a log's retention deadline and run a pass at a fixed time.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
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

namespace corventide {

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

namespace logtest {

namespace fs = std::filesystem;

inline constexpr std::int64_t k100nsPerSecond = 10'000'000;
inline constexpr std::int64_t k100nsPerDay = 86'400 * k100nsPerSecond;
inline constexpr std::int64_t kAgeLimit100ns = 7 * k100nsPerDay;

// A fresh directory below the system's temporary directory, removed with all
// its content at the end of the scope.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "corventide-logs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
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
// puts back what was there before.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) previous_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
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
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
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
  std::int64_t seconds = time / k100nsPerSecond;
  std::int64_t rest = time % k100nsPerSecond;
  if (rest < 0) {
    rest += k100nsPerSecond;
    --seconds;
  }
  const struct timespec times[2] = {{static_cast<time_t>(seconds), static_cast<long>(rest * 100)},
                                    {static_cast<time_t>(seconds), static_cast<long>(rest * 100)}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "utimensat " + path.string());
  }
}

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
    paths.insert(entry.path().lexically_relative(root).string());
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

}  // namespace logtest
}  // namespace corventide
