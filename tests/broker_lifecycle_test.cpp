// The broker's life from the outside and from its entry point: the command
// line and its exit codes, the endpoint file, the --shutdown client, the idle
// and requested stops, the readiness deadline, and that no llama-server child
// outlives the broker however it ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/endpoint_file.h"
#include "broker/run.h"
#include "tests/support/e2e.h"

namespace corventide {
namespace {

namespace fs = std::filesystem;
using testing::HttpAnswer;
using testing::Process;
using testing::TempDir;

using Clock = std::chrono::steady_clock;

std::int64_t millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A listening socket of the test itself, for a port that must be taken.
class TestListener {
 public:
  TestListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the test's listener could not be set up";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~TestListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A client connection that sends what it is told and is closed on request.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }
  // Everything until the peer closes, or what came within `timeoutMs`.
  std::string receiveAll(int timeoutMs) {
    std::string received;
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }
  // True when the peer has closed the connection (without sending anything).
  bool peerClosed() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return n == 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

const std::string kHealthRequest = "GET /broker/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kHealthAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
    "Connection: close\r\n\r\n{\"status\":\"ok\"}";

// A marker argument that names the llama-server children of one test, so
// that the process table can be searched for them.
std::string childMarker() {
  static std::atomic<int> counter{0};
  return "lifecycle-child-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// The fake llama-server started by an ensure: its `extra` options, then the
// marker.
std::string fakeEnsureBody(const std::string& modelId, const std::string& workingDirectory,
                           const std::string& marker, std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments = {"--model", "/models/" + modelId + ".gguf"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back(marker);
  return testing::ensureBody(modelId, "cpu", testing::fakeServerBinary(), workingDirectory,
                             arguments);
}

// Starts a text and an embedding llama-server through the broker; both must
// come up.
void startBothChildren(int port, const fs::path& workingDirectory, const std::string& marker) {
  std::optional<HttpAnswer> text = testing::httpRequest(
      port, "POST", "/broker/ensure/text", fakeEnsureBody("tiny-a", workingDirectory, marker));
  ASSERT_TRUE(text);
  ASSERT_EQ(text->body, "{\"slot\":\"text\"}");
  std::optional<HttpAnswer> embedding =
      testing::httpRequest(port, "POST", "/broker/ensure/embedding",
                           fakeEnsureBody("embed", workingDirectory, marker, {"--embedding"}));
  ASSERT_TRUE(embedding);
  ASSERT_EQ(embedding->body, "{\"slot\":\"embedding\"}");
  ASSERT_EQ(testing::processesWithArgument(marker).size(), 2u);
}

// True while `pid` exists and is not a zombie.
bool processIsAlive(int pid) {
  const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool noChildLeft(const std::string& marker) {
  return testing::processesWithArgument(marker).empty();
}

// The time stamp of a debug log line whose text after the milliseconds must
// be `rest`: "<year>-MM-DDTHH:MM:SS.mmm" with the year in any number of
// digits and every other field of exactly its width.
std::optional<std::tm> readLogTimeStamp(const std::string& line, const std::string& rest) {
  const std::size_t yearEnd = line.find('-');
  const std::string shape = "-##-##T##:##:##.###";
  if (yearEnd == 0 || yearEnd == std::string::npos || line.size() < yearEnd + shape.size()) {
    return std::nullopt;
  }
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < yearEnd; ++i) {
    if (!isDigit(line[i])) return std::nullopt;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[yearEnd + i];
    if (shape[i] == '#' ? !isDigit(c) : c != shape[i]) return std::nullopt;
  }
  if (line.substr(yearEnd + shape.size()) != rest) return std::nullopt;
  auto field = [&](std::size_t at) { return std::stoi(line.substr(yearEnd + at, 2)); };
  std::tm stamp{};
  stamp.tm_year = std::stoi(line.substr(0, yearEnd)) - 1900;
  stamp.tm_mon = field(1) - 1;
  stamp.tm_mday = field(4);
  stamp.tm_hour = field(7);
  stamp.tm_min = field(10);
  stamp.tm_sec = field(13);
  return stamp;
}

// ---------------------------------------------------------------------------
// The built program.

class BrokerProgram : public ::testing::Test {
 protected:
  fs::path appData() const { return dir.path() / "appdata"; }
  fs::path dataDir() const { return appData() / "CORVENTIDE"; }
  fs::path endpointFile() const { return dataDir() / kEndpointFileName; }
  fs::path consoleFile() const { return dir.path() / "console.txt"; }

  // The broker or the shutdown client with LOCALAPPDATA in the test's tree;
  // its console output goes to consoleFile().
  std::unique_ptr<Process> run(std::vector<std::string> arguments,
                               std::vector<std::pair<std::string, std::string>> setEnv = {},
                               std::vector<std::string> unsetEnv = {}) {
    Process::Options options;
    options.argv = {testing::brokerBinary()};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    // LOCALAPPDATA points into the test's tree unless the caller sets or
    // removes it.
    bool ownValue = false;
    for (const auto& entry : setEnv) ownValue = ownValue || entry.first == "LOCALAPPDATA";
    for (const auto& name : unsetEnv) ownValue = ownValue || name == "LOCALAPPDATA";
    if (!ownValue) options.setEnv.push_back({"LOCALAPPDATA", appData().string()});
    for (auto& entry : setEnv) options.setEnv.push_back(entry);
    options.unsetEnv = std::move(unsetEnv);
    options.workingDirectory = workDir().string();
    options.outputFile = consoleFile().string();
    return std::make_unique<Process>(options);
  }

  // A broker on `port` that has published its endpoint file.
  std::unique_ptr<Process> startBroker(int port, bool debug = false) {
    std::vector<std::string> arguments = {"--port", std::to_string(port)};
    if (debug) arguments.push_back("-debug");
    std::unique_ptr<Process> broker = run(arguments);
    EXPECT_TRUE(testing::waitUntil([&] { return fs::exists(endpointFile()); }, 20000))
        << "the broker did not publish its endpoint file";
    return broker;
  }

  fs::path workDir() const {
    fs::create_directories(dir.path() / "work");
    return dir.path() / "work";
  }

  // Nothing was ever written to the console.
  void expectSilentConsole() {
    EXPECT_EQ(testing::readFile(consoleFile()), "") << "the program wrote to its console";
  }

  TempDir dir;
};

TEST_F(BrokerProgram, BadCommandLinesExitWithOneAndTouchNothing) {
  const std::string port = std::to_string(testing::freePort());
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--shutdown", "now"},
      {"--port"},
      {"--port", port, "-debug", "extra"},
      {"--port", port, "--debug"},
      {"--port", port, "-Debug"},
      {"--port", port, "debug"},
      {"--port", "-debug", port},
      {"-debug", "--port", port},
      {"--Port", port},
      {"-port", port},
      {"--port=" + port},
      {"--SHUTDOWN"},
      {"-shutdown"},
      {"--port", "0"},
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "-" + port},
      {"--port", "x" + port},
      {"--port", ""},
      {"--port", "99999999999"},
      {"--port", "2147483648"},
  };
  for (const auto& arguments : cases) {
    std::string shown;
    for (const auto& a : arguments) shown += " [" + a + "]";
    std::unique_ptr<Process> program = run(arguments);
    EXPECT_EQ(program->waitExit(10000), std::optional<int>(1)) << shown;
  }
  expectSilentConsole();
  EXPECT_FALSE(fs::exists(appData())) << "a bad command line created the data directory";
}

TEST_F(BrokerProgram, PortArgumentIsReadLikeTheStandardConversion) {
  const int port = testing::freePort();
  for (const std::string& argument :
       {" \t" + std::to_string(port), std::to_string(port) + "abc", "+" + std::to_string(port)}) {
    std::unique_ptr<Process> broker = run({"--port", argument});
    ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(endpointFile()); }, 20000))
        << "[" << argument << "]";
    EXPECT_NE(testing::readFile(endpointFile()).find("\r\nport=" + std::to_string(port) + "\r\n"),
              std::string::npos)
        << "[" << argument << "]";
    std::optional<HttpAnswer> answer = testing::httpRequest(port, "GET", "/broker/health");
    ASSERT_TRUE(answer) << "[" << argument << "]";
    EXPECT_EQ(answer->body, "{\"status\":\"ok\"}");
    testing::httpRequest(port, "POST", "/broker/shutdown");
    EXPECT_EQ(broker->waitExit(20000), std::optional<int>(0));
  }
  expectSilentConsole();
}

