// Child programs for the platform tests, made of the test executable itself:
// started with kChildRoleVariable in its environment, the executable plays
// that role before any test runs and then exits. The role's arguments are
// the arguments of its command line. Tests start such children through the
// platform layer itself (startChild), so the roles also show what a child
// receives from a start: its arguments, environment, working directory and
// standard handles.
//
// Roles:
//   "arguments" A...      writes "[A]" for each argument to standard output
//   "streams" CODE        writes "out\n" to standard output and "err\n" to
//                         standard error, then exits with CODE
//   "directory"           writes its working directory and a line feed, then
//                         copies standard input to standard output until it
//                         ends, then writes "end\n"
//   "environment" NAME... writes "NAME=VALUE\n" for each variable
//   "pid"                 writes its process id and a line feed
//   "exit" CODE           exits with CODE
//   "sleep" MS            sleeps, then exits with 0
//   "grandchild" MS       starts a "sleep" grandchild of 600 s that shares its
//                         standard handles, writes the grandchild's process
//                         id and a line feed, sleeps MS, exits with 0
//   "job-owner" FILE      creates a job, starts a "sleep" member of 600 s in
//                         it, writes the member's process id into FILE (by
//                         a rename, so FILE appears complete) and sleeps
//   "marker-owner" FILE   opens FILE as a marker's owner, writes "ready\n"
//                         and sleeps
//   "handles" V...        writes "1" for each handle value V that is open and
//                         inheritable in this process, else "0", and exits
//                         with the number of such handles
//
// Threads: the helpers are for one test thread at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/refused_start.h"

