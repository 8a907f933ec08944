// The tests' own process starts, and the mark they leave when the system
// refuses one. A loaded Wine now and then refuses CreateProcessW with
// ERROR_INTERNAL_ERROR for no reason of the started program's; fork can fail
// with EAGAIN (platform::transientStartFailure names these codes). Such a
// start is tried again; when every try is refused, a line that begins with
// kRefusedStartMark goes to standard output, where the test run's gate
// (scripts/ctest-results.py, read by scripts/test.sh) finds it in the failed
// test's output. The gate of the
// Windows stage gives such a test, and no other failed test, a second run.
//
// Threads: any thread; the mark is one write of a whole line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/diagnostics.h"
#include "platform/process.h"

namespace corventide::testing {

// The beginning of the mark line. scripts/ctest-results.py looks for this
// text at the start of a line: change both together.
inline constexpr char kRefusedStartMark[] = "corventide-test: start refused by the system";

// Writes the mark for a start of `program` that failed with `errorCode`.
inline void markRefusedStart(const std::string& program, std::uint32_t errorCode) {
  const std::string line = std::string("\n") + kRefusedStartMark + " (error " +
                           std::to_string(errorCode) + "): " + program + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The result of `start` (a call that returns a platform::SpawnResult), tried
// up to three times while it fails with a transient start code; after the
// last refused try the mark is written for `program`.
template <typename Start>
platform::SpawnResult startRetryingRefusals(const std::string& program, Start&& start) {
  constexpr int kTries = 3;
  platform::SpawnResult result;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    result = start();
    if (result.process || !platform::transientStartFailure(result.errorCode)) return result;
  }
  markRefusedStart(program, result.errorCode);
  return result;
}

}  // namespace corventide::testing