TEST_F(BrokerProgram, EndpointFileHoldsExactlyThreeLinesAndGoesOnlyAfterTheChildren) {
  const int port = testing::freePort();
  const std::string marker = childMarker();
  std::unique_ptr<Process> broker = startBroker(port);
  EXPECT_EQ(testing::readFile(endpointFile()), "protocol=1\r\nport=" + std::to_string(port) +
                                                   "\r\npid=" + std::to_string(broker->pid()) +
                                                   "\r\n");
  EXPECT_FALSE(fs::exists(dataDir() / kEndpointTemporaryFileName));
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
      if (event->len > 0 && std::string(event->name) == kEndpointFileName) removed = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  for (const int pid : children) {
    if (processIsAlive(pid)) aliveAtRemoval.push_back(pid);
  }
  ::close(watch);
  EXPECT_TRUE(aliveAtRemoval.empty()) << "the endpoint file went before the children";
  EXPECT_FALSE(fs::exists(endpointFile()));
  EXPECT_TRUE(noChildLeft(marker));
  EXPECT_EQ(broker->waitExit(20000), std::optional<int>(0));
  // Without -debug the broker keeps no log of its own.
  EXPECT_FALSE(fs::exists(dataDir() / "logs" / "llm-broker"));
  expectSilentConsole();
}

