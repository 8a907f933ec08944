// Child processes on Windows: the codes of failed starts, the handles a
// child inherits (only its pipe write end and the null device), the job's
// kill-on-close limit, environment names without letter case, and the
// null device.
#include "platform/process.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/path.h"
#include "platform/socket.h"
#include "platform/socket_test_support.h"
#include "platform/system.h"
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
    std::string workingDirectory;
    std::set<std::uint32_t> codes;  // the codes Windows documents for the case
  };
  const Case cases[] = {
      {"missing executable", pathToUtf8(directory.path() / "llama-server.exe"), "",
       {ERROR_FILE_NOT_FOUND}},
      {"missing executable in a missing directory",
       pathToUtf8(directory.path() / "gone" / "llama-server.exe"), "",
       {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND}},
      {"missing executable on the search path", "no-such-program-for-this-test", "",
       {ERROR_FILE_NOT_FOUND}},
      {"missing working directory", self, pathToUtf8(directory.path() / "gone"),
       {ERROR_DIRECTORY, ERROR_PATH_NOT_FOUND}},
      {"working directory is a file", self, pathToUtf8(plainFile),
       {ERROR_DIRECTORY, ERROR_PATH_NOT_FOUND}},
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
