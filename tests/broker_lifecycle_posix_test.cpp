// The broker program's POSIX-only life: the endpoint file's removal seen by
// inotify the moment it happens, a connection thread refused by a task limit
// (prlimit and setpriv as root), the accept loop at the descriptor limit
// (prlimit, CPU time and descriptors from /proc), and the signals it ignores.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "broker/endpoint_file.h"
#include "tests/support/broker_program.h"
#include "tests/support/e2e.h"

namespace corventide {
namespace {

namespace fs = std::filesystem;
using testing::BrokerProgram;
using testing::childMarker;
using testing::HttpAnswer;
using testing::kHealthAnswer;
using testing::kHealthRequest;
using testing::noChildLeft;
using testing::Process;
using testing::RawClient;
using testing::startBothChildren;

TEST_F(BrokerProgram, EndpointFileGoesOnlyAfterTheChildrenSeenAtItsRemoval) {
  const int port = testing::freePort();
  const std::string marker = childMarker();
  std::unique_ptr<Process> broker = startBroker(port);
  startBothChildren(port, workDir(), marker);
  const std::vector<int> children = testing::processesWithArgument(marker);

  // Woken the moment the file is removed, the test looks at the children at
  // once: they must already be dead.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dataDir().c_str(), IN_DELETE), 0);
  std::optional<HttpAnswer> answer = testing::httpRequest(port, "POST", "/broker/shutdown");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "{\"status\":\"stopping\"}");
  bool removed = false;
  std::vector<int> aliveAtRemoval;
  while (!removed) {
    pollfd ready{watch, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "the endpoint file was not removed";
    alignas(inotify_event) char events[4096];
    const ssize_t length = ::read(watch, events, sizeof events);
    ASSERT_GT(length, 0);
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && std::string(event->name) == testing::kEndpointFile) removed = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  for (const int pid : children) {
    if (testing::processIsAlive(pid)) aliveAtRemoval.push_back(pid);
  }
  ::close(watch);
  EXPECT_TRUE(aliveAtRemoval.empty()) << "the endpoint file went before the children";
  EXPECT_FALSE(fs::exists(endpointFile()));
  EXPECT_TRUE(noChildLeft(marker));
  EXPECT_EQ(broker->waitExit(20000), std::optional<int>(0));
  expectSilentConsole();
}

// A connection thread that cannot be started costs that one connection only:
// the broker goes on, and every other connection is still counted out, so
// the orderly stop still comes. Threads are made scarce with a task limit for
// a user of the test's own, which needs root.
TEST_F(BrokerProgram, ConnectionThreadThatCannotStartClosesOnlyItsConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the broker under a task limit";
  // A user id of this test alone (no other process runs as it, so the task
  // count under the limit is the broker's own).
  const int user = 40000 + ::getpid() % 20000;
  fs::create_directories(dataDir());
  for (const fs::path& path : {dir.path(), appData(), dataDir(), workDir()}) {
    ASSERT_EQ(::chown(path.c_str(), user, user), 0) << path;
  }
  const int port = testing::freePort();
  Process::Options options;
  options.argv = {"/usr/bin/prlimit",
                  "--nproc=12",
                  "/usr/bin/setpriv",
                  "--reuid=" + std::to_string(user),
                  "--regid=" + std::to_string(user),
                  "--clear-groups",
                  testing::brokerBinary(),
                  "--port",
                  std::to_string(port),
                  "-debug"};
  options.setEnv = {{"LOCALAPPDATA", appData().string()}};
  options.workingDirectory = workDir().string();
  options.outputFile = consoleFile().string();
  Process broker(options);
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(endpointFile()); }, 20000));

  // Hold connections open, each with its own connection thread, until the
  // limit refuses threads: those connections are closed unanswered.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(held.back()->connected());
  }
  std::size_t refused = 0;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        refused = 0;
        for (auto& client : held) refused += client->peerClosed() ? 1 : 0;
        return refused > 0;
      },
      10000))
      << "every connection got a thread; the limit did not bite";
  ASSERT_LT(refused, held.size()) << "no connection thread could start at all";
  EXPECT_TRUE(broker.running());

  // The connections that did get a thread are served as usual.
  for (auto& client : held) {
    if (client->peerClosed()) continue;
    ASSERT_TRUE(client->send(kHealthRequest));
    EXPECT_EQ(client->receiveAll(10000), kHealthAnswer);
  }
  held.clear();
  std::optional<HttpAnswer> later;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        later = testing::httpRequest(port, "GET", "/broker/health");
        return later && later->status == 200;
      },
      10000));

  // Every connection was uncounted: the stop is not held off.
  testing::httpRequest(port, "POST", "/broker/shutdown");
  EXPECT_EQ(broker.waitExit(20000), std::optional<int>(0));
  bool logged = false;
  for (const auto& entry : fs::recursive_directory_iterator(dataDir() / "logs" / "llm-broker")) {
    if (entry.path().filename() == "output.log" &&
        testing::readFile(entry.path()).find(" DEBUG Connection thread could not be started.\n") !=
            std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  expectSilentConsole();
}

// The CPU time (user and system) that a process has used, in clock ticks.
long long cpuTicksOf(int pid) {
  const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // After the name: state, then ten fields up to utime and stime.
  for (int i = 0; i < 11 && fields >> field; ++i) {
  }
  long long user = 0;
  long long system = 0;
  if (!(fields >> user >> system)) return -1;
  return user + system;
}

std::size_t openDescriptorsOf(int pid) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return count;
}