TEST_F(BrokerProgram, ShutdownClientWithoutEndpointFileExitsWithZero) {
  std::unique_ptr<Process> client = run({"--shutdown"});
  EXPECT_EQ(client->waitExit(10000), std::optional<int>(0));
  // Without LOCALAPPDATA it looks in its current directory, which holds none.
  std::unique_ptr<Process> bare = run({"--shutdown"}, {}, {"LOCALAPPDATA"});
  EXPECT_EQ(bare->waitExit(10000), std::optional<int>(0));
  expectSilentConsole();
}

TEST_F(BrokerProgram, ShutdownClientDeletesAStaleEndpointFile) {
  const std::string stale =
      "protocol=1\r\nport=" + std::to_string(testing::freePort()) + "\r\npid=1\r\n";
  fs::create_directories(dataDir());
  testing::writeFile(endpointFile(), stale);
  std::unique_ptr<Process> client = run({"--shutdown"});
  EXPECT_EQ(client->waitExit(10000), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(endpointFile()));

  // Without a data directory, the file of that name in the current directory.
  for (const std::string& empty : {std::string("unset"), std::string("empty")}) {
    testing::writeFile(workDir() / kEndpointFileName, stale);
    std::unique_ptr<Process> bare =
        empty == "unset" ? run({"--shutdown"}, {}, {"LOCALAPPDATA"})
                         : run({"--shutdown"}, {{"LOCALAPPDATA", ""}});
    EXPECT_EQ(bare->waitExit(10000), std::optional<int>(0)) << empty;
    EXPECT_FALSE(fs::exists(workDir() / kEndpointFileName)) << empty;
  }
  expectSilentConsole();
}

TEST_F(BrokerProgram, ShutdownClientStopsARunningBrokerAndItsChildren) {
  const int port = testing::freePort();
  const std::string marker = childMarker();
  std::unique_ptr<Process> broker = startBroker(port);
  startBothChildren(port, workDir(), marker);

  std::unique_ptr<Process> client = run({"--shutdown"});
  EXPECT_EQ(client->waitExit(20000), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(endpointFile()));
  EXPECT_EQ(broker->waitExit(20000), std::optional<int>(0));
  EXPECT_TRUE(noChildLeft(marker));
  expectSilentConsole();
}

TEST_F(BrokerProgram, ShutdownClientGivesUpOnAPeerThatDoesNotStop) {
  // Something accepts connections at the port but never stops.
  TestListener listener;
  fs::create_directories(dataDir());
  testing::writeFile(endpointFile(), "port=" + std::to_string(listener.port()) + "\r\n");
  const Clock::time_point start = Clock::now();
  std::unique_ptr<Process> client = run({"--shutdown"});
  EXPECT_EQ(client->waitExit(30000), std::optional<int>(1));
  // It polled 20 times, 250 ms apart, before giving up.
  EXPECT_GE(millisecondsSince(start), 20 * 250);
  EXPECT_TRUE(fs::exists(endpointFile()));
  expectSilentConsole();
}

TEST_F(BrokerProgram, TakenPortExitsWithTwoAndPublishesNothing) {
  TestListener listener;
  std::unique_ptr<Process> broker = run({"--port", std::to_string(listener.port())});
  EXPECT_EQ(broker->waitExit(10000), std::optional<int>(2));
  EXPECT_FALSE(fs::exists(endpointFile()));
  expectSilentConsole();
}

