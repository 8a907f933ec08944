// Process inspection for tests: whether a process is alive, ending one, the
// process table with parents, another process's arguments and working
// directory, whether a process holds one of this process's handles, this
// process's own standard output and error, and a socket's half close. The broker itself never uses
// this; tests use it to check what the broker did to its children.
//
// POSIX reads /proc and signals; Windows uses a tool-help snapshot, the
// target's process parameters and handle duplication.
//
// Threads: stateless; every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/socket.h"

namespace corventide::platform {

// True while process `id` exists and has not ended (POSIX: a zombie counts as
// ended; Windows: a process whose exit is still held open counts as ended).
bool processAlive(std::uint32_t id);

// Ends process `id` at once (POSIX: SIGKILL; Windows: TerminateProcess with
// exit code 1). False when it cannot be done.
bool killProcess(std::uint32_t id);

// The exit status that ChildProcess::exitStatus reports for a child ended by
// ChildProcess::terminate or killProcess (POSIX: 128 + SIGKILL; Windows: the
// exit code 1 that TerminateProcess is given).
int killedExitStatus();

struct ProcessEntry {
  std::uint32_t id = 0;
  std::uint32_t parentId = 0;
};

// Every process of the machine that this process can see, with its parent.
// POSIX leaves out processes that have already ended (zombies).
std::vector<ProcessEntry> listProcesses();

// The children of `parent`, ended ones not yet collected by it included
// (POSIX zombies), which a "no child left behind" check must see too.
std::vector<std::uint32_t> childProcesses(std::uint32_t parent);

// The arguments of process `id`, its program first, as UTF-8 (Windows: its
// command line split as a C runtime splits it). Empty when they cannot be read.
std::vector<std::string> processArguments(std::uint32_t id);

// The working directory of process `id`; empty when it cannot be read.
std::filesystem::path processWorkingDirectory(std::uint32_t id);

// True when process `id` holds the object that `handle` of this process
// refers to (POSIX: a descriptor open on the same file, pipe or socket;
// Windows: a handle at the same value, which is where an inherited copy
// would sit, that refers to the same object).
bool processHoldsHandle(std::uint32_t id, FileHandle::Native handle);

// Sets the last write time of `path` (a file or a directory, symbolic links
// followed) to `time100ns`, in 100 ns units since 1970-01-01 UTC; the last
// access time too. False on failure.
bool setLastWriteTime(const std::filesystem::path& path, std::int64_t time100ns);

// The number of handles (POSIX: descriptors) this process holds open now.
int openHandleCount();

// Ends the sending direction of a connected socket (the peer reads the end
// of the stream) while it can still receive. False on failure.
bool shutdownSending(SocketHandle socket);

// This process's own standard input, output and error, not owned by the
// caller (never close them); FileHandle::kInvalid when there is none.
FileHandle::Native standardInputHandle();
FileHandle::Native standardOutputHandle();
FileHandle::Native standardErrorHandle();

// One read of this process's standard input: the bytes read, 0 at its end,
// negative on failure.
std::int64_t readStandardInput(char* buffer, std::size_t size);

// This process's arguments after its name, as UTF-8, readable before main
// has run (POSIX: /proc/self/cmdline; Windows: the process's command line).
std::vector<std::string> currentProcessArguments();

// True when `handle` is open in this process and would reach a child that
// inherits handles (POSIX: a descriptor without close-on-exec; Windows: a
// handle with HANDLE_FLAG_INHERIT).
bool handleInheritable(FileHandle::Native handle);

// Starts this program again with `arguments`, holding this process's own
// standard input, output and error, and outside this process's process
// group (POSIX: in a new session; Windows: a plain start, which a job this
// process is in still takes in). Its process id, or 0 when it cannot be
// started. Used by test programs that must leave a process behind which
// keeps their output open.
std::uint32_t startCopyOfThisProgram(const std::vector<std::string>& arguments);

// True for the error number of a start that failed for no reason of the
// started program's, which a test may simply try again: a loaded Wine has
// been seen to refuse CreateProcessW now and then with ERROR_INTERNAL_ERROR
// (Windows), and fork can fail with EAGAIN (POSIX).
bool transientStartFailure(std::uint32_t errorCode);

// Requests to end from outside that a program can take or ignore: SIGTERM on
// POSIX; Windows has none of this kind, and the two calls below only keep
// the deadline there.
bool terminationRequestsExist();

// Called once before any thread starts: from then on requests are held for
// waitForTerminationRequest, or ignored with `ignore`.
void prepareForTerminationRequests(bool ignore);

// Returns at `deadline`, or earlier when a termination request arrives,
// unless requests are ignored.
void waitForTerminationRequest(std::chrono::steady_clock::time_point deadline, bool ignore);

}  // namespace corventide::platform
