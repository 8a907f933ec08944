// Child processes on Windows: the codes of failed starts, the limits of the
// working directory and the command line, the handles a child inherits (only
// its pipe write end and the null device), the job's kill-on-close limit, the
// end of a child's whole tree (also behind a .cmd wrapper), environment names
// without letter case, and the null device.
#include "platform/process.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/path.h"
#include "platform/socket.h"
#include "platform/socket_test_support.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "tests/support/child_roles.h"

namespace corventide::platform {
namespace {

namespace fs = std::filesystem;
namespace testchild = ::corventide::testing::roles;
using namespace testchild;

bool inheritable(FileHandle::Native handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) &&
         (flags & HANDLE_FLAG_INHERIT) != 0;
}

std::string handleValue(FileHandle::Native handle) { return std::to_string(handle); }

// An event that any child started with bInheritHandles TRUE would inherit.
class InheritableEvent {
 public:
  InheritableEvent() {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    event_ = ::CreateEventW(&attributes, TRUE, FALSE, nullptr);
  }
  ~InheritableEvent() {
    if (event_ != nullptr) ::CloseHandle(event_);
  }
  FileHandle::Native native() const { return reinterpret_cast<FileHandle::Native>(event_); }

 private:
  HANDLE event_ = nullptr;
};

class Win32ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sockettest::kRuntime.ok());
    job = Job::create();
    ASSERT_NE(job, nullptr);
  }

  std::unique_ptr<Job> job;
};

// ---------------------------------------------------------------------------
// Failed starts

TEST_F(Win32ProcessTest, FailedStartsGiveTheWindowsCodeAndNoChild) {
  TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  const fs::path plainFile = directory.path() / "plain.txt";
  std::ofstream(plainFile) << "not a directory";
  const std::string self = pathToUtf8(executablePath());
  struct Case {
    const char* name;
    std::string executable;
    std::optional<std::string> workingDirectory;  // none: this process's own
    std::set<std::uint32_t> codes;  // the codes Windows documents for the case
  };
  const Case cases[] = {
      {"missing executable", pathToUtf8(directory.path() / "llama-server.exe"), std::nullopt,
       {ERROR_FILE_NOT_FOUND}},
      {"missing executable in a missing directory",
       pathToUtf8(directory.path() / "gone" / "llama-server.exe"), std::nullopt,
       {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND}},
      {"missing executable on the search path", "no-such-program-for-this-test", std::nullopt,
       {ERROR_FILE_NOT_FOUND}},
      {"missing working directory", self, pathToUtf8(directory.path() / "gone"),
       {ERROR_DIRECTORY, ERROR_PATH_NOT_FOUND}},
      {"working directory is a file", self, pathToUtf8(plainFile),
       {ERROR_DIRECTORY, ERROR_PATH_NOT_FOUND}},
      // Passed as it stands, not taken for "none".
      {"empty working directory", self, "", {ERROR_DIRECTORY}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ProcessSpec spec;
    spec.executable = test.executable;
    spec.arguments = {"0"};
    spec.workingDirectory = test.workingDirectory;
    spec.environment = {{kChildRoleVariable, "exit"}};
    Redirection redirection;
    ASSERT_TRUE(redirection.ok());
    redirection.applyTo(spec);
    SpawnResult started = job->spawn(spec);
    redirection.closeChildEnds();
    EXPECT_EQ(started.process, nullptr);
    EXPECT_FALSE(started.jobAssignmentFailed);
    EXPECT_EQ(test.codes.count(started.errorCode), 1u) << "code " << started.errorCode;
    // No child holds the write end: the pipe ends at once.
    EXPECT_EQ(readToEnd(*redirection.reader), "");
  }
}

// ---------------------------------------------------------------------------
// What the system takes: the working directory and the command line

// A chain of directories below `base` whose full path is exactly `length`
// units long, made with the long-path prefix since it may pass MAX_PATH;
// removed, deepest first, with its owner.
class DeepDirectory {
 public:
  DeepDirectory(const std::wstring& base, std::size_t length, wchar_t letter) {
    path_ = base;
    while (path_.size() + 1 < length) {
      // A separator and a name of at most 100 units; the last step never
      // leaves a single unit, which could not hold both.
      const std::size_t left = length - path_.size();
      const std::size_t part = left <= 101 ? left - 1 : (left == 102 ? 50 : 100);
      path_ += L'\\' + std::wstring(part, letter);
      if (!::CreateDirectoryW((L"\\\\?\\" + path_).c_str(), nullptr)) return;
      made_.push_back(path_);
    }
    ok_ = path_.size() == length;
  }
  ~DeepDirectory() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      ::RemoveDirectoryW((L"\\\\?\\" + *it).c_str());
    }
  }
  DeepDirectory(const DeepDirectory&) = delete;
  DeepDirectory& operator=(const DeepDirectory&) = delete;

  bool ok() const { return ok_; }
  const std::wstring& path() const { return path_; }
  std::string utf8() const { return pathToUtf8(fs::path(path_)); }

 private:
  std::wstring path_;
  std::vector<std::wstring> made_;
  bool ok_ = false;
};

