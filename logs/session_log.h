// One named log of the broker, written as rotating output files inside a
// per-process session directory:
//   $LOCALAPPDATA/CORVENTIDE/logs/<name>/session-<ms since 1970>-<pid>/
//     .active        held open (shared lock) by the owning process for its life
//     output.log     appended to; rotated to output.1.log ... output.<N-1>.log
// A retention pass over the sessions of ended processes keeps the log within
// N x 1,000,000 bytes and 7 days.
//
// The first append creates the session directory and its marker; a retention
// pass runs on that first append, on the first append an hour or more after
// the previous pass began, and on the append after each rotation. A rotation
// also removes the session's own output files older than 7 days.
//
// append() never throws and never reports: a failure loses that text, and a
// log that cannot create its session directory or marker is off for the run.
// Without LOCALAPPDATA (missing or empty) the log is off and touches nothing.
//
// Each log of the program is one process-wide object, built on first use as a
// function-local static of the operation that writes it and destroyed at exit:
//
//   void writeDebugLine(std::string_view line) {
//     static SessionLog log("llm-broker", 8);
//     log.append(line);
//   }
//
// Threads: append() may be called from any thread; appends to one log are
// serialised by its mutex, the retention pass included. No append may run
// during or after the destructor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/handle.h"

namespace corventide {

namespace testing {
class SessionLogTestPeer;
}  // namespace testing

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
  friend class testing::SessionLogTestPeer;  // lets tests read the deadline and fix the clock

  // System time in 100 ns units since 1970, used for the age of files.
  using SystemClock = std::int64_t (*)();

  static void enforceRetention(const std::filesystem::path& root, std::uint32_t maxFiles,
                               SystemClock systemNow);

  // The steps of append(); each throws on failure, append() swallows it.
  bool openSession();
  void rotate();
  void sweepOldOutputFiles();

  std::filesystem::path rootDirectory;
  std::filesystem::path sessionDirectory;
  platform::FileHandle activeMarker;
  std::uint32_t maxFiles;
  std::mutex mutex;
  std::int64_t nextRetention = 0;  // steady clock, nanoseconds
};

}  // namespace corventide
