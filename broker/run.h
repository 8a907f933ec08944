// One run of the broker on the main thread, the command line that selects it,
// and the --shutdown client that asks a running broker to stop.
//
// Threads: runBroker and runShutdownClient run on the main thread, once per
// process; parseCommandLine is a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "broker/broker.h"

namespace corventide {

// The shutdown client reads the endpoint file this many times, this far apart,
// before it gives up on the broker's stop.
inline constexpr int kShutdownPolls = 20;
inline constexpr int kShutdownPollPauseMs = 250;

// Runs the broker on 127.0.0.1:port (1 to 65535) until it is asked to stop or
// stays idle for limits.idleLimitNs. Returns 0 after the orderly stop, 2 when
// the listening socket cannot be set up, 3 when the job cannot be set up.
// Any other failure leaves as an exception (std::exception), after the
// scheduler is stopped, both slots are reset, the listening socket and the
// job are closed and every connection thread has ended; should connection
// threads outlast a bounded wait, the process ends at once with exit code 1
// instead, since they still use the run's state.
int runBroker(std::int32_t port, bool debug, const RunLimits& limits = {});

struct CommandLine {
  enum class Mode { Invalid, Run, Shutdown };
  Mode mode = Mode::Invalid;
  std::int32_t port = 0;  // Run: 1 to 65535
  bool debug = false;     // Run: "-debug" was given
};

// The three accepted forms, compared byte for byte:
//   --shutdown
//   --port N
//   --port N -debug
// N is read like the standard decimal conversion (leading white space, a sign,
// digits, the rest ignored) and must lie in 1 to 65535. Anything else is
// Mode::Invalid. `arguments` are those after the program name.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// Asks the broker named by the endpoint file to stop and waits for the file to
// go: 0 when there was no port, when nothing accepted the connection (the
// stale file is deleted), or when a poll finds no port; 1 when the last of
// `polls` polls, `pauseMs` apart, still finds one.
int runShutdownClient(int polls = kShutdownPolls, int pauseMs = kShutdownPollPauseMs);

}  // namespace corventide
