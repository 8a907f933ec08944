// Session logs across processes: this test binary, started again with a
// role in its environment, writes the same log as the test that started it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "logs/log_test_support.h"
#include "logs/session_log.h"
#include "platform/file.h"
#include "platform/system.h"

extern char** environ;

namespace corventide {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoleVariable = "CORVENTIDE_LOG_TEST_ROLE";
constexpr const char* kLogName = "llama-text";
constexpr int kLinesPerWriter = 500;
constexpr int kChildChannel = 3;  // the descriptor a child talks to its parent through

std::string lineOf(pid_t pid, int index) {
  return "process " + std::to_string(pid) + " line " + std::to_string(index) + "\n";
}

// The child's side. "hold": append one line, report on the channel, wait to
// be killed. "write": wait until the channel reaches its end, append
// kLinesPerWriter lines, exit normally.
[[noreturn]] void runChildRole(std::string_view role) {
  static SessionLog log(kLogName, 2);  // as in the program: destroyed at exit
  if (role == "hold") {
    log.append("held by " + std::to_string(::getpid()) + "\n");
    const char ready = 'r';
    if (::write(kChildChannel, &ready, 1) != 1) std::_Exit(3);
    for (;;) ::pause();
  }
  if (role == "write") {
    char byte;
    while (::read(kChildChannel, &byte, 1) > 0) {
    }
    for (int i = 0; i < kLinesPerWriter; ++i) log.append(lineOf(::getpid(), i));
    std::exit(0);
  }
  std::_Exit(2);
}

// Runs before any test when this binary was started as a child.
[[maybe_unused]] const bool kStartedAsChild = [] {
  if (const char* role = std::getenv(kRoleVariable)) runChildRole(role);
  return false;
}();

// A child started from this binary with `role`, LOCALAPPDATA set to
// `dataDirectory` and `channel` as its descriptor 3; killed and reaped at the
// end of the scope if it still runs.
class ChildProcess {
 public:
  ChildProcess(const char* role, const fs::path& dataDirectory, int channel) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::strncmp(*variable, "LOCALAPPDATA=", 13) != 0) environment.emplace_back(*variable);
    }
    environment.push_back(std::string("LOCALAPPDATA=") + dataDirectory.string());
    environment.push_back(std::string(kRoleVariable) + "=" + role);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string argv0 = self;
    char* argv[] = {argv0.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel, kChildChannel);
    const int error = ::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) pid_ = -1;
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reaps the child; its wait status.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

class Pipe {
 public:
  Pipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) ends_[0] = ends_[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read() const { return ends_[0]; }
  int write() const { return ends_[1]; }
  void closeRead() { closeEnd(0); }
  void closeWrite() { closeEnd(1); }

 private:
  void closeEnd(int end) {
    if (ends_[end] >= 0) ::close(ends_[end]);
    ends_[end] = -1;
  }
  int ends_[2];
};

class SessionLogAcrossProcesses : public ::testing::Test {
 protected:
  fs::path root() const { return data.path() / "CORVENTIDE" / "logs" / kLogName; }

  logtest::TemporaryDirectory data;
  logtest::ScopedEnvironment environment{"LOCALAPPDATA", data.path().c_str()};
};

TEST_F(SessionLogAcrossProcesses, AKilledWritersSessionIsPrunedByTheNextProcess) {
  Pipe ready;
  ASSERT_GE(ready.read(), 0);
  ChildProcess child("hold", data.path(), ready.write());
  ASSERT_GT(child.pid(), 0);
  ready.closeWrite();
  pollfd wait{ready.read(), POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 60'000), 1) << "the child never reported";
  char byte = 0;
  ASSERT_EQ(::read(ready.read(), &byte, 1), 1);

  const std::vector<fs::path> sessions = logtest::sessionDirectories(root());
  ASSERT_EQ(sessions.size(), 1u);
  const fs::path childSession = sessions[0];
  EXPECT_TRUE(childSession.filename().string().ends_with("-" + std::to_string(child.pid())));
  EXPECT_EQ(logtest::readFile(childSession / "output.log"), "held by " + std::to_string(child.pid()) + "\n");
  logtest::setLastWrite100ns(childSession / "output.log",
                             platform::systemTime100ns() - 8 * logtest::k100nsPerDay);

  SessionLog::enforceRetention(root(), 2);
  EXPECT_TRUE(fs::exists(childSession / "output.log")) << "pruned while its process runs";

  ::kill(child.pid(), SIGKILL);
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  SessionLog log(kLogName, 2);
  log.append("next process\n");
  const std::vector<fs::path> after = logtest::sessionDirectories(root());
  ASSERT_EQ(after.size(), 1u) << "the killed process's session is still there";
  EXPECT_EQ(after[0], SessionLogTestPeer::sessionDirectory(log));
  EXPECT_EQ(logtest::readFile(after[0] / "output.log"), "next process\n");
}

TEST_F(SessionLogAcrossProcesses, TwoProcessesWritingAtOnceKeepTheirOwnSessions) {
  Pipe go;
  ASSERT_GE(go.read(), 0);
  ChildProcess first("write", data.path(), go.read());
  ChildProcess second("write", data.path(), go.read());
  ASSERT_GT(first.pid(), 0);
  ASSERT_GT(second.pid(), 0);
  const pid_t pids[] = {first.pid(), second.pid()};
  go.closeWrite();  // both start writing now

  for (ChildProcess* child : {&first, &second}) {
    const int status = child->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  const std::vector<fs::path> sessions = logtest::sessionDirectories(root());
  ASSERT_EQ(sessions.size(), 2u);
  for (pid_t pid : pids) {
    const std::string suffix = "-" + std::to_string(pid);
    const auto own = std::find_if(sessions.begin(), sessions.end(), [&suffix](const fs::path& session) {
      return session.filename().string().ends_with(suffix);
    });
    ASSERT_NE(own, sessions.end()) << "no session of " << pid;
    std::string expected;
    for (int i = 0; i < kLinesPerWriter; ++i) expected += lineOf(pid, i);
    EXPECT_EQ(logtest::readFile(*own / "output.log"), expected);
    EXPECT_TRUE(fs::exists(*own / ".active")) << "the owner deleted its marker";
    EXPECT_TRUE(platform::openMarkerAsCleaner(*own / ".active").valid()) << "still held after exit";
  }
}

}  // namespace
}  // namespace corventide
