// Child processes on POSIX: the PATH rule, error numbers, descriptors and
// signals that reach a child, and process groups.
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tests/support/child_roles.h"

namespace corventide::platform {
namespace {

namespace fs = std::filesystem;

namespace testchild = ::corventide::testing::roles;
using testchild::readLine;
using testchild::TempDirectory;
using testchild::readToEnd;
using testchild::waitUntilGone;

// ---------------------------------------------------------------------------
// Test helpers

bool processGone(int pid) { return !testchild::processAlive(static_cast<std::uint32_t>(pid)); }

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

// A child whose output is captured: the process spec's standard output is the write
// end of a pipe that the test reads.
struct Captured {
  std::unique_ptr<PipeReader> reader;
  SpawnResult started;
};

class PosixProcessTest : public ::testing::Test {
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

TEST_F(PosixProcessTest, ExecutableWithoutSlashIsFoundOnThePath) {
  ProcessSpec spec;
  spec.executable = "echo";
  spec.arguments = {"found"};
  Captured child = startCaptured(spec);
  ASSERT_NE(child.started.process, nullptr) << child.started.errorCode;
  EXPECT_EQ(readToEnd(*child.reader), "found\n");
}

TEST_F(PosixProcessTest, FailedStartsReportTheErrorNumberAndLeaveNoChild) {
  TempDirectory directory;
  const fs::path plainFile = directory.path() / "plain";
  std::ofstream(plainFile) << "not a program";
  struct Case {
    const char* name;
    std::string executable;
    std::optional<std::string> workingDirectory;  // none: this process's own
    int errorCode;
  };
  const Case cases[] = {
      {"missing executable path", "/nonexistent/llama-server", std::nullopt, ENOENT},
      {"missing executable on PATH", "no-such-program-for-this-test", std::nullopt, ENOENT},
      {"missing working directory", "/bin/true", (directory.path() / "gone").string(), ENOENT},
      {"working directory is a file", "/bin/true", plainFile.string(), ENOTDIR},
      // Passed as it stands, not taken for "none".
      {"empty working directory", "/bin/true", "", ENOENT},
      {"executable not executable", plainFile.string(), std::nullopt, EACCES},
      {"empty executable", "", std::nullopt, ENOENT},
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

TEST_F(PosixProcessTest, ChildHoldsOnlyItsStandardStreamsOfTheBrokersDescriptors) {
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
  std::map<int, std::string> ownFds = openDescriptors("self");
  // Above the standard streams the child may hold only what this process
  // itself holds without close-on-exec (inherited from whoever started it).
  const auto allowed = [&](int number, const std::string& target) {
    const int flags = ::fcntl(number, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0 && ownFds[number] == target;
  };
  // The child's dynamic loader holds the libraries it maps open for a moment
  // after the exec; a descriptor that leaked stays. So the child is looked at
  // once nothing but allowed descriptors is left, or after a bound.
  std::map<int, std::string> childFds;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    childFds = openDescriptors(pid);
    bool settled = true;
    for (const auto& [number, target] : childFds) {
      if (number > 2 && !allowed(number, target)) settled = false;
    }
    if (settled || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(childFds[0], "/dev/null");
  EXPECT_EQ(childFds[1], ownFds[static_cast<int>(writeEnd.native())]);
  EXPECT_EQ(childFds[2], ownFds[static_cast<int>(writeEnd.native())]);
  for (const auto& [number, target] : childFds) {
    if (number <= 2) continue;
    EXPECT_TRUE(allowed(number, target))
        << "descriptor " << number << " -> " << target << " leaked into the child";
  }

  started.process->terminate();
  EXPECT_TRUE(started.process->waitForExit(5000));
  closeSocket(listener);
}

TEST_F(PosixProcessTest, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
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

TEST_F(PosixProcessTest, TerminateKillsTheChildsProcessGroup) {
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

TEST_F(PosixProcessTest, ClosingTheJobKillsEveryMembersGroupAndStopsSpawning) {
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

// ---------------------------------------------------------------------------
// The pipe and the null device

TEST(PipeReaderTest, TheWriteEndIsCloseOnExec) {
  FileHandle writeEnd;
  auto reader = PipeReader::create(writeEnd);
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(writeEnd.valid());
  EXPECT_TRUE(::fcntl(static_cast<int>(writeEnd.native()), F_GETFD) & FD_CLOEXEC);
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