// Restores this process's current directory when it goes.
class CurrentDirectoryGuard {
 public:
  CurrentDirectoryGuard() : saved_(fs::current_path()) {}
  ~CurrentDirectoryGuard() { ::SetCurrentDirectoryW(saved_.c_str()); }
  CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
  CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;

 private:
  fs::path saved_;
};

// A start that was refused for a text the system does not take: no child,
// and nothing holds the pipe.
void expectRefusedAsTooLong(StartedChild& child) {
  EXPECT_EQ(child.started.process, nullptr);
  EXPECT_FALSE(child.started.jobAssignmentFailed);
  EXPECT_EQ(child.started.errorCode, static_cast<std::uint32_t>(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_EQ(readToEnd(*child.output), "");
}

TEST_F(Win32ProcessTest, WorkingDirectoryPastTheSystemsLimitFailsBeforeAnyChildStarts) {
  // The system keeps a current directory as a full path that ends in a
  // backslash, in MAX_PATH (260) units with its NUL: 258 units without the
  // backslash, 259 with it. Under Wine a longer one corrupts the creating
  // process's heap and ends it.
  TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  const std::wstring base = fs::absolute(directory.path()).wstring();
  ASSERT_LT(base.size(), 200u) << "the temporary directory is too deep for this test";
  const DeepDirectory longest(base, 258, L'a');
  const DeepDirectory tooLong(base, 259, L'b');
  const DeepDirectory farTooLong(base, 330, L'c');
  ASSERT_TRUE(longest.ok() && tooLong.ok() && farTooLong.ok());
  // A directory below the longest one, named from inside it by a relative
  // text of one unit: its full path has 260 units.
  ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + longest.path() + L"\\x").c_str(), nullptr));
  struct Case {
    const char* name;
    std::string workingDirectory;
    bool starts;
  };
  const Case cases[] = {
      {"258 units", longest.utf8(), true},
      {"258 units and a backslash", longest.utf8() + "\\", true},
      {"259 units", tooLong.utf8(), false},
      {"259 units and a backslash", tooLong.utf8() + "\\", false},
      {"330 units", farTooLong.utf8(), false},
      {"relative text of one unit, full path of 260", "x", false},
  };
  {
    CurrentDirectoryGuard restore;
    ASSERT_TRUE(::SetCurrentDirectoryW(longest.path().c_str())) << ::GetLastError();
    for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      StartedChild child = startChild(job.get(), {"directory", {}, {}, test.workingDirectory});
      if (!test.starts) {
        expectRefusedAsTooLong(child);
        continue;
      }
      ASSERT_NE(child.started.process, nullptr) << child.started.errorCode;
      const std::string output = readToEnd(*child.output);
      const std::size_t feed = output.find('\n');
      ASSERT_NE(feed, std::string::npos) << output;
      EXPECT_TRUE(fs::equivalent(pathFromUtf8(output.substr(0, feed)), longest.path()))
          << output.substr(0, feed);
      EXPECT_TRUE(child.started.process->waitForExit(30000));
    }
  }
  ::RemoveDirectoryW((L"\\\\?\\" + longest.path() + L"\\x").c_str());
}

