#include "logs/session_log.h"

#include <algorithm>
// GCC 12 with the sanitizers reports a std::function member inside the
// regex compiler as maybe uninitialized; the report is about the library's
// own code and not about ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <system_error>
#include <utility>
#include <vector>

#include "logs/data_directory.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/system.h"

namespace corventide {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMinimumFiles = 2;
constexpr std::uint64_t kBudgetBytesPerFile = 1'000'000;
constexpr std::uint64_t kRotationBytes = 1'000'000;
constexpr std::int64_t kAgeLimit100ns = 6'048'000'000'000;            // 7 days
constexpr std::int64_t kRetentionIntervalNs = 3'600'000'000'000;      // 1 hour
constexpr std::int64_t k100nsPerMillisecond = 10'000;

constexpr const char* kMarkerName = ".active";
constexpr const char* kCurrentOutputName = "output.log";
constexpr std::string_view kSessionPrefix = "session-";

std::uint32_t usableFileCount(std::uint32_t count) { return std::max(count, kMinimumFiles); }

// The last component of `path` as UTF-8.
std::string nameOf(const fs::path& path) { return platform::pathToUtf8(path.filename()); }

// "output.log" or "output.<digits>.log", the whole name, case-sensitive.
bool isOutputFileName(const fs::path& path) {
  static const std::regex pattern("output(?:[.][0-9]+)?[.]log", std::regex::ECMAScript);
  return std::regex_match(nameOf(path), pattern);
}

fs::path rotatedOutputPath(const fs::path& session, std::uint32_t number) {
  return session / platform::pathFromUtf8("output." + std::to_string(number) + ".log");
}

// The age test: `now` minus `lastWrite` strictly greater than 7 days. A time
// in the future is never old; the difference is taken without overflow.
bool olderThanAgeLimit(std::int64_t now, std::int64_t lastWrite) {
  return now > lastWrite &&
         static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(lastWrite) >
             static_cast<std::uint64_t>(kAgeLimit100ns);
}

// stat of `path`; a failure other than "not found" is thrown.
platform::FileFacts factsOrThrow(const fs::path& path, const char* operation) {
  std::error_code error;
  platform::FileFacts facts = platform::fileFacts(path, error);
  if (error) throw fs::filesystem_error(operation, path, error);
  return facts;
}

// Pass 1: the session directories of `root` and the bytes of the output
// files of all of them.
std::vector<fs::path> listSessions(const fs::path& root, std::uint64_t& total) {
  std::vector<fs::path> sessions;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    if (!nameOf(entry.path()).starts_with(kSessionPrefix)) continue;
    if (factsOrThrow(entry.path(), "cannot read the type of").kind != platform::FileKind::Directory) {
      continue;
    }
    sessions.push_back(entry.path());
    for (const fs::directory_entry& file : fs::directory_iterator(entry.path())) {
      if (!isOutputFileName(file.path())) continue;
      const platform::FileFacts facts = factsOrThrow(file.path(), "cannot read the type of");
      if (facts.kind == platform::FileKind::Regular) total += facts.size;
    }
  }
  return sessions;
}

// Pass 2 within one ended session whose marker the caller holds: output
// files oldest first, deleted while the total is over the budget and
// afterwards only when they are past the age limit.
void pruneSession(const fs::path& session, std::uint64_t budget, std::uint64_t& total,
                  std::int64_t (*systemNow)()) {
  struct Entry {
    fs::path path;
    std::int64_t lastWrite;
  };
  std::vector<Entry> snapshot;
  for (const fs::directory_entry& entry : fs::directory_iterator(session)) {
    const platform::FileFacts facts = factsOrThrow(entry.path(), "cannot read the last write time of");
    // An entry that is gone, or a link that points nowhere, is never touched.
    if (facts.kind == platform::FileKind::NotFound) continue;
    snapshot.push_back({entry.path(), facts.lastWrite100ns});
  }
  std::sort(snapshot.begin(), snapshot.end(), [](const Entry& a, const Entry& b) {
    if (a.lastWrite != b.lastWrite) return a.lastWrite < b.lastWrite;
    return nameOf(a.path) < nameOf(b.path);
  });

  for (const Entry& entry : snapshot) {
    const platform::FileFacts facts = factsOrThrow(entry.path, "cannot read the type of");
    if (facts.kind != platform::FileKind::Regular || !isOutputFileName(entry.path)) continue;
    if (total <= budget && !olderThanAgeLimit(systemNow(), facts.lastWrite100ns)) continue;
    if (fs::remove(entry.path)) total -= std::min(total, facts.size);
  }
}

