#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace corventide::platform {
namespace {

namespace fs = std::filesystem;

constexpr char kJobOwnerFlag[] = "--process-test-job-owner=";

// ---------------------------------------------------------------------------
// Helper mode: when this binary is started with kJobOwnerFlag, it becomes a
// process that owns a job with one member (`sleep 100`), writes the member's
// pid to the named file and waits to be killed. Decided before main runs.

std::vector<std::string> ownCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  std::string argument;
  while (std::getline(in, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

[[noreturn]] void runJobOwner(const std::string& pidFile) {
  std::unique_ptr<Job> job = Job::create();
  if (!job) _exit(2);
  ProcessSpec spec;
  spec.executable = "/bin/sleep";
  spec.arguments = {"100"};
  SpawnResult started = job->spawn(spec);
  if (!started.process) _exit(3);
  {
    std::ofstream out(pidFile + ".tmp");
    out << started.process->processId() << "\n";
  }
  fs::rename(pidFile + ".tmp", pidFile);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  _exit(4);
}

[[maybe_unused]] const bool kHelperModeChecked = [] {
  for (const std::string& argument : ownCommandLine()) {
    if (argument.rfind(kJobOwnerFlag, 0) == 0) {
      runJobOwner(argument.substr(sizeof kJobOwnerFlag - 1));
    }
  }
  return true;
}();

// ---------------------------------------------------------------------------
// Test helpers

// Every byte of `reader` up to the end of its pipe.
std::string readToEnd(PipeReader& reader) {
  std::string all;
  char buffer[4096];
  for (;;) {
    std::int64_t n = reader.read(buffer, sizeof buffer);
    if (n <= 0) return all;
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads until `text` holds a line feed (or the pipe ends); the first line.
std::string readLine(PipeReader& reader) {
  std::string text;
  char c;
  while (reader.read(&c, 1) == 1) {
    if (c == '\n') return text;
    text += c;
  }
  return text;
}

// True when `pid` no longer runs: no such process, or only its zombie.
bool processGone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

bool waitUntilGone(int pid, int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The targets of a process's open descriptors, by number.
std::map<int, std::string> openDescriptors(const std::string& pid) {
  std::map<int, std::string> targets;
  for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd")) {
    std::error_code error;
    fs::path target = fs::read_symlink(entry.path(), error);
    if (!error) targets[std::stoi(entry.path().filename().string())] = target.string();
  }
  return targets;
}

std::string statusField(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}

class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (fs::temp_directory_path() / "process-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A child whose output is captured: the process spec's standard output is the write
// end of a pipe that the test reads.
struct Captured {
  std::unique_ptr<PipeReader> reader;
  SpawnResult started;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job = Job::create();
    ASSERT_NE(job, nullptr);
  }

  Captured startCaptured(ProcessSpec spec) {
    Captured captured;
    FileHandle writeEnd;
    captured.reader = PipeReader::create(writeEnd);
    EXPECT_NE(captured.reader, nullptr);
    spec.standardOutput = writeEnd.native();
    captured.started = job->spawn(spec);
    return captured;
  }

  static ProcessSpec shell(const std::string& script, std::vector<std::string> extra = {}) {
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", script, "sh"};
    spec.arguments.insert(spec.arguments.end(), extra.begin(), extra.end());
    return spec;
  }

  std::unique_ptr<Job> job;
};

// ---------------------------------------------------------------------------
// Starting a child

TEST_F(ProcessTest, ChildWritesStandardOutputAndErrorIntoOnePipe) {
  Captured child = startCaptured(shell("echo out; echo err >&2; exit 7"));
  ASSERT_NE(child.started.process, nullptr) << child.started.errorCode;
  EXPECT_EQ(readToEnd(*child.reader), "out\nerr\n");
  EXPECT_TRUE(child.started.process->waitForExit(10000));
  EXPECT_EQ(child.started.process->exitStatus(), 7);
}

TEST_F(ProcessTest, ArgumentsReachTheChildUnchangedWithoutAShell) {
  const std::vector<std::string> arguments = {"a b", "", "\"q\"", "$HOME", "back\\", "*", "ü"};
  Captured child = startCaptured(shell("for a in \"$@\"; do printf '[%s]' \"$a\"; done", arguments));
  ASSERT_NE(child.started.process, nullptr);
  EXPECT_EQ(readToEnd(*child.reader), "[a b][][\"q\"][$HOME][back\\][*][ü]");
}

TEST_F(ProcessTest, ExecutableWithoutSlashIsFoundOnThePath) {
  ProcessSpec spec;
  spec.executable = "echo";
  spec.arguments = {"found"};
  Captured child = startCaptured(spec);
  ASSERT_NE(child.started.process, nullptr) << child.started.errorCode;
  EXPECT_EQ(readToEnd(*child.reader), "found\n");
}

TEST_F(ProcessTest, ChildRunsInItsWorkingDirectoryWithTheNullDeviceAsInput) {
  TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  ProcessSpec spec = shell("pwd; cat; echo end");
  spec.workingDirectory = directory.path().string();
  Captured child = startCaptured(spec);
  ASSERT_NE(child.started.process, nullptr);
  EXPECT_EQ(readToEnd(*child.reader), fs::canonical(directory.path()).string() + "\nend\n");
}

TEST_F(ProcessTest, FailedStartsReportTheErrorNumberAndLeaveNoChild) {
  TempDirectory directory;
  const fs::path plainFile = directory.path() / "plain";
  std::ofstream(plainFile) << "not a program";
  struct Case {
    const char* name;
    std::string executable;
    std::string workingDirectory;
    int errorCode;
  };
  const Case cases[] = {
      {"missing executable path", "/nonexistent/llama-server", "", ENOENT},
      {"missing executable on PATH", "no-such-program-for-this-test", "", ENOENT},
      {"missing working directory", "/bin/true", (directory.path() / "gone").string(), ENOENT},
      {"working directory is a file", "/bin/true", plainFile.string(), ENOTDIR},
      {"executable not executable", plainFile.string(), "", EACCES},
      {"empty executable", "", "", ENOENT},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ProcessSpec spec;
    spec.executable = test.executable;
    spec.workingDirectory = test.workingDirectory;
    Captured child = startCaptured(spec);
    EXPECT_EQ(child.started.process, nullptr);
    EXPECT_EQ(child.started.errorCode, test.errorCode);
    // The failed child is gone and holds no write end: the pipe ends.
    EXPECT_EQ(readToEnd(*child.reader), "");
  }
}

TEST_F(ProcessTest, SpawnOutsideAJobWorksTheSameWay) {
  ProcessSpec spec = shell("echo free");
  FileHandle writeEnd;
  auto reader = PipeReader::create(writeEnd);
  ASSERT_NE(reader, nullptr);
  spec.standardOutput = writeEnd.native();
  SpawnResult started = spawnProcess(spec);
  writeEnd.close();
  ASSERT_NE(started.process, nullptr);
  EXPECT_EQ(readToEnd(*reader), "free\n");
  EXPECT_TRUE(started.process->waitForExit(10000));

  spec.executable = "/nonexistent/program";
  started = spawnProcess(spec);
  EXPECT_EQ(started.process, nullptr);
  EXPECT_EQ(started.errorCode, ENOENT);
}

TEST_F(ProcessTest, ChildHoldsOnlyItsStandardStreamsOfTheBrokersDescriptors) {
  // Descriptors of all kinds that the broker holds while it starts a child.
  SocketHandle listener = openStreamSocket();
  ASSERT_NE(listener, kInvalidSocket);
  ASSERT_TRUE(bindLoopback(listener, 0, true));
  ASSERT_TRUE(listenSocket(listener));
  FileHandle otherWriteEnd;
  auto otherPipe = PipeReader::create(otherWriteEnd);
  ASSERT_NE(otherPipe, nullptr);
  TempDirectory directory;
  FileHandle logFile(::open((directory.path() / "log").c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(logFile.valid());
  std::uint32_t nullError = 0;
  FileHandle input = openNullDevice(nullError);
  ASSERT_TRUE(input.valid()) << nullError;

  FileHandle writeEnd;
  auto reader = PipeReader::create(writeEnd);
  ASSERT_NE(reader, nullptr);
  ProcessSpec spec;
  spec.executable = "/bin/sleep";
  spec.arguments = {"30"};
  spec.standardInput = input.native();
  spec.standardOutput = writeEnd.native();
  SpawnResult started = job->spawn(spec);
  ASSERT_NE(started.process, nullptr);

  const std::string pid = std::to_string(started.process->processId());
  std::map<int, std::string> childFds = openDescriptors(pid);
  std::map<int, std::string> ownFds = openDescriptors("self");
  EXPECT_EQ(childFds[0], "/dev/null");
  EXPECT_EQ(childFds[1], ownFds[static_cast<int>(writeEnd.native())]);
  EXPECT_EQ(childFds[2], ownFds[static_cast<int>(writeEnd.native())]);
  // Above the standard streams the child may hold only what this process
  // itself holds without close-on-exec (inherited from whoever started it).
  for (const auto& [number, target] : childFds) {
    if (number <= 2) continue;
    int flags = ::fcntl(number, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) == 0 && ownFds[number] == target)
        << "descriptor " << number << " -> " << target << " leaked into the child";
  }

  started.process->terminate();
  EXPECT_TRUE(started.process->waitForExit(5000));
  closeSocket(listener);
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // The broker ignores SIGPIPE and the spawner blocks every signal; neither may
  // reach the child.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  ProcessSpec spec;
  spec.executable = "/bin/sleep";
  spec.arguments = {"30"};
  SpawnResult started = job->spawn(spec);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_NE(started.process, nullptr);

  const int pid = started.process->processId();
  EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
  const unsigned long long ignored = std::stoull(statusField(pid, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
  // Its own process group.
  EXPECT_EQ(::getpgid(pid), pid);
  started.process->terminate();
  EXPECT_TRUE(started.process->waitForExit(5000));
}

// ---------------------------------------------------------------------------
// Running test, terminate and the bounded wait

TEST_F(ProcessTest, ExitIsCollectedOnceAndRemembered) {
  Captured child = startCaptured(shell("exit 3"));
  ASSERT_NE(child.started.process, nullptr);
  ChildProcess& process = *child.started.process;
  EXPECT_TRUE(process.waitForExit(10000));
  EXPECT_FALSE(process.running());
  EXPECT_FALSE(process.running());
  EXPECT_EQ(process.exitStatus(), 3);
  EXPECT_TRUE(process.waitForExit(0));
  process.terminate();  // a collected child is not signalled again
  EXPECT_EQ(process.exitStatus(), 3);
}

TEST_F(ProcessTest, BoundedWaitGivesUpOnARunningChildAndTerminateEndsIt) {
  ProcessSpec spec;
  spec.executable = "/bin/sleep";
  spec.arguments = {"30"};
  SpawnResult started = job->spawn(spec);
  ASSERT_NE(started.process, nullptr);
  ChildProcess& process = *started.process;
  EXPECT_TRUE(process.running());
  EXPECT_FALSE(process.waitForExit(30));
  EXPECT_TRUE(process.running());
  EXPECT_EQ(process.exitStatus(), -1);
  process.terminate();
  EXPECT_TRUE(process.waitForExit(5000));
  EXPECT_EQ(process.exitStatus(), 128 + SIGKILL);
  EXPECT_TRUE(processGone(process.processId()));
}

TEST_F(ProcessTest, TerminateKillsTheChildsProcessGroup) {
  Captured child = startCaptured(shell("sleep 30 & echo $!; wait"));
  ASSERT_NE(child.started.process, nullptr);
  const int grandchild = std::stoi(readLine(*child.reader));
  EXPECT_FALSE(processGone(grandchild));
  child.started.process->terminate();
  EXPECT_TRUE(child.started.process->waitForExit(5000));
  EXPECT_TRUE(waitUntilGone(grandchild, 5000));
  // Every holder of the write end is gone, so the pipe ends.
  EXPECT_EQ(readToEnd(*child.reader), "");
}

// ---------------------------------------------------------------------------
// The job

TEST_F(ProcessTest, ChildStartedFromAThreadThatEndsKeepsRunning) {
  SpawnResult started;
  std::thread requester([&] {
    ProcessSpec spec;
    spec.executable = "/bin/sleep";
    spec.arguments = {"30"};
    started = job->spawn(spec);
  });
  requester.join();
  ASSERT_NE(started.process, nullptr);
  // A death signal tied to the requesting thread would have fired by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(started.process->running());
  started.process->terminate();
  EXPECT_TRUE(started.process->waitForExit(5000));
}

TEST_F(ProcessTest, ClosingTheJobKillsEveryMembersGroupAndStopsSpawning) {
  // A member that is still running, and one whose leader has already ended
  // while a process of its group lives on.
  Captured running = startCaptured(shell("sleep 30"));
  Captured leaderGone = startCaptured(shell("sleep 30 & echo $!"));
  ASSERT_NE(running.started.process, nullptr);
  ASSERT_NE(leaderGone.started.process, nullptr);
  const int orphan = std::stoi(readLine(*leaderGone.reader));
  EXPECT_TRUE(leaderGone.started.process->waitForExit(10000));
  EXPECT_FALSE(processGone(orphan));

  job->close();
  EXPECT_TRUE(running.started.process->waitForExit(5000));
  EXPECT_EQ(running.started.process->exitStatus(), 128 + SIGKILL);
  EXPECT_TRUE(waitUntilGone(orphan, 5000));

  job->close();  // idempotent
  ProcessSpec spec = shell("exit 0");
  SpawnResult refused = job->spawn(spec);
  EXPECT_EQ(refused.process, nullptr);
  EXPECT_EQ(refused.errorCode, ECANCELED);
}

TEST_F(ProcessTest, ConcurrentSpawnsAllStart) {
  constexpr int kThreads = 8;
  std::vector<SpawnResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { results[i] = job->spawn(shell("exit " + std::to_string(i))); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(results[i].process, nullptr);
    EXPECT_TRUE(results[i].process->waitForExit(10000));
    EXPECT_EQ(results[i].process->exitStatus(), i);
  }
}

TEST(JobOwnerDeath, MemberDiesWithinASecondWhenItsOwnerIsKilled) {
  TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  const fs::path pidFile = directory.path() / "member.pid";
  ProcessSpec spec;
  spec.executable = fs::read_symlink("/proc/self/exe").string();
  spec.arguments = {std::string(kJobOwnerFlag) + pidFile.string()};
  SpawnResult owner = spawnProcess(spec);
  ASSERT_NE(owner.process, nullptr) << owner.errorCode;

  int member = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (member == 0 && std::chrono::steady_clock::now() < deadline && owner.process->running()) {
    std::ifstream in(pidFile);
    if (!(in >> member)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(member, 0) << "the owner did not report its member";
  std::ifstream cmdline("/proc/" + std::to_string(member) + "/cmdline");
  std::string program;
  std::getline(cmdline, program, '\0');
  EXPECT_EQ(program, "/bin/sleep");

  // Only the owner is killed, not its group: the member has a group of its own.
  ASSERT_EQ(::kill(owner.process->processId(), SIGKILL), 0);
  EXPECT_TRUE(owner.process->waitForExit(5000));
  const bool gone = waitUntilGone(member, 1000);
  EXPECT_TRUE(gone);
  if (!gone) ::kill(member, SIGKILL);
}

// ---------------------------------------------------------------------------
// The pipe and the null device

TEST(PipeReaderTest, ReadsBytesThenTheEnd) {
  FileHandle writeEnd;
  auto reader = PipeReader::create(writeEnd);
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(writeEnd.valid());
  EXPECT_TRUE(::fcntl(static_cast<int>(writeEnd.native()), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(::write(static_cast<int>(writeEnd.native()), "abc", 3), 3);
  writeEnd.close();
  EXPECT_EQ(readToEnd(*reader), "abc");
  char c;
  EXPECT_EQ(reader->read(&c, 1), 0);
}

TEST(PipeReaderTest, WakeEndsABlockedReadAndEveryLaterOne) {
  FileHandle writeEnd;
  auto reader = PipeReader::create(writeEnd);
  ASSERT_NE(reader, nullptr);
  std::int64_t result = -2;
  std::thread blocked([&] {
    char buffer[16];
    result = reader->read(buffer, sizeof buffer);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  reader->wake();
  blocked.join();  // hangs (and the suite times out) if wake does not work
  EXPECT_EQ(result, 0);

  // Bytes that are still waiting are not read after a wake.
  ASSERT_EQ(::write(static_cast<int>(writeEnd.native()), "late", 4), 4);
  char buffer[16];
  EXPECT_EQ(reader->read(buffer, sizeof buffer), 0);
}

TEST(NullDeviceTest, OpensForReadingCloseOnExec) {
  std::uint32_t errorCode = 0;
  FileHandle device = openNullDevice(errorCode);
  ASSERT_TRUE(device.valid()) << errorCode;
  const int fd = static_cast<int>(device.native());
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0);
}

}  // namespace
}  // namespace corventide::platform