TEST_F(Win32ProcessTest, CommandLinePastTheSystemsLimitFailsBeforeAnyChildStarts) {
  // CreateProcessW takes 32,767 units with the terminating NUL; under Wine a
  // longer line is cut, and the child loses what stood at its end.
  const ProcessSpec plain = processSpecFor({"arguments", {""}, {}, {}});
  const std::size_t bare =
      windowsCommandLine(plain.executable, plain.arguments, plain.trailingArguments).size();
  for (const std::size_t length : {std::size_t{32766}, std::size_t{32767}, std::size_t{40000}}) {
    SCOPED_TRACE(std::to_string(length) + " units");
    const std::string argument(length - bare, 'x');
    StartedChild child = startChild(job.get(), {"arguments", {argument}, {}, {}});
    if (length > 32766) {
      expectRefusedAsTooLong(child);
      continue;
    }
    ASSERT_NE(child.started.process, nullptr) << child.started.errorCode;
    EXPECT_EQ(readToEnd(*child.output), "[" + argument + "]");
    EXPECT_TRUE(child.started.process->waitForExit(30000));
  }
}

// ---------------------------------------------------------------------------
// Handle inheritance

TEST_F(Win32ProcessTest, AChildInheritsItsPipeAndTheNullDeviceAndNothingElse) {
  // Inheritable handles of every kind the broker holds while it starts a
  // child: the other slot's pipe write end, a socket that became
  // inheritable, and any other object.
  InheritableEvent event;
  ASSERT_TRUE(inheritable(event.native()));
  FileHandle otherWriteEnd;
  auto otherPipe = PipeReader::create(otherWriteEnd);
  ASSERT_NE(otherPipe, nullptr);
  ASSERT_TRUE(inheritable(otherWriteEnd.native()));
  const SocketHandle socket = openStreamSocket();
  ASSERT_NE(socket, kInvalidSocket);
  ASSERT_TRUE(::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT,
                                     HANDLE_FLAG_INHERIT));

  Redirection redirection;
  ASSERT_TRUE(redirection.ok());
  ProcessSpec spec = processSpecFor({"handles",
                                     {handleValue(redirection.writeEnd.native()),
                                      handleValue(redirection.input.native()),
                                      handleValue(event.native()),
                                      handleValue(otherWriteEnd.native()), handleValue(socket)},
                                     {},
                                     {}});
  redirection.applyTo(spec);
  SpawnResult started = job->spawn(spec);
  redirection.closeChildEnds();
  ASSERT_NE(started.process, nullptr) << started.errorCode;
  // Its own two handles are there; the event, the other pipe and the socket
  // are not.
  EXPECT_EQ(readToEnd(*redirection.reader), "11000");
  EXPECT_TRUE(started.process->waitForExit(30000));
  closeSocket(socket);
}

TEST_F(Win32ProcessTest, AChildWithoutRedirectedHandlesInheritsNothing) {
  InheritableEvent event;
  // Its output is not captured: its exit code counts the handles it found.
  ProcessSpec spec = processSpecFor({"handles", {handleValue(event.native())}, {}, {}});
  SpawnResult started = job->spawn(spec);
  ASSERT_NE(started.process, nullptr) << started.errorCode;
  EXPECT_TRUE(started.process->waitForExit(30000));
  EXPECT_EQ(started.process->exitStatus(), 0);

  // The same child shows the handle when it has one: the event itself
  // given as its standard input.
  Redirection redirection;
  ASSERT_TRUE(redirection.ok());
  redirection.applyTo(spec);
  spec.standardInput = event.native();
  started = job->spawn(spec);
  redirection.closeChildEnds();
  ASSERT_NE(started.process, nullptr) << started.errorCode;
  EXPECT_EQ(readToEnd(*redirection.reader), "1");
}

