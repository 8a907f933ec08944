// The parts of the fake llama-server that differ between operating systems:
// starting the grandchild that keeps the output open, and waiting for the
// end (POSIX: SIGTERM or the deadline; Windows: the deadline).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corventide::fake {

// The option that makes the fake ignore SIGTERM; empty where there is no
// SIGTERM (Windows), so that the option is unknown there.
extern const char* const kIgnoreSigtermOption;

// When `arguments` (the program's, after its name) make this process a
// grandchild, sleeps as long as they say and returns true; false otherwise.
bool runAsGrandchild(const std::vector<std::string>& arguments);

// Starts the grandchild that sleeps `seconds` holding this process's standard
// input, output and error. Its process id, or 0 when it cannot be started.
std::uint32_t startGrandchild(long long seconds);

// Called once before any thread starts.
void prepareForTheEnd(bool ignoreSigterm);

// Returns at `deadline`, or earlier at a SIGTERM unless it is ignored.
void waitForTheEnd(std::chrono::steady_clock::time_point deadline, bool ignoreSigterm);

}  // namespace corventide::fake