// With every descriptor taken, accept fails while connections wait in the
// listening queue. The broker pauses after such a failure instead of trying
// again at once, and serves the waiting connections once descriptors are
// free again.
TEST_F(BrokerProgram, AcceptLoopAtTheDescriptorLimitPausesAndServesAgain) {
  constexpr int kDescriptorLimit = 64;
  const int port = testing::freePort();
  Process::Options options;
  options.argv = {"/usr/bin/prlimit", "--nofile=" + std::to_string(kDescriptorLimit),
                  testing::brokerBinary(), "--port", std::to_string(port)};
  options.setEnv = {{"LOCALAPPDATA", appData().string()}};
  options.workingDirectory = workDir().string();
  options.outputFile = consoleFile().string();
  Process broker(options);
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(endpointFile()); }, 20000));

  // Idle connections take the broker's descriptors; the ones beyond the limit
  // and a health request wait in the queue.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 2 * kDescriptorLimit; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  ASSERT_TRUE(testing::waitUntil(
      [&] { return openDescriptorsOf(broker.pid()) >= static_cast<std::size_t>(kDescriptorLimit); },
      20000))
      << "the broker never reached its descriptor limit";
  RawClient waiting(port);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send(kHealthRequest));

  // A loop that tried again at once would use the whole window; a generous
  // bound tells the two apart on a loaded machine too.
  const long long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const long long before = cpuTicksOf(broker.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long long used = cpuTicksOf(broker.pid()) - before;
  ASSERT_GE(before, 0);
  EXPECT_LT(used, 2 * ticksPerSecond / 4)
      << "the accept loop used " << used << " of " << 2 * ticksPerSecond
      << " ticks while every descriptor was taken";
  EXPECT_TRUE(broker.running());

  // Descriptors free again: the waiting request and new ones are served.
  idle.clear();
  EXPECT_EQ(waiting.receiveAll(20000), kHealthAnswer);
  const std::optional<HttpAnswer> fresh = testing::httpRequest(port, "GET", "/broker/health");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  testing::httpRequest(port, "POST", "/broker/shutdown");
  EXPECT_EQ(broker.waitExit(20000), std::optional<int>(0));
  expectSilentConsole();
}

// The broker ignores SIGPIPE, so that a write to a peer that went away fails
// instead of ending it; it was started with the signal at its default action.
TEST_F(BrokerProgram, RunsWithTheBrokenPipeSignalIgnored) {
  const int port = testing::freePort();
  std::unique_ptr<Process> broker = startBroker(port);
  ASSERT_TRUE(broker->running());
  // "SigIgn:" in /proc/PID/status: the ignored signals as a hexadecimal mask.
  const std::string status = testing::readFile("/proc/" + std::to_string(broker->pid()) + "/status");
  const std::size_t field = status.find("\nSigIgn:");
  ASSERT_NE(field, std::string::npos) << status;
  const unsigned long long ignored =
      std::stoull(status.substr(field + std::string("\nSigIgn:").size()), nullptr, 16);
  EXPECT_NE(ignored & (1ULL << (SIGPIPE - 1)), 0u);
  testing::httpRequest(port, "POST", "/broker/shutdown");
  EXPECT_EQ(broker->waitExit(20000), std::optional<int>(0));
  expectSilentConsole();
}

}  // namespace
}  // namespace corventide