TEST_F(Win32ProcessTest, AClientSeesItsConnectionEndWhileAChildRuns) {
  // The broker closes a client's connection while a llama-server child it
  // started meanwhile still runs: the client must see the end at once, not
  // when the child exits.
  const SocketHandle listener = openStreamSocket();
  ASSERT_TRUE(bindLoopback(listener, 0, true));
  ASSERT_TRUE(listenSocket(listener));
  const SocketHandle client = openStreamSocket();
  ASSERT_TRUE(connectLoopbackSocket(client, localPort(listener), 5000));
  const SocketHandle accepted = acceptConnection(listener);
  ASSERT_NE(accepted, kInvalidSocket);

  StartedChild child = startChild(job.get(), {"sleep", {std::to_string(kLongSleepMs)}, {}, {}});
  ASSERT_NE(child.started.process, nullptr) << child.started.errorCode;
  closeSocket(accepted);
  ASSERT_TRUE(setReceiveTimeout(client, 5000));
  char byte;
  EXPECT_EQ(recvSome(client, &byte, 1), 0) << "the connection stayed open: error "
                                           << ::WSAGetLastError();
  EXPECT_TRUE(child.started.process->running());
  closeSocket(client);

  // Nor does the child hold the listening port.
  const int port = localPort(listener);
  closeSocket(listener);
  const SocketHandle again = openStreamSocket();
  EXPECT_TRUE(bindLoopback(again, port, true)) << "the port is still held";
  closeSocket(again);
}

