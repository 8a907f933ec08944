// Session logs across processes: this test binary, started again with a
// role in its environment, writes the same log as the test that started it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logs/session_log.h"
#include "platform/diagnostics.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/log_support.h"

namespace corventide {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoleVariable = "CORVENTIDE_LOG_TEST_ROLE";
constexpr const char* kGoFileVariable = "CORVENTIDE_LOG_TEST_GO";
constexpr const char* kLogName = "llama-text";
constexpr int kLinesPerWriter = 500;

std::string lineOf(std::uint32_t pid, int index) {
  return "process " + std::to_string(pid) + " line " + std::to_string(index) + "\n";
}

// The child's side. "hold": append one line, report on standard output, wait
// to be killed. "write": wait until the file named by kGoFileVariable exists,
// append kLinesPerWriter lines, exit normally.
[[noreturn]] void runChildRole(std::string_view role) {
  static SessionLog log(kLogName, 2);  // as in the program: destroyed at exit
  const std::uint32_t self = platform::currentProcessId();
  if (role == "hold") {
    log.append("held by " + std::to_string(self) + "\n");
    platform::FileHandle out(platform::standardOutputHandle());
    const bool reported = platform::writeAll(out, "r");
    out.release();  // the process's own handle
    if (!reported) std::_Exit(3);
    for (;;) platform::sleepMilliseconds(1000);
  }
  if (role == "write") {
    const fs::path go = platform::pathFromUtf8(platform::environmentValue(kGoFileVariable));
    std::error_code error;
    while (platform::fileFacts(go, error).kind != platform::FileKind::Regular) {
      platform::sleepMilliseconds(1);
    }
    for (int i = 0; i < kLinesPerWriter; ++i) log.append(lineOf(self, i));
    std::exit(0);
  }
  std::_Exit(2);
}

// Runs before any test when this binary was started as a child.
[[maybe_unused]] const bool kStartedAsChild = [] {
  const std::string role = platform::environmentValue(kRoleVariable);
  if (!role.empty()) runChildRole(role);
  return false;
}();

// A child started from this binary with `role` and LOCALAPPDATA set to
// `dataDirectory`; its standard output is read through `output`. Ended at the
// end of the scope if it still runs.
class ChildProcess {
 public:
  ChildProcess(const char* role, const fs::path& dataDirectory, const fs::path& goFile = {}) {
    platform::ProcessSpec spec;
    spec.executable = platform::pathToUtf8(platform::executablePath());
    spec.environment = {{"LOCALAPPDATA", platform::pathToUtf8(dataDirectory)},
                        {kRoleVariable, role},
                        {kGoFileVariable, platform::pathToUtf8(goFile)}};
    std::uint32_t error = 0;
    platform::FileHandle input = platform::openNullDevice(error);
    platform::FileHandle writeEnd;
    output_ = platform::PipeReader::create(writeEnd);
    if (!input.valid() || output_ == nullptr) return;
    spec.standardInput = input.native();
    spec.standardOutput = writeEnd.native();
    process_ = platform::spawnProcess(spec).process;
  }
  ~ChildProcess() {
    if (process_ && process_->running()) {
      process_->terminate();
      process_->waitForExit(10000);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::uint32_t pid() const { return process_ ? process_->processId() : 0; }
  platform::ChildProcess& process() { return *process_; }
  // The next byte the child writes; 0 when its output ends first.
  char readByte() {
    char byte = 0;
    return output_->read(&byte, 1) == 1 ? byte : 0;
  }
  // Waits for the child's end; its exit status.
  int wait() {
    process_->waitForExit(60'000);
    return process_->exitStatus();
  }

 private:
  std::unique_ptr<platform::PipeReader> output_;
  std::unique_ptr<platform::ChildProcess> process_;
};

class SessionLogAcrossProcesses : public ::testing::Test {
 protected:
  fs::path root() const { return data.path() / "CORVENTIDE" / "logs" / kLogName; }

  testing::TemporaryDirectory data;
  testing::ScopedEnvironment environment{"LOCALAPPDATA", data.path()};
};

TEST_F(SessionLogAcrossProcesses, AKilledWritersSessionIsPrunedByTheNextProcess) {
  ChildProcess child("hold", data.path());
  ASSERT_GT(child.pid(), 0u);
  ASSERT_EQ(child.readByte(), 'r') << "the child never reported";

  const std::vector<fs::path> sessions = testing::sessionDirectories(root());
  ASSERT_EQ(sessions.size(), 1u);
  const fs::path childSession = sessions[0];
  EXPECT_TRUE(childSession.filename().string().ends_with("-" + std::to_string(child.pid())));
  EXPECT_EQ(testing::readFile(childSession / "output.log"), "held by " + std::to_string(child.pid()) + "\n");
  testing::setLastWrite100ns(childSession / "output.log",
                             platform::systemTime100ns() - 8 * testing::k100nsPerDay);

  SessionLog::enforceRetention(root(), 2);
  EXPECT_TRUE(fs::exists(childSession / "output.log")) << "pruned while its process runs";

  ASSERT_TRUE(platform::killProcess(child.pid()));
  const int status = child.wait();
  ASSERT_EQ(status, platform::killedExitStatus());

  SessionLog log(kLogName, 2);
  log.append("next process\n");
  const std::vector<fs::path> after = testing::sessionDirectories(root());
  ASSERT_EQ(after.size(), 1u) << "the killed process's session is still there";
  EXPECT_EQ(after[0], testing::SessionLogTestPeer::sessionDirectory(log));
  EXPECT_EQ(testing::readFile(after[0] / "output.log"), "next process\n");
}

TEST_F(SessionLogAcrossProcesses, TwoProcessesWritingAtOnceKeepTheirOwnSessions) {
  // Outside the data directory, so that it is not part of the tree checked.
  testing::TemporaryDirectory signals;
  const fs::path go = signals.path() / "go";
  ChildProcess first("write", data.path(), go);
  ChildProcess second("write", data.path(), go);
  ASSERT_GT(first.pid(), 0u);
  ASSERT_GT(second.pid(), 0u);
  const std::uint32_t pids[] = {first.pid(), second.pid()};
  testing::writeFile(go, "");  // both start writing now

  for (ChildProcess* child : {&first, &second}) {
    EXPECT_EQ(child->wait(), 0);
  }

  const std::vector<fs::path> sessions = testing::sessionDirectories(root());
  ASSERT_EQ(sessions.size(), 2u);
  for (std::uint32_t pid : pids) {
    const std::string suffix = "-" + std::to_string(pid);
    const auto own = std::find_if(sessions.begin(), sessions.end(), [&suffix](const fs::path& session) {
      return session.filename().string().ends_with(suffix);
    });
    ASSERT_NE(own, sessions.end()) << "no session of " << pid;
    std::string expected;
    for (int i = 0; i < kLinesPerWriter; ++i) expected += lineOf(pid, i);
    EXPECT_EQ(testing::readFile(*own / "output.log"), expected);
    EXPECT_TRUE(fs::exists(*own / ".active")) << "the owner deleted its marker";
    EXPECT_TRUE(platform::openMarkerAsCleaner(*own / ".active").valid()) << "still held after exit";
  }
}

}  // namespace
}  // namespace corventide
