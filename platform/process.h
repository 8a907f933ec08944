// Child processes of the broker: the job that ties every child to the
// broker's life, the child itself (running test, terminate, bounded wait), the
// read side of a child's output pipe and the null device.
//
// A child is started from an executable and a list of arguments, never
// through a shell: each argument reaches the child as one argument, whatever
// it holds. Its standard input, output and error are the handles given in the
// ProcessSpec. Nothing else of the broker reaches it: every handle the broker
// opens is closed to children (close-on-exec, or not inheritable and left
// out of the child's handle list), and on POSIX the child starts with the
// default signal dispositions and an empty signal mask. A start that fails
// (a missing executable or working directory) is reported with the
// platform's own error number of the failing call (errno on POSIX, the
// GetLastError value on Windows), and no process is left behind. On Windows
// a working directory or a command line longer than the system takes fails
// the start with ERROR_FILENAME_EXCED_RANGE before any process is created.
//
// Ending a child ends what it started too. On Windows every child is placed
// in a job object of its own, which the processes it starts join by
// themselves; ending the child ends that job. On POSIX every child leads a
// process group of its own, and ending it kills the group.
//
// A Job ties its members to the broker's life: they die when the job is
// closed and when the broker ends, however it ends. On Windows it is a job
// object with the kill-on-close limit; every member is created suspended,
// placed in that job and then in its own job nested inside it, and only then
// let run, so that nothing it starts escapes the jobs. On POSIX the job owns
// one spawner thread that lives until the job is closed; every member is
// forked on that thread with a parent-death signal of SIGKILL (which the
// kernel ties to the forking thread, not to the process) and in a process
// group of its own, and closing the job kills every member's process group.
//
// Threads: Job's functions may be called from any thread. A ChildProcess and
// a PipeReader belong to one owner, except PipeReader::wake, which may be
// called from any thread while another one reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/handle.h"

namespace corventide::platform {

// What to start. All text is UTF-8.
struct ProcessSpec {
  // The program. POSIX: looked up on PATH when it holds no '/', else taken as
  // a path (relative to the child's working directory). Windows: the first
  // token of the command line, found as CreateProcessW finds it.
  std::string executable;
  // The arguments, in this order. On Windows each becomes one token of the
  // command line quoted by quoteWindowsArgument (platform/unicode.h).
  std::vector<std::string> arguments;
  // Arguments that follow `arguments`. On Windows they are written into the
  // command line as they stand, each after one blank: only for texts that
  // need no quoting (no blank, tab or quotation mark, not empty).
  std::vector<std::string> trailingArguments;
  // The child's working directory, passed as it stands: an empty text fails
  // the start as the system refuses it (POSIX: chdir gives ENOENT; Windows:
  // CreateProcessW gives ERROR_DIRECTORY). None keeps this process's own.
  std::optional<std::string> workingDirectory;
  // Variables set for the child on top of this process's environment (added
  // or replaced); empty: the child gets this process's environment as it is.
  std::vector<std::pair<std::string, std::string>> environment;
  // The child's standard input, and its standard output and standard error.
  // POSIX: an invalid one is the null device. Windows: the standard handles
  // are redirected only when both are valid; otherwise the child keeps the
  // (hidden) console it is created with.
  FileHandle::Native standardInput = FileHandle::kInvalid;
  FileHandle::Native standardOutput = FileHandle::kInvalid;
};

// One started child. The destructor neither ends nor waits for the child; it
// releases what the broker holds of it (Windows: the process and thread
// handles; POSIX: the exit of a child that has already ended is collected).
class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process id, for logs and tests.
  std::uint32_t processId() const;

  // True while the child has not ended (POSIX: waitpid with WNOHANG; Windows:
  // WaitForSingleObject with a time-out of 0 gives WAIT_TIMEOUT). Once it has
  // ended, every later call is false.
  bool running();

  // Ends the child at once, and with it every process it started that is
  // still in its job or process group (Windows: TerminateJobObject of the
  // child's own job with exit code 1; POSIX: SIGKILL to it and to its process
  // group). Does nothing once its end has been seen.
  void terminate();

  // Waits up to `milliseconds` for the child to end (POSIX: and collects its
  // exit). True when it has ended.
  bool waitForExit(int milliseconds);

  // Once the child has ended: the code it ended with as the platform reports
  // it (Windows: its exit code; POSIX: its exit status, or 128 + the number
  // of the signal that ended it); -1 while it runs or when it is not known.
  int exitStatus() const;

  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// The result of a start.
struct SpawnResult {
  // The child; null when the start failed.
  std::unique_ptr<ChildProcess> process;
  // The platform's error number of the failed start (`process` null),
  // also when the failure was the assignment to a job.
  std::uint32_t errorCode = 0;
  // The child was created but could not be placed in its jobs (Windows
  // only). It never ran: the start has ended it, and `process` is null.
  bool jobAssignmentFailed = false;
};

class Job {
 public:
  // A job ready to take members; null when it cannot be set up.
  static std::unique_ptr<Job> create();
  // Closes the job.
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Starts a member of the job; returns once the child runs the program, or
  // the start has failed. A job that is closed starts nothing and fails
  // (ECANCELED on POSIX, ERROR_CANCELLED on Windows).
  SpawnResult spawn(const ProcessSpec& spec);

  // Kills every member and takes no new ones. Idempotent.
  void close();

  struct State;

 private:
  explicit Job(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts a child outside any job: it is not tied to the broker's life and
// keeps running when the broker ends. (On Windows it still gets a job of its
// own, without the kill-on-close limit, for terminate; a job that this
// process is in takes it in as well.)
SpawnResult spawnProcess(const ProcessSpec& spec);

// The broker's end of a child's output pipe.
class PipeReader {
 public:
  // Creates a pipe whose write end goes to `writeEnd`, for the child (on
  // Windows it is inheritable, as a child's redirected handle must be; it
  // reaches only the child that a start names it for). Null and `writeEnd`
  // invalid when it cannot be made; `errorCode`, when given, then holds the
  // error number.
  static std::unique_ptr<PipeReader> create(FileHandle& writeEnd,
                                            std::uint32_t* errorCode = nullptr);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Blocks until bytes arrive, the pipe ends (every holder of the write end
  // has closed it) or wake() has been called. Returns the number of bytes
  // read, 0 at the end of the pipe and for every read after wake(), or a
  // negative value on failure.
  std::int64_t read(char* buffer, std::size_t size);

  // Makes a blocked read, and every later one, return 0 at once. Bytes not
  // read yet are left unread.
  void wake();

  struct State;

 private:
  explicit PipeReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The null device opened for reading, for a child's standard input (POSIX:
// close-on-exec; Windows: "NUL", inheritable like the pipe's write end);
// invalid when it cannot be opened, and then `errorCode` holds the error
// number.
FileHandle openNullDevice(std::uint32_t& errorCode);

}  // namespace corventide::platform
