// The test-only process inspection must see what it claims, or the checks
// built on it could never fail: a child's life, its arguments, its working
// directory and parent, a handle it inherited, the handle count, file times
// and a socket's half close.
#include "platform/diagnostics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "tests/support/child_roles.h"
#include "tests/support/e2e.h"

namespace corventide::platform {
namespace {

namespace fs = std::filesystem;
namespace testchild = ::corventide::testing::roles;
using testchild::ChildSpec;
using testchild::kLongSleepMs;
using testchild::TempDirectory;

// A sleeping child with a pipe on its standard output whose write end this
// process keeps open too.
struct SleepingChild {
  explicit SleepingChild(std::vector<std::string> extra = {}, std::optional<std::string> workingDirectory = {}) {
    ChildSpec child{"sleep", {std::to_string(kLongSleepMs)}, {}, std::move(workingDirectory)};
    child.arguments.insert(child.arguments.end(), extra.begin(), extra.end());
    ProcessSpec spec = testchild::processSpecFor(child);
    redirection.applyTo(spec);
    started = spawnProcess(spec);
  }
  ~SleepingChild() {
    if (started.process && started.process->running()) {
      started.process->terminate();
      started.process->waitForExit(10000);
    }
  }
  std::uint32_t id() const { return started.process ? started.process->processId() : 0; }

  testchild::Redirection redirection;
  SpawnResult started;
};

TEST(Diagnostics, SeesAChildsLifeArgumentsDirectoryAndParent) {
  TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  SleepingChild child({"a b", "\xC3\xBC"}, pathToUtf8(directory.path()));
  ASSERT_NE(child.started.process, nullptr) << child.started.errorCode;
  const std::uint32_t id = child.id();

  EXPECT_TRUE(processAlive(currentProcessId()));
  EXPECT_TRUE(processAlive(id));
  // Under Wine a child that has only just started can still show the
  // parameters of the process that started it, or none: what it was given
  // shows once it runs.
  const std::vector<std::string> given = {std::to_string(kLongSleepMs), "a b", "\xC3\xBC"};
  testing::waitUntil(
      [&] {
        const std::vector<std::string> shown = processArguments(id);
        std::error_code ignored;
        return shown.size() == 4 && std::equal(given.begin(), given.end(), shown.begin() + 1) &&
               fs::equivalent(processWorkingDirectory(id), directory.path(), ignored);
      },
      5000);
  const std::vector<std::string> arguments = processArguments(id);
  ASSERT_EQ(arguments.size(), 4u);
  EXPECT_EQ(fs::path(arguments[0]).filename(), executablePath().filename());
  EXPECT_EQ(std::vector<std::string>(arguments.begin() + 1, arguments.end()), given);
  std::error_code error;
  EXPECT_TRUE(fs::equivalent(processWorkingDirectory(id), directory.path(), error)) << error.message();

  const std::vector<std::uint32_t> children = childProcesses(currentProcessId());
  EXPECT_NE(std::find(children.begin(), children.end(), id), children.end());
  const std::vector<ProcessEntry> table = listProcesses();
  const auto entry = std::find_if(table.begin(), table.end(),
                                  [id](const ProcessEntry& e) { return e.id == id; });
  ASSERT_NE(entry, table.end());
  EXPECT_EQ(entry->parentId, currentProcessId());

  ASSERT_TRUE(killProcess(id));
  ASSERT_TRUE(child.started.process->waitForExit(10000));
  EXPECT_EQ(child.started.process->exitStatus(), killedExitStatus());
  EXPECT_FALSE(processAlive(id));
  EXPECT_TRUE(processArguments(id).empty());
}

TEST(Diagnostics, TellsAHandleTheChildHoldsFromOneItDoesNot) {
  SleepingChild child;
  ASSERT_NE(child.started.process, nullptr) << child.started.errorCode;
  // The pipe's write end reached the child as its standard output; a socket
  // opened here did not.
  EXPECT_TRUE(processHoldsHandle(child.id(), child.redirection.writeEnd.native()));
  const SocketHandle socket = openStreamSocket();
  ASSERT_NE(socket, kInvalidSocket);
  EXPECT_FALSE(processHoldsHandle(child.id(), socket));
  closeSocket(socket);
}

TEST(Diagnostics, CountsOpenHandles) {
  TempDirectory directory;
  const int before = openHandleCount();
  ASSERT_GT(before, 0);
  {
    const FileHandle file = openForWriting(directory.path() / "counted");
    ASSERT_TRUE(file.valid());
    EXPECT_EQ(openHandleCount(), before + 1);
  }
  EXPECT_EQ(openHandleCount(), before);
}

TEST(Diagnostics, SetsTheLastWriteTimeOfFilesAndDirectories) {
  TempDirectory directory;
  const fs::path file = directory.path() / "file";
  ASSERT_TRUE(writeAll(openForWriting(file), "x"));
  const std::int64_t time = 17'000'000'000'000'000;  // November 2023
  for (const fs::path& path : {file, directory.path()}) {
    SCOPED_TRACE(pathToUtf8(path));
    ASSERT_TRUE(setLastWriteTime(path, time));
    std::error_code error;
    EXPECT_EQ(fileFacts(path, error).lastWrite100ns, time);
  }
  EXPECT_FALSE(setLastWriteTime(directory.path() / "missing", time));
}

TEST(Diagnostics, HalfClosedSocketEndsThePeersStreamButStillReceives) {
  const SocketHandle listener = openStreamSocket();
  ASSERT_TRUE(bindLoopback(listener, 0, false) && listenSocket(listener));
  const SocketHandle client = openStreamSocket();
  ASSERT_TRUE(connectLoopbackSocket(client, localPort(listener), 10000));
  ASSERT_GT(waitReadable(listener, 10000), 0);
  const SocketHandle server = acceptConnection(listener);
  ASSERT_NE(server, kInvalidSocket);
  ASSERT_TRUE(shutdownSending(client));
  char byte = 0;
  ASSERT_GT(waitReadable(server, 10000), 0);
  EXPECT_EQ(recvSome(server, &byte, 1), 0);
  EXPECT_EQ(sendSome(server, "y", 1), 1);
  ASSERT_GT(waitReadable(client, 10000), 0);
  EXPECT_EQ(recvSome(client, &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  for (const SocketHandle socket : {server, client, listener}) closeSocket(socket);
}

}  // namespace
}  // namespace corventide::platform