TEST(Win32NullDeviceTest, OpensInheritableForReadingOnly) {
  std::uint32_t errorCode = 0;
  FileHandle device = openNullDevice(errorCode);
  ASSERT_TRUE(device.valid()) << errorCode;
  EXPECT_TRUE(inheritable(device.native()));
  const HANDLE handle = reinterpret_cast<HANDLE>(device.native());
  char buffer[4];
  DWORD count = 99;
  EXPECT_TRUE(::ReadFile(handle, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(count, 0u);
  DWORD written = 0;
  EXPECT_FALSE(::WriteFile(handle, "x", 1, &written, nullptr));
}

// ---------------------------------------------------------------------------
// The job

TEST_F(Win32ProcessTest, ClosingTheJobKillsItsMembersAndTheirChildren) {
  StartedChild child =
      startChild(job.get(), {"grandchild", {std::to_string(kLongSleepMs)}, {}, {}});
  ASSERT_NE(child.started.process, nullptr) << child.started.errorCode;
  const std::uint32_t grandchild = static_cast<std::uint32_t>(std::stoul(readLine(*child.output)));
  EXPECT_TRUE(processAlive(grandchild));
  EXPECT_TRUE(child.started.process->running());

  job->close();
  EXPECT_TRUE(child.started.process->waitForExit(5000));
  const bool gone = waitUntilGone(grandchild, 5000);
  EXPECT_TRUE(gone);
  if (!gone) killProcess(grandchild);
  // Every holder of the write end is gone: the pipe ends.
  EXPECT_EQ(readToEnd(*child.output), "");

  job->close();  // idempotent
  SpawnResult refused = job->spawn(processSpecFor({"exit", {"0"}, {}, {}}));
  EXPECT_EQ(refused.process, nullptr);
  EXPECT_EQ(refused.errorCode, static_cast<std::uint32_t>(ERROR_CANCELLED));
}

TEST_F(Win32ProcessTest, EndingAChildEndsEverythingItStarted) {
  // The child starts a grandchild; through a wrapper, the command
  // interpreter is the child and runs the program that starts it. Whichever
  // way the child is ended, nothing of its tree may run on.
  TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  const fs::path wrapper = writeCommandWrapper(directory.path() / "wrapper.cmd", executablePath());
  enum class End { Terminate, CloseTheJob };
  struct Case {
    const char* name;
    bool throughWrapper;
    End end;
  };
  const Case cases[] = {
      {"terminate", false, End::Terminate},
      {"terminate a wrapper", true, End::Terminate},
      {"close the job", false, End::CloseTheJob},
      {"close the job of a wrapper", true, End::CloseTheJob},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::unique_ptr<Job> ownJob = Job::create();
    ASSERT_NE(ownJob, nullptr);
    ProcessSpec spec = processSpecFor({"grandchild", {std::to_string(kLongSleepMs)}, {}, {}});
    if (test.throughWrapper) spec.executable = pathToUtf8(wrapper);
    StartedChild child = startCapturedProcess(ownJob.get(), spec, test.name);
    ASSERT_NE(child.output, nullptr);
    const SpawnResult& started = child.started;
    ASSERT_NE(started.process, nullptr) << started.errorCode;
    const std::string line = readLine(*child.output);
    ASSERT_FALSE(line.empty()) << "no grandchild was reported";
    const std::uint32_t grandchild = static_cast<std::uint32_t>(std::stoul(line));
    const std::vector<std::uint32_t> tree = descendantsOf(started.process->processId());
    EXPECT_NE(std::find(tree.begin(), tree.end(), grandchild), tree.end());
    // Through the wrapper: the program, its grandchild and more.
    EXPECT_GE(tree.size(), test.throughWrapper ? 2u : 1u);

    if (test.end == End::Terminate) {
      started.process->terminate();
    } else {
      ownJob->close();
    }
    EXPECT_TRUE(started.process->waitForExit(5000));
    if (test.end == End::Terminate) {
      EXPECT_EQ(started.process->exitStatus(), kTerminatedExitStatus);
    }
    for (const std::uint32_t id : tree) {
      const bool gone = waitUntilGone(id, 5000);
      EXPECT_TRUE(gone) << "process " << id << " of the tree runs on";
      if (!gone) killProcess(id);
    }
    // Nothing holds the write end any more: the pipe ends.
    EXPECT_EQ(readToEnd(*child.output), "");
  }
}

TEST_F(Win32ProcessTest, CloseDuringSpawnsLeavesNoChildOutsideTheJob) {
  // Threads start children until the job refuses them, while the job is
  // closed: every child they got must die with it, none may run on, and a
  // start that the close refuses gives ERROR_CANCELLED.
  constexpr int kThreads = 4;
  std::vector<std::vector<std::unique_ptr<ChildProcess>>> children(kThreads);
  std::atomic<int> started{0};
  std::atomic<int> refusedStarts{0};
  // The first code other than ERROR_CANCELLED and a transient one; 0 for none.
  std::atomic<std::uint32_t> wrongCode{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (;;) {
        SpawnResult result =
            job->spawn(processSpecFor({"sleep", {std::to_string(kLongSleepMs)}, {}, {}}));
        if (result.process) {
          EXPECT_FALSE(result.jobAssignmentFailed) << result.errorCode;
          children[i].push_back(std::move(result.process));
          ++started;
        } else if (result.errorCode == ERROR_CANCELLED) {
          return;  // the job is closed
        } else if (transientStartFailure(result.errorCode)) {
          // A loaded Wine refuses a start now and then for no reason of the
          // job's: try again.
          ++refusedStarts;
        } else {
          std::uint32_t none = 0;
          wrongCode.compare_exchange_strong(none, result.errorCode);
          return;
        }
      }
    });
  }
  constexpr int kTooManyRefusals = 100;
  while (started.load() < kThreads && refusedStarts.load() < kTooManyRefusals &&
         wrongCode.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  job->close();
  for (std::thread& thread : threads) thread.join();
  RecordProperty("refusedStarts", refusedStarts.load());
  EXPECT_EQ(wrongCode.load(), 0u) << "a start failed with a code other than ERROR_CANCELLED";
  EXPECT_LT(refusedStarts.load(), kTooManyRefusals);
  for (const auto& list : children) {
    for (const auto& process : list) {
      EXPECT_TRUE(process->waitForExit(5000)) << "process " << process->processId();
      if (process->running()) process->terminate();
    }
  }
}

TEST_F(Win32ProcessTest, TerminateEndsTheChildWithExitCodeOne) {
  StartedChild child = startChild(job.get(), {"sleep", {std::to_string(kLongSleepMs)}, {}, {}});
  ASSERT_NE(child.started.process, nullptr) << child.started.errorCode;
  child.started.process->terminate();
  EXPECT_TRUE(child.started.process->waitForExit(5000));
  EXPECT_EQ(child.started.process->exitStatus(), 1);
}

// ---------------------------------------------------------------------------
// The child's environment

TEST_F(Win32ProcessTest, AnAddedVariableReplacesOneWhoseNameDiffersOnlyInLetterCase) {
  const std::string old = "old";
  ASSERT_TRUE(setEnvironmentValue("CORVENTIDE_CASE_TEST", &old));
  StartedChild child = startChild(
      job.get(), {"environment", {"CORVENTIDE_CASE_TEST"}, {{"corventide_case_test", "new"}}, {}});
  setEnvironmentValue("CORVENTIDE_CASE_TEST", nullptr);
  ASSERT_NE(child.started.process, nullptr) << child.started.errorCode;
  EXPECT_EQ(readToEnd(*child.output), "CORVENTIDE_CASE_TEST=new\n");
}

}  // namespace
}  // namespace corventide::platform
