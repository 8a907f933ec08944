// The broker's life from the outside and from its entry point: the command
// line and its exit codes, the endpoint file, the --shutdown client, the idle
// and requested stops, the readiness deadline, and that no llama-server child
// outlives the broker however it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/endpoint_file.h"
#include "broker/run.h"
#include "platform/path.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "tests/support/broker_program.h"
#include "tests/support/e2e.h"

namespace corventide {
namespace {

namespace fs = std::filesystem;
using testing::BrokerProgram;
using testing::childMarker;
using testing::Clock;
using testing::fakeEnsureBody;
using testing::HttpAnswer;
using testing::kHealthAnswer;
using testing::kHealthRequest;
using testing::millisecondsSince;
using testing::noChildLeft;
using testing::readLogTimeStamp;
using testing::Process;
using testing::RawClient;
using testing::startBothChildren;
using testing::TempDir;
using testing::TestListener;

// Seconds since 1970 of a UTC calendar time (days from the civil date).
std::int64_t utcSeconds(const std::tm& t) {
  const int year = t.tm_year + 1900 - (t.tm_mon < 2 ? 1 : 0);
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int yearOfEra = year - era * 400;
  const int month = t.tm_mon + 1;
  const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + t.tm_mday - 1;
  const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + dayOfEra - 719468;
  return days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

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
  EXPECT_FALSE(fs::exists(dataDir() / testing::kEndpointTemporaryFile));
  startBothChildren(port, workDir(), marker);
  const std::vector<int> children = testing::processesWithArgument(marker);

  // The test looks at the children as soon as it sees the file gone (it
  // polls; the POSIX form is also woken by the removal itself): they must
  // already be dead.
  std::optional<HttpAnswer> answer = testing::httpRequest(port, "POST", "/broker/shutdown");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "{\"status\":\"stopping\"}");
  std::vector<int> aliveAtRemoval;
  const Clock::time_point asked = Clock::now();
  while (fs::exists(endpointFile())) {
    ASSERT_LT(millisecondsSince(asked), 30000) << "the endpoint file was not removed";
  }
  for (const int pid : children) {
    if (testing::processIsAlive(pid)) aliveAtRemoval.push_back(pid);
  }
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
    testing::writeFile(workDir() / testing::kEndpointFile, stale);
    std::unique_ptr<Process> bare =
        empty == "unset" ? run({"--shutdown"}, {}, {"LOCALAPPDATA"})
                         : run({"--shutdown"}, {{"LOCALAPPDATA", ""}});
    EXPECT_EQ(bare->waitExit(10000), std::optional<int>(0)) << empty;
    EXPECT_FALSE(fs::exists(workDir() / testing::kEndpointFile)) << empty;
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

// Two brokers on one data directory: the second replaces the first's
// endpoint file, the first's stop leaves that file alone, and --shutdown then
// finds and stops the second.
TEST_F(BrokerProgram, StopLeavesTheEndpointFileOfABrokerThatReplacedIt) {
  const int firstPort = testing::freePort();
  std::unique_ptr<Process> first = startBroker(firstPort);
  const std::string firstFile = "protocol=1\r\nport=" + std::to_string(firstPort) + "\r\npid=" +
                                std::to_string(first->pid()) + "\r\n";
  ASSERT_TRUE(testing::waitUntil([&] { return testing::readFile(endpointFile()) == firstFile; },
                                 20000));
  const int secondPort = testing::freePort();
  ASSERT_NE(secondPort, firstPort);
  std::unique_ptr<Process> second = run({"--port", std::to_string(secondPort)});
  const std::string secondFile = "protocol=1\r\nport=" + std::to_string(secondPort) +
                                 "\r\npid=" + std::to_string(second->pid()) + "\r\n";
  ASSERT_TRUE(testing::waitUntil([&] { return testing::readFile(endpointFile()) == secondFile; },
                                 20000))
      << "the second broker did not replace the endpoint file";

  std::optional<HttpAnswer> answer = testing::httpRequest(firstPort, "POST", "/broker/shutdown");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "{\"status\":\"stopping\"}");
  EXPECT_EQ(first->waitExit(20000), std::optional<int>(0));
  EXPECT_EQ(testing::readFile(endpointFile()), secondFile);
  EXPECT_TRUE(second->running());

  std::unique_ptr<Process> client = run({"--shutdown"});
  EXPECT_EQ(client->waitExit(20000), std::optional<int>(0));
  EXPECT_EQ(second->waitExit(20000), std::optional<int>(0)) << "--shutdown left the second running";
  EXPECT_FALSE(fs::exists(endpointFile()));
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
  broker->terminate();
  EXPECT_EQ(broker->waitExit(10000), std::optional<int>(testing::terminatedExitStatus()));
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
  const std::int64_t written = utcSeconds(*stamp);
  EXPECT_GE(written, before - 2) << "the time stamp is not UTC";
  EXPECT_LE(written, std::time(nullptr) + 2) << "the time stamp is not UTC";

