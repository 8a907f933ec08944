// POSIX child processes for platform/process.h: fork and execvpe on a spawner
// thread, the output pipe with an eventfd to wake its reader, and the null
// device.
//
// Between fork and exec the child runs only async-signal-safe calls: the
// argument vector, the paths and the descriptors are all prepared before the
// fork, and a failure is reported as its errno through a close-on-exec pipe
// that the parent reads until exec closes it.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace corventide::platform {

struct ChildProcess::State {
  pid_t pid = -1;
  bool ended = false;
  int exitStatus = -1;
};

namespace {

constexpr int kExecFailedExitCode = 127;
constexpr char kNullDevice[] = "/dev/null";

extern "C" char** environ;

// The argument vector of execvpe, pointing into `spec`, which outlives it.
std::vector<char*> argumentVector(const ProcessSpec& spec) {
  std::vector<char*> argv;
  argv.reserve(spec.arguments.size() + spec.trailingArguments.size() + 2);
  argv.push_back(const_cast<char*>(spec.executable.c_str()));
  for (const std::string& argument : spec.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  for (const std::string& argument : spec.trailingArguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

// The child's environment: this process's, with the ProcessSpec's variables added
// or replaced. `storage` holds the "NAME=VALUE" texts the result points into.
std::vector<char*> environmentVector(const ProcessSpec& spec, std::vector<std::string>& storage) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    const std::size_t nameLength =
        equals ? static_cast<std::size_t>(equals - *entry) : std::strlen(*entry);
    bool replaced = false;
    for (const auto& [name, value] : spec.environment) {
      if (name.size() == nameLength && name.compare(0, nameLength, *entry, nameLength) == 0) {
        replaced = true;
      }
    }
    if (!replaced) storage.emplace_back(*entry);
  }
  for (const auto& [name, value] : spec.environment) storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  envp.reserve(storage.size() + 1);
  for (std::string& entry : storage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return envp;
}

void writeAll(int fd, const void* data, std::size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t written = ::write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

[[noreturn]] void failInChild(int reportFd) {
  int code = errno;
  writeAll(reportFd, &code, sizeof code);
  _exit(kExecFailedExitCode);
}

// A descriptor for one of the child's standard streams, moved above 2 so that
// the dup2 calls that follow cannot overwrite one another's source. Async-
// signal-safe.
int standardSource(FileHandle::Native given, int nullFlags) {
  if (given != FileHandle::kInvalid) {
    return ::fcntl(static_cast<int>(given), F_DUPFD_CLOEXEC, 3);
  }
  int nullFd = ::open(kNullDevice, nullFlags | O_CLOEXEC);
  if (nullFd < 0 || nullFd > 2) return nullFd;
  int moved = ::fcntl(nullFd, F_DUPFD_CLOEXEC, 3);
  ::close(nullFd);
  return moved;
}

// The child's side of a start, between fork and exec. Only async-signal-safe
// calls.
[[noreturn]] void runChild(const ProcessSpec& spec, char* const* argv, char* const* envp,
                           bool inJob, pid_t parent, int reportFd) {
  if (inJob) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failInChild(reportFd);
    // The parent may have ended before the death signal was armed.
    if (::getppid() != parent) _exit(kExecFailedExitCode);
  }
  if (::setpgid(0, 0) != 0) failInChild(reportFd);

  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    ::sigaction(signal, &defaultAction, nullptr);  // fails harmlessly for KILL and STOP
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Passed as it stands: chdir refuses an empty text with ENOENT.
  if (spec.workingDirectory && ::chdir(spec.workingDirectory->c_str()) != 0) {
    failInChild(reportFd);
  }

  int input = standardSource(spec.standardInput, O_RDONLY);
  if (input < 0) failInChild(reportFd);
  int output = standardSource(spec.standardOutput, O_WRONLY);
  if (output < 0) failInChild(reportFd);
  if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) {
    failInChild(reportFd);
  }

  ::execvpe(argv[0], argv, envp);
  failInChild(reportFd);
}

// Forks and execs `spec` on the calling thread. `inJob` arms the parent-death
// signal, which ties the child to the life of the calling thread.
SpawnResult forkAndExec(const ProcessSpec& spec, bool inJob) {
  SpawnResult result;
  if (spec.executable.empty()) {
    result.errorCode = ENOENT;
    return result;
  }
  std::vector<char*> argv = argumentVector(spec);
  std::vector<std::string> environmentStorage;
  std::vector<char*> envp;
  char* const* childEnvironment = environ;
  if (!spec.environment.empty() || environ == nullptr) {
    envp = environmentVector(spec, environmentStorage);
    childEnvironment = envp.data();
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    result.errorCode = static_cast<std::uint32_t>(errno);
    return result;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) runChild(spec, argv.data(), childEnvironment, inJob, parent, report[1]);
  int forkError = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    result.errorCode = static_cast<std::uint32_t>(forkError);
    return result;
  }

  // End of file: exec succeeded and closed the child's copy. An error number:
  // the child failed and is ending.
  int childError = 0;
  std::size_t received = 0;
  while (received < sizeof childError) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&childError) + received,
                       sizeof childError - received);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  ::close(report[0]);

  if (received == 0) {
    auto state = std::make_unique<ChildProcess::State>();
    state->pid = pid;
    result.process = std::make_unique<ChildProcess>(std::move(state));
    return result;
  }
  // The child did not get to exec and is ending by itself: collect it.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  result.errorCode = static_cast<std::uint32_t>(
      received == sizeof childError && childError != 0 ? childError : ECHILD);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// ChildProcess

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::~ChildProcess() {
  // Collects an exit that has already happened; a running child is left alone.
  if (!state_->ended) running();
}

