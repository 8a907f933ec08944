// POSIX process inspection for platform/diagnostics.h, read from Linux's
// /proc: /proc/<pid>/stat for the state and the parent, cmdline for the
// arguments, cwd for the working directory, fd/ for open descriptors, and
// task/<tid>/children for the children of every thread; a copy of the
// program started with fork, setsid and execv; SIGTERM taken by sigtimedwait.
#include "platform/diagnostics.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/system.h"

namespace corventide::platform {

namespace {

namespace fs = std::filesystem;

std::string procPath(std::uint32_t id, const char* leaf) {
  return "/proc/" + std::to_string(id) + "/" + leaf;
}

// The state letter and the parent id from /proc/<id>/stat; false when the
// process does not exist. The command name in parentheses may hold blanks
// and parentheses itself, so the fields are read after the last ')'.
bool readStat(std::uint32_t id, char& state, std::uint32_t& parent) {
  std::ifstream in(procPath(id, "stat"));
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  long parentId = 0;
  if (!(fields >> state >> parentId)) return false;
  parent = static_cast<std::uint32_t>(parentId);
  return true;
}

bool ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

bool processAlive(std::uint32_t id) {
  char state = 0;
  std::uint32_t parent = 0;
  return readStat(id, state, parent) && !ended(state);
}

bool killProcess(std::uint32_t id) {
  return id != 0 && ::kill(static_cast<pid_t>(id), SIGKILL) == 0;
}

int killedExitStatus() { return 128 + SIGKILL; }

std::vector<ProcessEntry> listProcesses() {
  std::vector<ProcessEntry> processes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const unsigned long id = std::strtoul(name.c_str(), &end, 10);
    if (name.empty() || *end != '\0') continue;
    char state = 0;
    std::uint32_t parent = 0;
    if (!readStat(static_cast<std::uint32_t>(id), state, parent) || ended(state)) continue;
    processes.push_back({static_cast<std::uint32_t>(id), parent});
  }
  return processes;
}

std::vector<std::uint32_t> childProcesses(std::uint32_t parent) {
  // Each thread lists the children it forked; zombies stay listed until they
  // are collected.
  std::set<std::uint32_t> children;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(procPath(parent, "task"), error)) {
    std::ifstream in(task.path() / "children");
    for (std::uint32_t id; in >> id;) children.insert(id);
  }
  return {children.begin(), children.end()};
}

std::vector<std::string> processArguments(std::uint32_t id) {
  std::ifstream in(procPath(id, "cmdline"), std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

fs::path processWorkingDirectory(std::uint32_t id) {
  std::error_code error;
  fs::path directory = fs::read_symlink(procPath(id, "cwd"), error);
  return error ? fs::path() : directory;
}

bool processHoldsHandle(std::uint32_t id, FileHandle::Native handle) {
  // Two descriptors share their object when their /proc links name the same
  // target ("socket:[inode]", "pipe:[inode]" or a path).
  std::error_code error;
  const fs::path own = fs::read_symlink("/proc/self/fd/" + std::to_string(handle), error);
  if (error) return false;
  for (const auto& entry : fs::directory_iterator(procPath(id, "fd"), error)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path(), linkError) == own && !linkError) return true;
  }
  return false;
}

bool setLastWriteTime(const fs::path& path, std::int64_t time100ns) {
  constexpr std::int64_t kPerSecond = 10'000'000;
  std::int64_t seconds = time100ns / kPerSecond;
  std::int64_t rest = time100ns % kPerSecond;
  if (rest < 0) {
    rest += kPerSecond;
    --seconds;
  }
  const struct timespec times[2] = {{static_cast<time_t>(seconds), static_cast<long>(rest * 100)},
                                    {static_cast<time_t>(seconds), static_cast<long>(rest * 100)}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

int openHandleCount() {
  int count = 0;
  std::error_code error;
  for (fs::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

bool shutdownSending(SocketHandle socket) {
  return ::shutdown(static_cast<int>(socket), SHUT_WR) == 0;
}

FileHandle::Native standardInputHandle() { return STDIN_FILENO; }
FileHandle::Native standardOutputHandle() { return STDOUT_FILENO; }
FileHandle::Native standardErrorHandle() { return STDERR_FILENO; }

std::int64_t readStandardInput(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::vector<std::string> currentProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

bool handleInheritable(FileHandle::Native handle) {
  const int flags = ::fcntl(static_cast<int>(handle), F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

std::uint32_t startCopyOfThisProgram(const std::vector<std::string>& arguments) {
  // Everything the child needs is prepared before the fork: between fork and
  // exec it calls only async-signal-safe functions.
  const std::string program = executablePath().string();
  if (program.empty()) return 0;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    ::setsid();  // its own session and group: a kill of this program's group misses it
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return static_cast<std::uint32_t>(pid);
}

namespace {

sigset_t terminationSignal() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  return term;
}

}  // namespace

bool transientStartFailure(std::uint32_t errorCode) { return errorCode == EAGAIN; }

bool terminationRequestsExist() { return true; }

void prepareForTerminationRequests(bool ignore) {
  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM is taken by sigtimedwait: blocked before any thread exists, so
  // that every thread inherits the mask.
  const sigset_t term = terminationSignal();
  if (ignore) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  }
}

void waitForTerminationRequest(std::chrono::steady_clock::time_point deadline, bool ignore) {
  const sigset_t term = terminationSignal();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (ignore) {
      std::this_thread::sleep_for(left);
      continue;
    }
    struct timespec wait = {static_cast<time_t>(left.count() / 1000000000),
                            static_cast<long>(left.count() % 1000000000)};
    if (::sigtimedwait(&term, nullptr, &wait) == SIGTERM) return;
  }
}

}  // namespace corventide::platform