namespace corventide::testing::roles {

using namespace ::corventide::platform;

inline constexpr char kChildRoleVariable[] = "CORVENTIDE_PLATFORM_TEST_ROLE";
inline constexpr int kLongSleepMs = 600'000;

// ---------------------------------------------------------------------------
// What a role needs of its own process

// This process's standard input, output and error (not owned).
inline FileHandle::Native standardHandle(int stream) {
  return stream == 0   ? standardInputHandle()
         : stream == 1 ? standardOutputHandle()
                       : standardErrorHandle();
}

// Writes `text` to standard output (1) or error (2) byte for byte.
inline void writeStandard(int stream, std::string_view text) {
  FileHandle handle(standardHandle(stream));
  writeAll(handle, text);
  handle.release();  // borrowed
}

// ---------------------------------------------------------------------------
// Other processes

// Waits up to `milliseconds` for process `id` to end.
inline bool waitUntilGone(std::uint32_t id, int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (processAlive(id)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The processes below `root` in the process table, found through their
// parents; to be taken while they all run.
inline std::vector<std::uint32_t> descendantsOf(std::uint32_t root) {
  const std::vector<ProcessEntry> table = listProcesses();
  std::vector<std::uint32_t> found{root};
  for (std::size_t next = 0; next < found.size(); ++next) {
    for (const ProcessEntry& entry : table) {
      if (entry.parentId == found[next] &&
          std::find(found.begin(), found.end(), entry.id) == found.end()) {
        found.push_back(entry.id);
      }
    }
  }
  found.erase(found.begin());
  return found;
}

// Writes a Windows command script at `path` that runs `program` with the
// script's own arguments, as a user's wrapper around llama-server.exe does;
// returns `path`.
inline std::filesystem::path writeCommandWrapper(const std::filesystem::path& path,
                                                 const std::filesystem::path& program) {
  std::ofstream(path, std::ios::binary) << "@\"" << pathToUtf8(program) << "\" %*\r\n";
  return path;
}

// The exit status of a child that terminate() ended.
inline const int kTerminatedExitStatus = killedExitStatus();

// ---------------------------------------------------------------------------
// Starting a role

// A child of this executable playing `role`. Its standard output and error
// go into `reader`'s pipe (when `reader` is given), its input is the null
// device. Without a working directory it keeps this process's own.
struct ChildSpec {
  std::string role;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::string> workingDirectory;
};

inline ProcessSpec processSpecFor(const ChildSpec& child) {
  ProcessSpec spec;
  spec.executable = pathToUtf8(executablePath());
  spec.arguments = child.arguments;
  spec.workingDirectory = child.workingDirectory;
  spec.environment = child.environment;
  spec.environment.emplace_back(kChildRoleVariable, child.role);
  return spec;
}

// A pipe for a child's output and the null device for its input, to be
// named as a child's standard handles.
struct Redirection {
  Redirection() {
    reader = PipeReader::create(writeEnd);
    std::uint32_t nullError = 0;
    input = openNullDevice(nullError);
  }
  bool ok() const { return reader != nullptr && writeEnd.valid() && input.valid(); }
  void applyTo(ProcessSpec& spec) const {
    spec.standardInput = input.native();
    spec.standardOutput = writeEnd.native();
  }
  // Closes this process's copies, as the broker does once a child started:
  // from then on the pipe ends when the child's copies are gone.
  void closeChildEnds() {
    writeEnd.close();
    input.close();
  }

  std::unique_ptr<PipeReader> reader;
  FileHandle writeEnd;
  FileHandle input;
};

// A started role with the read end of its output.
struct StartedChild {
  SpawnResult started;
  std::unique_ptr<PipeReader> output;
};

// Starts `spec` through `job` (or outside any job when null) with its output
// captured; `what` names it in the mark of a refused start.
inline StartedChild startCapturedProcess(Job* job, ProcessSpec spec, const std::string& what) {
  Redirection redirection;
  if (redirection.ok()) redirection.applyTo(spec);
  StartedChild result;
  // A start that fails for no reason of the program's is tried again.
  result.started = startRetryingRefusals(what, [&] {
    return job ? job->spawn(spec) : spawnProcess(spec);
  });
  result.output = std::move(redirection.reader);
  return result;
}

// Starts `child` through `job` (or outside any job when null) with its output
// captured.
inline StartedChild startChild(Job* job, const ChildSpec& child) {
  return startCapturedProcess(job, processSpecFor(child), "the \"" + child.role + "\" role");
}

// A read of `reader` on a thread of its own.
class ReadOnAThread {
 public:
  explicit ReadOnAThread(PipeReader& reader)
      : thread_([this, &reader] {
          char buffer[64];
          result_ = reader.read(buffer, sizeof buffer);
        }) {}
  ~ReadOnAThread() {
    if (thread_.joinable()) thread_.join();
  }
  // The read's result once it has returned; -2 while it still waits.
  std::int64_t result() const { return result_.load(); }
  // Waits for the read to return (for ever, if it never does) and gives its
  // result.
  std::int64_t join() {
    thread_.join();
    return result_.load();
  }

 private:
  std::atomic<std::int64_t> result_{-2};
  std::thread thread_;
};

// A fresh directory below the temporary directory, removed with everything
// in it.
class TempDirectory {
 public:
  TempDirectory() : path_(makeTemporaryDirectory("platform-test-")) {}
  ~TempDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Every byte of `reader` up to the end of its pipe.
inline std::string readToEnd(PipeReader& reader) {
  std::string all;
  char buffer[4096];
  for (;;) {
    const std::int64_t n = reader.read(buffer, sizeof buffer);
    if (n <= 0) return all;
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

// The first line of `reader`, without its line end (CR LF or LF).
inline std::string readLine(PipeReader& reader) {
  std::string text;
  char c;
  while (reader.read(&c, 1) == 1) {
    if (c == '\n') break;
    text += c;
  }
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// ---------------------------------------------------------------------------
// The roles

[[noreturn]] inline void sleepAndExit(int milliseconds, int code = 0) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  std::_Exit(code);
}

inline int numberArgument(const std::vector<std::string>& arguments, std::size_t index) {
  return index < arguments.size() ? std::atoi(arguments[index].c_str()) : 0;
}

[[noreturn]] inline void playRole(std::string_view role, const std::vector<std::string>& arguments) {
  if (role == "arguments") {
    std::string text;
    for (const std::string& argument : arguments) text += "[" + argument + "]";
    writeStandard(1, text);
    std::_Exit(0);
  }
  if (role == "streams") {
    writeStandard(1, "out\n");
    writeStandard(2, "err\n");
    std::_Exit(numberArgument(arguments, 0));
  }
  if (role == "directory") {
    writeStandard(1, pathToUtf8(std::filesystem::current_path()) + "\n");
    char buffer[256];
    for (std::int64_t n; (n = readStandardInput(buffer, sizeof buffer)) > 0;) {
      writeStandard(1, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    writeStandard(1, "end\n");
    std::_Exit(0);
  }
  if (role == "environment") {
    std::string text;
    for (const std::string& name : arguments) text += name + "=" + environmentValue(name.c_str()) + "\n";
    writeStandard(1, text);
    std::_Exit(0);
  }
  if (role == "pid") {
    writeStandard(1, std::to_string(currentProcessId()) + "\n");
    std::_Exit(0);
  }
  if (role == "exit") std::_Exit(numberArgument(arguments, 0));
  if (role == "sleep") sleepAndExit(numberArgument(arguments, 0));
  if (role == "grandchild") {
    ProcessSpec spec = processSpecFor({"sleep", {std::to_string(kLongSleepMs)}, {}, {}});
    spec.standardInput = standardHandle(0);
    spec.standardOutput = standardHandle(1);
    SpawnResult started = spawnProcess(spec);
    if (!started.process) std::_Exit(3);
    writeStandard(1, std::to_string(started.process->processId()) + "\n");
    sleepAndExit(numberArgument(arguments, 0));
  }
  if (role == "job-owner" && !arguments.empty()) {
    std::unique_ptr<Job> job = Job::create();
    if (!job) std::_Exit(3);
    SpawnResult member = job->spawn(processSpecFor({"sleep", {std::to_string(kLongSleepMs)}, {}, {}}));
    if (!member.process || member.jobAssignmentFailed) std::_Exit(4);
    const std::filesystem::path file = pathFromUtf8(arguments[0]);
    std::filesystem::path partial = file;
    partial += ".partial";
    {
      FileHandle out = openForWriting(partial);
      if (!writeAll(out, std::to_string(member.process->processId()))) std::_Exit(5);
    }
    if (!replaceFile(partial, file)) std::_Exit(6);
    sleepAndExit(kLongSleepMs, 7);
  }
  if (role == "marker-owner" && !arguments.empty()) {
    const FileHandle marker = openMarkerAsOwner(pathFromUtf8(arguments[0]));
    if (!marker.valid()) std::_Exit(3);
    writeStandard(1, "ready\n");
    sleepAndExit(kLongSleepMs, 4);
  }
  if (role == "handles") {
    std::string text;
    int found = 0;
    for (const std::string& value : arguments) {
      const bool inherited =
          handleInheritable(static_cast<FileHandle::Native>(std::strtoll(value.c_str(), nullptr, 10)));
      text += inherited ? "1" : "0";
      found += inherited ? 1 : 0;
    }
    writeStandard(1, text);
    std::_Exit(found);
  }
  std::_Exit(99);  // an unknown role
}

// Runs before any test: plays the role this executable was started with.
inline const bool kChildRoleChecked = [] {
  const std::string role = environmentValue(kChildRoleVariable);
  if (!role.empty()) playRole(role, currentProcessArguments());
  return true;
}();

}  // namespace corventide::testing::roles