// Removes the marker and the directory of an ended session once nothing else
// is left in it.
void removeIfOnlyMarkerLeft(const fs::path& session) {
  std::size_t entries = 0;
  for (fs::directory_iterator it(session), end; it != end && entries < 2; ++it) ++entries;
  const fs::path marker = session / kMarkerName;
  if (entries != 1 || !fs::exists(marker)) return;
  fs::remove(marker);
  fs::remove(session);
}

}  // namespace

SessionLog::SessionLog(const std::string& name, std::uint32_t fileCount)
    : maxFiles(usableFileCount(fileCount)) {
  try {
    const fs::path data = dataDirectory();
    if (!data.empty()) rootDirectory = data / "logs" / platform::pathFromUtf8(name);
  } catch (...) {
    rootDirectory.clear();  // the log stays off
  }
}

SessionLog::~SessionLog() { activeMarker.close(); }

void SessionLog::enforceRetention(const fs::path& root, std::uint32_t fileCount) {
  enforceRetention(root, fileCount, &platform::systemTime100ns);
}

void SessionLog::enforceRetention(const fs::path& root, std::uint32_t fileCount,
                                  SystemClock systemNow) {
  const std::uint64_t budget = std::uint64_t{usableFileCount(fileCount)} * kBudgetBytesPerFile;
  std::uint64_t total = 0;
  std::vector<fs::path> sessions = listSessions(root, total);
  std::sort(sessions.begin(), sessions.end(), [](const fs::path& a, const fs::path& b) {
    return nameOf(a) < nameOf(b);
  });
  for (const fs::path& session : sessions) {
    // Closed on every way out, a failure included, so no session stays locked.
    platform::FileHandle marker = platform::openMarkerAsCleaner(session / kMarkerName);
    if (!marker.valid()) continue;  // running, without marker, or another cleaner's
    pruneSession(session, budget, total, systemNow);
    marker.close();
    removeIfOnlyMarkerLeft(session);
  }
}

void SessionLog::append(std::string_view text) {
  try {
    std::lock_guard<std::mutex> lock(mutex);
    if (rootDirectory.empty()) return;
    if (sessionDirectory.empty() && !openSession()) return;
    if (!activeMarker.valid()) return;  // failed on its first append: off for good

    if (platform::steadyNowNanoseconds() >= nextRetention) {
      // Moved before the pass, so a failing pass waits for the next deadline.
      nextRetention = platform::steadyNowNanoseconds() + kRetentionIntervalNs;
      enforceRetention(rootDirectory, maxFiles);
    }

    const fs::path current = sessionDirectory / kCurrentOutputName;
    const platform::FileFacts facts = factsOrThrow(current, "cannot read the size of");
    if (facts.kind != platform::FileKind::NotFound) {
      if (facts.kind != platform::FileKind::Regular) {
        throw fs::filesystem_error("cannot read the size of", current,
                                   std::make_error_code(std::errc::not_supported));
      }
      if (facts.size >= kRotationBytes) {
        rotate();
        sweepOldOutputFiles();
        nextRetention = 0;
      }
    }

    const platform::FileHandle file = platform::openForAppend(current);
    platform::writeAll(file, text);  // a failed write loses the text, silently
  } catch (...) {
    // Every failure of the log's own work ends here: the text is lost.
  }
}

bool SessionLog::openSession() {
  const std::int64_t milliseconds = platform::systemTime100ns() / k100nsPerMillisecond;
  // Stored before anything is created: from here on a failure leaves the log
  // failed for the rest of the run.
  sessionDirectory = rootDirectory / platform::pathFromUtf8(
                                         "session-" + std::to_string(milliseconds) + "-" +
                                         std::to_string(platform::currentProcessId()));
  fs::create_directories(sessionDirectory);
  activeMarker = platform::openMarkerAsOwner(sessionDirectory / kMarkerName);
  return activeMarker.valid();
}

void SessionLog::rotate() {
  for (std::uint32_t number = maxFiles - 1; number >= 1; --number) {
    const fs::path target = rotatedOutputPath(sessionDirectory, number);
    fs::remove(target);
    const fs::path source = number >= 2 ? rotatedOutputPath(sessionDirectory, number - 1)
                                        : sessionDirectory / kCurrentOutputName;
    if (fs::exists(source)) fs::rename(source, target);
  }
}

void SessionLog::sweepOldOutputFiles() {
  std::vector<fs::path> old;
  for (const fs::directory_entry& entry : fs::directory_iterator(sessionDirectory)) {
    if (!isOutputFileName(entry.path())) continue;
    const platform::FileFacts facts = factsOrThrow(entry.path(), "cannot read the last write time of");
    if (facts.kind == platform::FileKind::NotFound) continue;  // gone, or a link to nothing
    if (olderThanAgeLimit(platform::systemTime100ns(), facts.lastWrite100ns)) old.push_back(entry.path());
  }
  for (const fs::path& path : old) fs::remove(path);
}

}  // namespace corventide