TEST_F(BrokerProgram, MissingDataDirectoryEndsTheRunWithOneAfterBinding) {
  const int port = testing::freePort();
  std::unique_ptr<Process> unset = run({"--port", std::to_string(port)}, {}, {"LOCALAPPDATA"});
  EXPECT_EQ(unset->waitExit(10000), std::optional<int>(1));
  std::unique_ptr<Process> empty = run({"--port", std::to_string(port)}, {{"LOCALAPPDATA", ""}});
  EXPECT_EQ(empty->waitExit(10000), std::optional<int>(1));
  // The socket comes first: with the port taken as well, the code is the
  // socket's.
  TestListener listener;
  std::unique_ptr<Process> taken =
      run({"--port", std::to_string(listener.port())}, {}, {"LOCALAPPDATA"});
  EXPECT_EQ(taken->waitExit(10000), std::optional<int>(2));
  EXPECT_TRUE(fs::is_empty(workDir())) << "an endpoint file was written somewhere";
  expectSilentConsole();
}

TEST_F(BrokerProgram, KilledBrokerLeavesNoChildBehind) {
  const int port = testing::freePort();
  const std::string marker = childMarker();
  std::unique_ptr<Process> broker = startBroker(port);
  startBothChildren(port, workDir(), marker);
  broker->kill(SIGKILL);
  EXPECT_EQ(broker->waitExit(10000), std::optional<int>(128 + SIGKILL));
  EXPECT_TRUE(testing::waitUntil([&] { return noChildLeft(marker); }, 10000))
      << "a llama-server child outlived the killed broker";
  // The file stays behind with a port at which nobody listens; the shutdown
  // client clears it.
  EXPECT_TRUE(fs::exists(endpointFile()));
  std::unique_ptr<Process> client = run({"--shutdown"});
  EXPECT_EQ(client->waitExit(10000), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(endpointFile()));
}

TEST_F(BrokerProgram, DebugStartLineIsTheFirstLineOfTheBrokerLog) {
  const int port = testing::freePort();
  const std::time_t before = std::time(nullptr);
  // A local time far from UTC shows a time stamp written in local time.
  std::unique_ptr<Process> broker =
      run({"--port", std::to_string(port), "-debug"}, {{"TZ", "XST+05"}});
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(endpointFile()); }, 20000));
  const fs::path logs = dataDir() / "logs" / "llm-broker";
  fs::path output;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        std::error_code error;
        for (const auto& session : fs::directory_iterator(logs, error)) {
          const std::string name = session.path().filename().string();
          if (name.ends_with("-" + std::to_string(broker->pid())) &&
              fs::exists(session.path() / "output.log")) {
            output = session.path() / "output.log";
            return true;
          }
        }
        return false;
      },
      10000));
  const std::string log = testing::readFile(output);
  const std::string firstLine = log.substr(0, log.find('\n') + 1);
  // "<year>-MM-DDTHH:MM:SS.mmmZ llm-broker pid=<pid> DEBUG <message>\n", the
  // year in as many digits as it has, every other field zero-padded.
  const std::string rest = "Z llm-broker pid=" + std::to_string(broker->pid()) +
                           " DEBUG Broker started in debug mode on port " + std::to_string(port) +
                           ".\n";
  std::optional<std::tm> stamp = readLogTimeStamp(firstLine, rest);
  ASSERT_TRUE(stamp) << firstLine;
  const std::time_t written = ::timegm(&*stamp);
  EXPECT_GE(written, before - 2) << "the time stamp is not UTC";
  EXPECT_LE(written, std::time(nullptr) + 2) << "the time stamp is not UTC";

  testing::httpRequest(port, "POST", "/broker/shutdown");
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

// ---------------------------------------------------------------------------
// runBroker in this process, with shortened limits.

class BrokerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("LOCALAPPDATA");
    if (old != nullptr) savedLocalAppData = old;
    ::setenv("LOCALAPPDATA", (dir.path() / "appdata").c_str(), 1);
    port = testing::freePort();
  }

  void TearDown() override {
    // A run still going would use this test's state: end it first.
    if (run.valid() && run.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      testing::httpRequest(port, "POST", "/broker/shutdown");
      run.wait();
    }
    if (savedLocalAppData) {
      ::setenv("LOCALAPPDATA", savedLocalAppData->c_str(), 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
  }

  fs::path endpointFile() const { return dir.path() / "appdata" / "CORVENTIDE" / kEndpointFileName; }

  // Starts runBroker on a thread of its own and waits until it listens
  // (without connecting, which would count as activity).
  void start(const RunLimits& limits) {
    started = Clock::now();
    run = std::async(std::launch::async, [this, limits] { return runBroker(port, false, limits); });
    ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(endpointFile()); }, 20000));
  }

  bool finished() { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // Waits for runBroker's result; records when it came.
  std::optional<int> result(int timeoutMs) {
    if (run.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
      return std::nullopt;
    }
    ended = Clock::now();
    return run.get();
  }

  static RunLimits idleAfter(std::int64_t milliseconds) {
    RunLimits limits;
    limits.idleLimitNs = milliseconds * 1'000'000;
    return limits;
  }

  TempDir dir;
  std::optional<std::string> savedLocalAppData;
  int port = 0;
  Clock::time_point started;
  Clock::time_point ended;
  std::future<int> run;
};

