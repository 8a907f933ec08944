// One named log of the broker, written as rotating output files inside a
// per-process session directory:
//   $LOCALAPPDATA/CORVENTIDE/logs/<name>/session-<ms since 1970>-<pid>/
//     .active        held open (shared lock) by the owning process for its life
//     output.log     appended to; rotated to output.1.log ... output.<N-1>.log
// A retention pass over the sessions of ended processes keeps the log within
// N x 1,000,000 bytes and 7 days.
//
// append() never throws and never reports: a failure loses that text, and a
// log that cannot create its session directory or marker is off for the run.
//
// Threads: append() may be called from any thread; appends to one log are
// serialised by its mutex, the retention pass included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/handle.h"

namespace corventide {

class SessionLog {
 public:
  // Never fails; without LOCALAPPDATA the log is built switched off. A file
  // count below 2 is treated as 2.
  SessionLog(const std::string& name, std::uint32_t maxFiles);
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Writes `text` byte for byte, nothing added.
  void append(std::string_view text);

  // Trims the ended sessions below `root` to the budget and the age limit and
  // removes emptied session directories. Throws std::filesystem::filesystem_error.
  static void enforceRetention(const std::filesystem::path& root, std::uint32_t maxFiles);

 private:
  std::filesystem::path rootDirectory;
  std::filesystem::path sessionDirectory;
  platform::FileHandle activeMarker;
  std::uint32_t maxFiles;
  std::mutex mutex;
  std::int64_t nextRetention = 0;
};

}  // namespace corventide
