// Child processes of the broker: the job that ties every child to the
// broker's life, the child itself (running test, terminate, bounded wait), the
// read side of a child's output pipe and the null device.
//
// A child is started from an argument vector, never through a shell. Its
// standard input and its standard output and error are the descriptors given
// in the ProcessSpec; a missing one is the null device. Nothing else of the
// broker reaches it: every descriptor the broker opens is close-on-exec, and
// the child starts with the default signal dispositions and an empty signal
// mask. A start that fails in the child (working directory or executable) is
// reported to the caller with the error number of the failing call, and no
// process is left behind.
//
// POSIX: a Job owns one spawner thread that lives until the job is closed.
// Every member is forked on that thread with a parent-death signal of SIGKILL
// (which the kernel ties to the forking thread, not to the process) and in a
// process group of its own. So a member dies with the broker however the
// broker ends, SIGKILL included, and not when the thread that asked for its
// start ends; closing the job kills every member's process group.
//
// Threads: Job's functions may be called from any thread. A ChildProcess and
// a PipeReader belong to one owner, except PipeReader::wake, which may be
// called from any thread while another one reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/handle.h"

namespace corventide::platform {

// What to start.
struct ProcessSpec {
  // argv[0]; looked up on PATH when it holds no '/', else taken as a path
  // (relative to the working directory of the child).
  std::string executable;
  // argv[1] onwards, in this order.
  std::vector<std::string> arguments;
  // The child's working directory; empty keeps the broker's own.
  std::string workingDirectory;
  // Becomes the child's standard input; invalid: the null device.
  FileHandle::Native standardInput = FileHandle::kInvalid;
  // Becomes the child's standard output and standard error; invalid: the
  // null device.
  FileHandle::Native standardOutput = FileHandle::kInvalid;
};

// One started child. The destructor neither ends nor waits for the child; it
// only collects the exit of one that has already ended.
class ChildProcess {
 public:
  // Takes charge of `pid`, a child of this process.
  explicit ChildProcess(int pid);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // True while the child has not ended. Once it has, its exit is collected
  // and remembered, and every later call is false.
  bool running();

  // Kills the child and its process group with SIGKILL; does nothing once its
  // exit has been collected (the number may then belong to another process).
  void terminate();

  // Waits up to `milliseconds` for the child to end and collects its exit.
  // True when it has ended.
  bool waitForExit(int milliseconds);

  // Once the child has ended: its exit code, or 128 + the signal that ended
  // it; -1 while it runs or when the exit could not be collected.
  int exitStatus() const { return exitStatus_; }

 private:
  int pid_;
  bool ended_ = false;
  int exitStatus_ = -1;
};

// The result of a start: the child, or the error number of the failing step.
struct SpawnResult {
  std::unique_ptr<ChildProcess> process;  // null on failure
  int errorCode = 0;                      // errno value when `process` is null
};

class Job {
 public:
  // A job with its spawner thread running; null when it cannot be set up.
  static std::unique_ptr<Job> create();
  // Closes the job.
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Starts a member of the job on the spawner thread and returns once it has
  // replaced itself with the program, or failed to. A job that is closed
  // starts nothing and fails with ECANCELED.
  SpawnResult spawn(const ProcessSpec& spec);

  // Ends the spawner thread and kills every member's process group with
  // SIGKILL. Idempotent.
  void close();

  struct State;

 private:
  explicit Job(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts a child outside any job, forked on the calling thread: it is not tied
// to the broker's life and keeps running when the broker ends.
SpawnResult spawnProcess(const ProcessSpec& spec);

// The broker's end of a child's output pipe.
class PipeReader {
 public:
  // Creates a pipe whose write end goes to `writeEnd` (for the child); null
  // and `writeEnd` invalid when it cannot be made (`errorCode` then holds the
  // error number, when given).
  static std::unique_ptr<PipeReader> create(FileHandle& writeEnd, int* errorCode = nullptr);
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

// The null device opened for reading (close-on-exec); invalid when it cannot
// be opened, and then `errorCode` holds the error number.
FileHandle openNullDevice(int& errorCode);

}  // namespace corventide::platform