std::uint32_t ChildProcess::processId() const { return static_cast<std::uint32_t>(state_->pid); }

int ChildProcess::exitStatus() const { return state_->exitStatus; }

bool ChildProcess::running() {
  if (state_->ended) return false;
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(state_->pid, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0) return true;
  state_->ended = true;
  if (reaped == state_->pid) {
    if (WIFEXITED(status)) state_->exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) state_->exitStatus = 128 + WTERMSIG(status);
  }
  return false;
}

void ChildProcess::terminate() {
  if (state_->ended) return;
  // Until its exit is collected the child's number stays its own, and so does
  // the number of the process group it leads.
  ::kill(-state_->pid, SIGKILL);
  ::kill(state_->pid, SIGKILL);
}

bool ChildProcess::waitForExit(int milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  auto pause = std::chrono::microseconds(200);
  while (running()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Job

struct Job::State {
  struct Request {
    const ProcessSpec* spec;
    SpawnResult result;
    bool done = false;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Request*> queue;
  bool closed = false;
  std::vector<int> memberGroups;
  std::thread spawner;

  void serve();
  void addMember(int pid);
};

void Job::State::serve() {
  // Signals go to other threads; a child forked here starts with all of them
  // blocked until it has reset their dispositions.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);

  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [this] { return closed || !queue.empty(); });
    if (queue.empty()) return;
    Request* request = queue.front();
    queue.pop_front();
    if (closed) {
      request->result.errorCode = ECANCELED;
    } else {
      lock.unlock();
      SpawnResult result = forkAndExec(*request->spec, true);
      lock.lock();
      if (result.process) addMember(static_cast<int>(result.process->processId()));
      request->result = std::move(result);
    }
    request->done = true;
    changed.notify_all();
  }
}

void Job::State::addMember(int pid) {
  // Groups that have no process left are forgotten, so the list stays short
  // over a long run and close() signals only groups that still exist.
  std::erase_if(memberGroups, [](int group) { return ::kill(-group, 0) != 0 && errno == ESRCH; });
  memberGroups.push_back(pid);
}

Job::Job(std::unique_ptr<State> state) : state_(std::move(state)) {}

Job::~Job() { close(); }

std::unique_ptr<Job> Job::create() {
  auto state = std::make_unique<State>();
  State* raw = state.get();
  try {
    raw->spawner = std::thread([raw] { raw->serve(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::unique_ptr<Job>(new Job(std::move(state)));
}

SpawnResult Job::spawn(const ProcessSpec& spec) {
  State::Request request{&spec, {}, false};
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->closed) {
    request.result.errorCode = ECANCELED;
    return std::move(request.result);
  }
  state_->queue.push_back(&request);
  state_->changed.notify_all();
  state_->changed.wait(lock, [&request] { return request.done; });
  return std::move(request.result);
}

void Job::close() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
  if (state_->spawner.joinable()) state_->spawner.join();
  std::vector<int> groups;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    groups.swap(state_->memberGroups);
  }
  for (int group : groups) ::kill(-group, SIGKILL);
}

SpawnResult spawnProcess(const ProcessSpec& spec) { return forkAndExec(spec, false); }

// ---------------------------------------------------------------------------
// PipeReader

struct PipeReader::State {
  int readFd = -1;
  int wakeFd = -1;  // eventfd: readable once wake() has been called

  ~State() {
    if (readFd >= 0) ::close(readFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

PipeReader::PipeReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

PipeReader::~PipeReader() = default;

std::unique_ptr<PipeReader> PipeReader::create(FileHandle& writeEnd, std::uint32_t* errorCode) {
  writeEnd.close();
  auto state = std::make_unique<State>();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    if (errorCode) *errorCode = static_cast<std::uint32_t>(errno);
    return nullptr;
  }
  state->readFd = ends[0];
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeFd < 0) {
    if (errorCode) *errorCode = static_cast<std::uint32_t>(errno);
    ::close(ends[1]);
    return nullptr;
  }
  writeEnd = FileHandle(ends[1]);
  return std::unique_ptr<PipeReader>(new PipeReader(std::move(state)));
}

std::int64_t PipeReader::read(char* buffer, std::size_t size) {
  pollfd watched[2] = {{state_->wakeFd, POLLIN, 0}, {state_->readFd, POLLIN, 0}};
  for (;;) {
    int ready = ::poll(watched, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (watched[0].revents != 0) return 0;
    if (watched[1].revents == 0) continue;
    ssize_t n = ::read(state_->readFd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void PipeReader::wake() {
  std::uint64_t one = 1;
  writeAll(state_->wakeFd, &one, sizeof one);
}

// ---------------------------------------------------------------------------

FileHandle openNullDevice(std::uint32_t& errorCode) {
  int fd = ::open(kNullDevice, O_RDONLY | O_CLOEXEC);
  if (fd < 0) errorCode = static_cast<std::uint32_t>(errno);
  return FileHandle(fd);
}

}  // namespace corventide::platform
