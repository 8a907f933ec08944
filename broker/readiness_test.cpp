/*
 * Checks how the broker decides that a llama-server is ready, in three layers that build on each
 * other. First a single health probe is run against scripted servers, then the wait that repeats
 * probes until an answer, the child's exit or the deadline ends it, and last the ensure step that
 * parses a request, starts the server and waits for it. In the wait tests the real child never
 * listens, and a scripted server takes over the slot's port, so the child has to be started first.
 * The slot's mutex is held around each wait and ensure, so tests must let go of it before they
 * call either.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "broker/llama_slot.h"
#include "broker/protocol/json.h"
#include "tests/support/broker_fixture.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/system.h"

namespace corventide {
namespace {

using testing::BrokerTest;
using testing::ScriptedServer;
using Clock = std::chrono::steady_clock;

// Nanoseconds in one millisecond. The deadlines are spans in nanoseconds, so 20'000 * kMs is 20
// seconds, while the probe timeout is a plain count of milliseconds.
constexpr std::int64_t kMs = 1'000'000;

// ---------------------------------------------------------------------------
// One probe

TEST(HealthProbe, ReadyOnlyForAnAnswerWithTheMarkerInItsFirstRead) {
  struct Case {
    const char* name;
    std::string answer;
    bool ready;
  };
  // The pairs sit on both sides of each limit. "ab 200 cdefg" is 12 bytes and "ab 200 cdef" is 11,
  // so only the length differs. "HTTP/1.1 200" with its line ends is 16 bytes, long enough, but
  // has no blank after the code. With 64 x's in front, the marker starts just past the bytes that
  // are looked at.
  const Case cases[] = {
      {"status 200", testing::kReadyAnswer, true},
      {"status 503", testing::kLoadingAnswer, false},
      {"marker outside the status line", "HTTP/1.1 404 Not Found\r\nX-Note: 200 ok\r\n\r\n", true},
      {"twelve bytes are enough", "ab 200 cdefg", true},
      {"eleven bytes are not", "ab 200 cdef", false},
      {"marker needs both blanks", "HTTP/1.1 200\r\n\r\n", false},
      {"only the first 64 bytes count", std::string(64, 'x') + " 200 OK\r\n\r\n", false},
      {"closed without an answer", "", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new server for each case, so that no answer or connection carries over from the case
    // before.
    ScriptedServer server(0, ScriptedServer::answering(test.answer));
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(probeLlamaHealth(server.port()), test.ready);
  }
}

TEST(HealthProbe, SendsTheHealthRequestAndLooksAtOneReadOnly) {
  std::mutex mutex;
  std::string received;
  ScriptedServer server(0, [&](platform::SocketHandle connection, int) {
    // The head is stored before anything is sent, so it is in place by the time the probe has read
    // its first piece.
    std::string head = ScriptedServer::readHead(connection);
    {
      std::lock_guard<std::mutex> lock(mutex);
      received = head;
    }
    // The status code comes in a second piece, after the probe's one read.
    ScriptedServer::sendText(connection, "HTTP/1.1 ");
    // The pause keeps the two pieces from arriving together. In one read they would form "HTTP/1.1
    // 200 OK", which holds the marker, and the probe would say ready.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ScriptedServer::sendText(connection, "200 OK\r\nContent-Length: 0\r\n\r\n");
    return true;
  });
  ASSERT_TRUE(server.listening());
  EXPECT_FALSE(probeLlamaHealth(server.port()));
  // The handler may still be in its pause or second send when the probe returns, so the shared
  // string is read under the mutex.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(received, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST(HealthProbe, NothingListeningIsNotReady) {
  // A bound socket that does not listen refuses every connection.
  const platform::SocketHandle bound = platform::openStreamSocket();
  // Port 0 lets the system pick a free port. The socket stays open until the probe is over, so
  // that no other program can take the port and listen on it.
  ASSERT_TRUE(platform::bindLoopback(bound, 0, false));
  EXPECT_FALSE(probeLlamaHealth(platform::localPort(bound)));
  platform::closeSocket(bound);
}

TEST(HealthProbe, ServerThatNeverAnswersIsNotReadyOnceTheLimitPasses) {
  // A handler that returns false sends nothing and leaves the connection open, so only the probe's
  // own limit can end the read.
  ScriptedServer server(0, [](platform::SocketHandle, int) { return false; });
  ASSERT_TRUE(server.listening());
  const auto begin = Clock::now();
  EXPECT_FALSE(probeLlamaHealth(server.port(), 200));
  // The lower bound shows that the probe did wait and was not simply refused; it is 50 ms under
  // the limit of 200 to allow for coarse timers.
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(150));
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));  // the server holds it for 10 s
}

// ---------------------------------------------------------------------------
// The readiness wait

class WaitTest : public BrokerTest {
 protected:
  // Starts the fake llama-server with `options`; it does not listen itself
  // (held in its listen delay, or ending first), the test serves its port.
  void startChild(std::vector<std::string> options) {
    // The delay of 60 s outlasts every deadline used here, so the child does not compete with the
    // scripted server for the slot's port.
    options.insert(options.end(), {"--fake-listen-delay-ms", "60000"});
    std::string error;
    ASSERT_TRUE(start(broker.textSlot, "text", testing::fakeConfig("waited", options), error))
        << error;
  }

  // Locks the slot for the call, so a test that already holds this mutex would deadlock.
  // `deadlineNs` is counted from the start of the wait, which is why 0 has passed at once.
  bool wait(std::string& error, std::int64_t deadlineNs, int probeTimeoutMs = limits::kProbeTimeoutMs) {
    std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
    return broker.waitForLlamaServer(broker.textSlot, "text", error, deadlineNs, probeTimeoutMs);
  }

  LlamaSlot& slot() { return broker.textSlot; }
};

TEST_F(WaitTest, ReadyOnTheFirstProbeParsesTheGpuLinesAndMarksTheSlot) {
  startChild({"--fake-print", "- Vulkan0: Wait GPU (drv)", "--fake-print",
              "load_tensors: offloaded 3/9 layers to GPU"});
  ScriptedServer server(slot().port, ScriptedServer::answering(testing::kReadyAnswer));
  ASSERT_TRUE(server.listening());
  // The child's output is collected while the test runs on. The wait succeeds on its first probe
  // here, so without this pause it could parse the GPU lines before they had arrived.
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(slot().gpuLinesMutex);
        return slot().gpuLines.find("layers to GPU") != std::string::npos;
      },
      10000));
  // Messages of earlier tests may be present too, so the tests compare counts from before and
  // after instead of expecting exactly one.
  const std::size_t readyBefore = testing::debugMessagesWith("text llama-server is ready in").size();
  // A successful wait must leave the error text alone, which an empty string could not show.
  std::string error = "untouched";
  EXPECT_TRUE(wait(error, 20'000 * kMs));
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(slot().configured);
  EXPECT_EQ(slot().gpuDevice, "Wait GPU");
  EXPECT_EQ(slot().gpuOffloadedLayers, 3);
  EXPECT_EQ(slot().gpuTotalLayers, 9);
  const std::vector<std::string> ready = testing::debugMessagesWith("text llama-server is ready in");
  ASSERT_EQ(ready.size(), readyBefore + 1);
  EXPECT_TRUE(std::regex_match(ready.back(), std::regex(R"(text llama-server is ready in [0-9]+ ms\.)")))
      << ready.back();
}

TEST_F(WaitTest, NotReadyAnswersAreProbedAgainAfterAPause) {
  startChild({});
  ScriptedServer server(slot().port, [](platform::SocketHandle connection, int index) {
    ScriptedServer::readHead(connection);
    // Connections 0 and 1 get the loading answer and connection 2 the ready one, which makes the 3
    // connections expected below.
    ScriptedServer::sendText(connection, index < 2 ? testing::kLoadingAnswer : testing::kReadyAnswer);
    return true;
  });
  ASSERT_TRUE(server.listening());
  std::string error;
  EXPECT_TRUE(wait(error, 20'000 * kMs));
  EXPECT_EQ(server.connections(), 3);
  EXPECT_TRUE(slot().configured);
  // Two pauses of 250 ms came before the ready answer, and the reported time
  // runs from the start of the wait.
  const std::vector<std::string> ready = testing::debugMessagesWith("text llama-server is ready in");
  ASSERT_FALSE(ready.empty());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(ready.back(), match, std::regex(R"(text llama-server is ready in ([0-9]+) ms\.)")));
  EXPECT_GE(std::stoll(match[1].str()), 2 * 250);
}

TEST_F(WaitTest, ChildThatExitsFailsTheWait) {
  startChild({"--fake-exit-after-output"});
  // The child must be gone before the wait starts, so that the exit is what ends it. Each poll
  // takes and releases the mutex, leaving it free for wait().
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(slot().mutex);
        return !slot().running();
      },
      10000));
  const std::string message = "text llama-server exited during startup.";
  const std::size_t before = testing::debugMessagesWith(message).size();
  std::string error;
  EXPECT_FALSE(wait(error, 20'000 * kMs));
  EXPECT_EQ(error, message);
  EXPECT_EQ(testing::debugMessagesWith(message).size(), before + 1);
  // The slot stays started for its caller to stop.
  EXPECT_FALSE(slot().configured);
  EXPECT_NE(slot().process, nullptr);
  EXPECT_NE(slot().port, 0);
}

TEST_F(WaitTest, DeadlineIsCheckedBeforeTheChild) {
  startChild({"--fake-exit-after-output"});
  std::string error;
  // Whether the child has already exited or not does not matter: with a deadline of 0 the timeout
  // must be reported in both cases.
  EXPECT_FALSE(wait(error, 0));
  EXPECT_EQ(error, "text llama-server startup timed out.");
}

TEST_F(WaitTest, ServerThatStaysNotReadyTimesOut) {
  startChild({});
  ScriptedServer server(slot().port, ScriptedServer::answering(testing::kLoadingAnswer));
  ASSERT_TRUE(server.listening());
  const std::string message = "text llama-server startup timed out.";
  const std::size_t before = testing::debugMessagesWith(message).size();
  std::string error;
  // With pauses of 250 ms, 600 ms leaves room for at least the two probes expected below.
  EXPECT_FALSE(wait(error, 600 * kMs));
  EXPECT_EQ(error, message);
  EXPECT_EQ(testing::debugMessagesWith(message).size(), before + 1);
  EXPECT_GE(server.connections(), 2);
  EXPECT_FALSE(slot().configured);
}

TEST_F(WaitTest, ServerThatNeverAnswersCannotHoldTheWaitBeyondItsDeadline) {
  startChild({});
  ScriptedServer server(slot().port, [](platform::SocketHandle, int) { return false; });
  ASSERT_TRUE(server.listening());
  std::string error;
  const auto begin = Clock::now();
  // The numbers depend on each other: a probe of 200 ms and a pause of 250 ms put the second probe
  // at about 450 ms, just inside the deadline of 500. A longer probe limit or a shorter deadline
  // would break the count of two connections.
  EXPECT_FALSE(wait(error, 500 * kMs, 200));
  EXPECT_EQ(error, "text llama-server startup timed out.");
  // Each probe gives up after 200 ms; the server would hold one for 10 s.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
  EXPECT_GE(server.connections(), 2);
}

// ---------------------------------------------------------------------------
// The embedding ensure, with the fake llama-server

std::string ensureRequest(const ModelConfig& config) {
  std::string body = "{\"modelId\":\"" + jsonEscape(config.modelId) + "\",\"backend\":\"" +
                     jsonEscape(config.backend) + "\",\"executable\":\"" + jsonEscape(config.executable) +
                     "\",\"workingDirectory\":\"" + jsonEscape(config.workingDirectory) +
                     "\",\"arguments\":[";
  for (std::size_t i = 0; i < config.arguments.size(); ++i) {
    // The comma goes before every argument but the first, so a and b become "a","b" and an empty
    // list stays [].
    body += (i ? ",\"" : "\"") + jsonEscape(config.arguments[i]) + "\"";
  }
  body += "]}";
  // The length is taken once the body is finished and counts its bytes after escaping.
  return "POST /broker/ensure/embedding HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class EnsureTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    // Set after the base class has prepared the broker. Tests that need another deadline overwrite
    // it before they call ensure().
    broker.runLimits.readinessDeadlineNs = 20'000 * kMs;
  }

  bool ensure(const std::string& request) {
    std::lock_guard<std::mutex> lock(slot().mutex);
    return broker.ensureSlot(slot(), "embedding", request);
  }

  LlamaSlot& slot() { return broker.embeddingSlot; }
};

TEST_F(EnsureTest, ReadyServerIsReusedWhateverTheRequestNames) {
  CORVENTIDE_REQUIRE_FAKE_SERVER();
  // Answering 503 for the first 300 ms makes this ensure go through the wait instead of succeeding
  // on its first probe.
  const ModelConfig first = testing::fakeConfig(testing::uniqueName("first"), {"--fake-health-503-ms", "300"});
  ASSERT_TRUE(ensure(ensureRequest(first)));
  std::int32_t port = 0;
  int pid = 0;
  {
    // The block ends the lock before ensure() takes the same mutex again.
    std::lock_guard<std::mutex> lock(slot().mutex);
    EXPECT_TRUE(slot().configured);
    EXPECT_TRUE(slot().running());
    EXPECT_EQ(slot().config.modelId, first.modelId);
    port = slot().port;
    pid = slot().process->processId();
  }
  const std::string reused = "embedding llama-server is reused on port " + std::to_string(port) + ".";
  const std::size_t before = testing::debugMessagesWith(reused).size();

  const ModelConfig other = testing::fakeConfig(testing::uniqueName("other"));
  // An empty text and one that is no request succeed as well, which shows that a ready server is
  // reused without needing a readable request.
  const std::vector<std::string> requests = {ensureRequest(other), "", "not a request at all"};
  for (const std::string& request : requests) {
    EXPECT_TRUE(ensure(request));
  }
  std::lock_guard<std::mutex> lock(slot().mutex);
  EXPECT_EQ(slot().config.modelId, first.modelId);
  EXPECT_EQ(slot().process->processId(), pid);
  EXPECT_EQ(slot().port, port);
  const std::vector<std::string> lines = testing::debugMessagesWith(reused);
  ASSERT_EQ(lines.size(), before + requests.size());
  EXPECT_EQ(lines.back(), reused);
}

TEST_F(EnsureTest, GpuFieldsComeFromTheServersOutput) {
  CORVENTIDE_REQUIRE_FAKE_SERVER();
  const std::vector<std::vector<std::string>> variants = {
      {"--fake-gpu-lines"},
      {"--fake-gpu-lines", "--fake-gpu-stderr", "--fake-split-writes"},
  };
  for (const std::vector<std::string>& variant : variants) {
    SCOPED_TRACE(variant.back());
    ASSERT_TRUE(ensure(ensureRequest(testing::fakeConfig(testing::uniqueName("gpu"), variant))));
    std::lock_guard<std::mutex> lock(slot().mutex);
    // The lines are printed before the server listens, but the reader may
    // still be behind when the first probe succeeds.
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          std::lock_guard<std::mutex> lines(slot().gpuLinesMutex);
          return slot().gpuLines.find("layers to GPU\n") != std::string::npos;
        },
        10000));
    // Parsed again because the parse made during ensure() may have run before all lines were in.
    // The search above includes the line end, so the last line is known to be whole.
    slot().parseGpuInfo();
    EXPECT_EQ(slot().gpuDevice, "Fake GPU 9000");
    EXPECT_EQ(slot().gpuOffloadedLayers, 12);
    EXPECT_EQ(slot().gpuTotalLayers, 33);
    // Empties the slot, since the next variant would otherwise reuse this server and never print
    // its own lines.
    slot().reset();
  }
}

TEST_F(EnsureTest, RequestWithoutAModelEndsAServerThatIsNotReadyAndLogsNothing) {
  CORVENTIDE_REQUIRE_FAKE_SERVER();
  // A held server that never became ready.
  std::string error;
  // Started directly, because ensure() would wait for readiness. This leaves a slot that is
  // running but not configured, so the reuse path does not apply.
  ASSERT_TRUE(start(slot(), "embedding", testing::fakeConfig("held", {"--fake-health-503-ms", "60000"}),
                    error));
  int pid = 0;
  {
    std::lock_guard<std::mutex> lock(slot().mutex);
    // Noted now, as the failed ensure clears the slot's process.
    pid = slot().process->processId();
  }
  ModelConfig noModel = testing::fakeConfig(testing::uniqueName("nomodel"));
  noModel.arguments = {"--model"};  // the last element: no model path
  // Read after the start above, so that whatever the start logged is already part of the text
  // compared.
  const std::string logBefore = testing::readLog("llm-broker");
  EXPECT_FALSE(ensure(ensureRequest(noModel)));
  EXPECT_EQ(testing::readLog("llm-broker"), logBefore);
  // An empty slot alone would not prove that the old process has really ended.
  EXPECT_TRUE(testing::processGone(pid));
  std::lock_guard<std::mutex> lock(slot().mutex);
  EXPECT_EQ(slot().process, nullptr);
  EXPECT_EQ(slot().port, 0);
  EXPECT_FALSE(slot().configured);
}

TEST_F(EnsureTest, FailedStartOrWaitLeavesTheSlotEmpty) {
  CORVENTIDE_REQUIRE_FAKE_SERVER();
  struct Case {
    const char* name;
    ModelConfig config;
    std::int64_t deadlineNs;
    std::string message;
  };
  ModelConfig missing = testing::fakeConfig(testing::uniqueName("missing"));
  missing.executable = "/nonexistent/llama-server";
  // One case for each stage that can fail. The 2 is ENOENT, the system's number for a file that
  // does not exist. The second server exits after 200 ms, long before its 60 s of 503 answers or
  // the 20 s deadline end; the third stays alive, so only its 600 ms deadline can stop the wait.
  const Case cases[] = {
      {"start fails", missing, 20'000 * kMs, "embedding llama-server start failed: 2."},
      {"server exits during the wait",
       testing::fakeConfig(testing::uniqueName("exits"), {"--fake-health-503-ms", "60000", "--fake-exit-after-ms", "200"}),
       20'000 * kMs, "embedding llama-server exited during startup."},
      {"server never gets ready", testing::fakeConfig(testing::uniqueName("slow"), {"--fake-health-503-ms", "60000"}),
       600 * kMs, "embedding llama-server startup timed out."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    broker.runLimits.readinessDeadlineNs = test.deadlineNs;
    const std::size_t before = testing::debugMessagesWith(test.message).size();
    EXPECT_FALSE(ensure(ensureRequest(test.config)));
    EXPECT_EQ(testing::debugMessagesWith(test.message).size(), before + 1);
    std::lock_guard<std::mutex> lock(slot().mutex);
    EXPECT_EQ(slot().process, nullptr);
    EXPECT_EQ(slot().port, 0);
    EXPECT_FALSE(slot().configured);
    EXPECT_TRUE(slot().config.modelId.empty());
    // The reader thread must have been joined as well: a std::thread that is still joinable ends
    // the program when it is destroyed or assigned over.
    EXPECT_FALSE(slot().outputReader.joinable());
  }
}

}  // namespace
}  // namespace corventide