  testing::httpRequest(port, "POST", "/broker/shutdown");
  EXPECT_EQ(broker->waitExit(20000), std::optional<int>(0));
  expectSilentConsole();
}

// ---------------------------------------------------------------------------
// runBroker in this process, with shortened limits.

class BrokerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string old = platform::environmentValue("LOCALAPPDATA");
    if (!old.empty()) savedLocalAppData = old;
    const std::string value = platform::pathToUtf8(dir.path() / "appdata");
    platform::setEnvironmentValue("LOCALAPPDATA", &value);
    port = testing::freePort();
  }

  void TearDown() override {
    // A run still going would use this test's state: end it first.
    if (run.valid() && run.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      testing::httpRequest(port, "POST", "/broker/shutdown");
      run.wait();
    }
    platform::setEnvironmentValue("LOCALAPPDATA",
                                  savedLocalAppData ? &*savedLocalAppData : nullptr);
  }

  fs::path endpointFile() const { return dir.path() / "appdata" / "CORVENTIDE" / testing::kEndpointFile; }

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
      port, "POST", "/broker/ensure/text", fakeEnsureBody("tiny-a", platform::pathToUtf8(dir.path()), marker));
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

// Clients that trickle their heads or their bodies do not hold off a
// requested stop beyond the request limit. That they were accepted and
// counted shows twice: each had connected before the shutdown request, which
// the broker accepts after them and answers; and the stop comes no earlier
// than the limit after the last of them began to connect, as the broker waits
// for a counted connection until it closes it.
TEST_F(BrokerRun, ShutdownIsNotHeldByClientsThatTrickleTheirRequests) {
  constexpr int kLimitMs = 1000;
  constexpr int kClients = 5;
  struct Case {
    const char* what;
    std::string atOnce;
    std::string trickled;  // one byte every 50 ms: 20 s for all of it
  };
  const std::vector<Case> cases = {
      {"head", "", "GET /broker/health HTTP/1.1\r\nX-Pad: " + std::string(400, 'a')},
      {"body", "POST /broker/ensure/text HTTP/1.1\r\nContent-Length: 400\r\n\r\n",
       std::string(400, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    port = testing::freePort();
    RunLimits limits;
    limits.clientRequestLimitMs = kLimitMs;
    start(limits);
    std::atomic<bool> stopTrickling{false};
    std::atomic<int> connected{0};
    std::atomic<int> closedByBroker{0};
    std::vector<Clock::time_point> connectBegan(kClients);
    std::vector<std::thread> tricklers;
    for (int i = 0; i < kClients; ++i) {
      tricklers.emplace_back([&, i] {
        connectBegan[i] = Clock::now();
        RawClient client(port);
        if (!client.connected() || !client.send(c.atOnce)) return;
        ++connected;
        // The broker's close shows as the end of the connection, or as a
        // failed send.
        for (const char byte : c.trickled) {
          if (stopTrickling) {
            // The run has ended: the broker has closed every connection.
            if (client.endsWithin(5000)) ++closedByBroker;
            break;
          }
          if (!client.send(std::string(1, byte)) || client.endsWithin(0)) {
            ++closedByBroker;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
    const bool allConnected = testing::waitUntil([&] { return connected == kClients; }, 10000);
    std::optional<HttpAnswer> answer;
    if (allConnected) answer = testing::httpRequest(port, "POST", "/broker/shutdown");
    const std::optional<int> code = answer ? result(10000) : std::nullopt;
    stopTrickling = true;
    for (std::thread& trickler : tricklers) trickler.join();
    ASSERT_TRUE(allConnected) << connected.load() << " of the clients connected";
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "{\"status\":\"stopping\"}");
    EXPECT_EQ(closedByBroker.load(), kClients);
    ASSERT_EQ(code, std::optional<int>(0)) << "the stop waited for the trickling clients";
    Clock::time_point lastBegan = connectBegan[0];
    for (const Clock::time_point began : connectBegan) lastBegan = std::max(lastBegan, began);
    EXPECT_GE(ended - lastBegan, std::chrono::milliseconds(kLimitMs))
        << "the stop did not wait for the clients: they were not being served";
  }
}

TEST_F(BrokerRun, ReadinessDeadlineEndsATextLoadThatNeverAnswers) {
  RunLimits limits;
  limits.readinessDeadlineNs = 1'000'000'000;
  start(limits);
  const std::string marker = childMarker();
  const Clock::time_point asked = Clock::now();
  std::optional<HttpAnswer> answer = testing::httpRequest(
      port, "POST", "/broker/ensure/text",
      fakeEnsureBody("silent", platform::pathToUtf8(dir.path()), marker, {"--fake-health-silent"}), {}, 60000);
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
  platform::setEnvironmentValue("LOCALAPPDATA", nullptr);
  EXPECT_THROW(runBroker(port, false, idleAfter(1000)), fs::filesystem_error);
  // The listening socket was closed on the way out: the port can be bound
  // again.
  const platform::SocketHandle socket = platform::openStreamSocket();
  EXPECT_TRUE(platform::bindLoopback(socket, port, false));
  platform::closeSocket(socket);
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