TEST_F(BrokerRun, WithoutConnectionsStopsOnceIdleForItsLimit) {
  start(idleAfter(1500));
  EXPECT_EQ(result(20000), std::optional<int>(0));
  EXPECT_GE(ended - started, std::chrono::milliseconds(1500));
  EXPECT_FALSE(fs::exists(endpointFile()));
}

TEST_F(BrokerRun, IdleTimeCountsFromTheLatestConnectionStartAndEndsTheChildren) {
  const std::string marker = childMarker();
  start(idleAfter(2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const Clock::time_point connected = Clock::now();
  std::optional<HttpAnswer> ensured = testing::httpRequest(
      port, "POST", "/broker/ensure/text", fakeEnsureBody("tiny-a", dir.path().string(), marker));
  ASSERT_TRUE(ensured);
  EXPECT_EQ(ensured->body, "{\"slot\":\"text\"}");
  EXPECT_EQ(testing::processesWithArgument(marker).size(), 1u);

  EXPECT_EQ(result(20000), std::optional<int>(0));
  EXPECT_GE(ended - connected, std::chrono::milliseconds(2000))
      << "the idle time did not restart with the connection";
  EXPECT_TRUE(noChildLeft(marker));
  EXPECT_FALSE(fs::exists(endpointFile()));
}

TEST_F(BrokerRun, ConnectionLongerThanTheIdleLimitHoldsOffTheStop) {
  start(idleAfter(1000));
  RawClient slow(port);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send("GET /broker/health HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(finished()) << "the broker stopped while a connection was being served";
  const Clock::time_point closed = Clock::now();
  slow.close();
  EXPECT_EQ(result(20000), std::optional<int>(0));
  // Its start lies far enough back: the stop follows at the next pass.
  EXPECT_LT(ended - closed, std::chrono::seconds(10));
}

TEST_F(BrokerRun, ShutdownWaitsForConnectionsAndAcceptsNoMore) {
  start(RunLimits{});
  RawClient slow(port);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send("GET /broker/health HTTP/1.1\r\n"));
  std::optional<HttpAnswer> answer = testing::httpRequest(port, "POST", "/broker/shutdown");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->raw,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
            "Connection: close\r\n\r\n{\"status\":\"stopping\"}");
  // Draining: once the accept loop has seen the stop (within one wait of at
  // most 1 s), a new connection waits in the backlog unanswered.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  std::optional<std::string> late = testing::rawExchange(port, kHealthRequest, 1500);
  EXPECT_EQ(late.value_or("(refused)"), "");
  EXPECT_FALSE(finished());
  // The connection still being served is answered when it completes.
  ASSERT_TRUE(slow.send("Host: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(slow.receiveAll(10000), kHealthAnswer);
  EXPECT_EQ(result(20000), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(endpointFile()));
  // The listening socket is closed: nothing answers at the port any more.
  EXPECT_FALSE(testing::rawExchange(port, kHealthRequest, 1000));
}

// Clients that trickle their heads do not hold off a requested stop beyond
// the head limit.
TEST_F(BrokerRun, ShutdownIsNotHeldByClientsThatTrickleTheirHeads) {
  RunLimits limits;
  limits.clientHeadLimitMs = 1000;
  start(limits);
  std::atomic<bool> stopTrickling{false};
  std::vector<std::thread> tricklers;
  std::atomic<int> closedByBroker{0};
  for (int i = 0; i < 5; ++i) {
    tricklers.emplace_back([&] {
      RawClient client(port);
      const std::string head = "GET /broker/health HTTP/1.1\r\nX-Pad: " + std::string(400, 'a');
      // One byte every 50 ms: 20 s for the whole head.
      for (const char c : head) {
        if (stopTrickling || !client.send(std::string(1, c))) break;
        if (client.peerClosed()) {
          ++closedByBroker;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::optional<HttpAnswer> answer = testing::httpRequest(port, "POST", "/broker/shutdown");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "{\"status\":\"stopping\"}");
  const std::optional<int> code = result(10000);
  stopTrickling = true;
  for (std::thread& trickler : tricklers) trickler.join();
  EXPECT_EQ(code, std::optional<int>(0)) << "the stop waited for the trickling clients";
  EXPECT_EQ(closedByBroker.load(), 5);
}

TEST_F(BrokerRun, ReadinessDeadlineEndsATextLoadThatNeverAnswers) {
  RunLimits limits;
  limits.readinessDeadlineNs = 1'000'000'000;
  start(limits);
  const std::string marker = childMarker();
  const Clock::time_point asked = Clock::now();
  std::optional<HttpAnswer> answer = testing::httpRequest(
      port, "POST", "/broker/ensure/text",
      fakeEnsureBody("silent", dir.path().string(), marker, {"--fake-health-silent"}), {}, 60000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body,
            "{\"slot\":\"text\",\"error\":\"text llama-server startup timed out.\"}");
  // The shortened deadline, not the usual 180 s.
  EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(1000));
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(30));
  // The server that never became ready was stopped.
  EXPECT_TRUE(testing::waitUntil([&] { return noChildLeft(marker); }, 10000));
  testing::httpRequest(port, "POST", "/broker/shutdown");
  EXPECT_EQ(result(20000), std::optional<int>(0));
}

TEST_F(BrokerRun, TakenPortReturnsTwo) {
  TestListener listener;
  EXPECT_EQ(runBroker(listener.port(), false, idleAfter(1000)), 2);
  EXPECT_FALSE(fs::exists(endpointFile()));
}

TEST_F(BrokerRun, MissingDataDirectoryThrowsAndReleasesTheSocket) {
  ::unsetenv("LOCALAPPDATA");
  EXPECT_THROW(runBroker(port, false, idleAfter(1000)), fs::filesystem_error);
  // The listening socket was closed on the way out: the port can be bound
  // again.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// ---------------------------------------------------------------------------
// The command line.

TEST(CommandLineForms, OnlyTheThreeFormsAreAccepted) {
  using Mode = CommandLine::Mode;
  struct Case {
    std::vector<std::string> arguments;
    Mode mode;
    std::int32_t port;
    bool debug;
  };
  const std::vector<Case> cases = {
      {{"--shutdown"}, Mode::Shutdown, 0, false},
      {{"--port", "8765"}, Mode::Run, 8765, false},
      {{"--port", "8765", "-debug"}, Mode::Run, 8765, true},
      {{"--port", "1"}, Mode::Run, 1, false},
      {{"--port", "65535"}, Mode::Run, 65535, false},
      {{"--port", "  8765"}, Mode::Run, 8765, false},
      {{"--port", "+8765"}, Mode::Run, 8765, false},
      {{"--port", "8765abc"}, Mode::Run, 8765, false},
      {{"--port", "08765"}, Mode::Run, 8765, false},
      {{}, Mode::Invalid, 0, false},
      {{"--shutdown", "x"}, Mode::Invalid, 0, false},
      {{"--port"}, Mode::Invalid, 0, false},
      {{"--port", "8765", "-debug", "x"}, Mode::Invalid, 0, false},
      {{"--port", "8765", "--debug"}, Mode::Invalid, 0, false},
      {{"--port", "8765", "-DEBUG"}, Mode::Invalid, 0, false},
      {{"--port", "-debug", "8765"}, Mode::Invalid, 0, false},
      {{"--port", "0"}, Mode::Invalid, 0, false},
      {{"--port", "65536"}, Mode::Invalid, 0, false},
      {{"--port", "-1"}, Mode::Invalid, 0, false},
      {{"--port", "abc"}, Mode::Invalid, 0, false},
      {{"--port", "4294975061"}, Mode::Invalid, 0, false},  // 8765 modulo 2^32
      {{"--Port", "8765"}, Mode::Invalid, 0, false},
      {{"--shutdown "}, Mode::Invalid, 0, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.arguments) shown += " [" + a + "]";
    const CommandLine parsed = parseCommandLine({c.arguments.begin(), c.arguments.end()});
    EXPECT_EQ(parsed.mode, c.mode) << shown;
    if (c.mode == Mode::Run) {
      EXPECT_EQ(parsed.port, c.port) << shown;
      EXPECT_EQ(parsed.debug, c.debug) << shown;
    }
  }
}

}  // namespace
}  // namespace corventide
