// End-to-end tests of the broker's HTTP interface: the built llm-broker with a
// temporary LOCALAPPDATA, and the fake llama-server as its children.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/protocol/http.h"
#include "platform/diagnostics.h"
#include "platform/path.h"
#include "platform/socket.h"
#include "tests/support/e2e.h"

namespace corventide {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace corventide::testing;
namespace fs = std::filesystem;

constexpr int kGuardMs = 20000;  // only guards against a hang

std::string jsonAnswer(int status, const std::string& body) {
  const std::string reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kUnavailable = jsonAnswer(404, "{\"error\":\"llama-server is unavailable\"}");
const std::string kUnknownEndpoint = jsonAnswer(404, "{\"error\":\"unknown endpoint\"}");

std::string emptySlot() {
  return "{\"configured\":false,\"alive\":false,\"port\":0,\"modelId\":\"\",\"modelPath\":\"\","
         "\"backend\":\"\",\"executable\":\"\",\"workingDirectory\":\"\",\"arguments\":[],"
         "\"gpuDevice\":\"\",\"gpuOffloadedLayers\":0,\"gpuTotalLayers\":0}";
}

std::string postRequest(const std::string& target, const std::string& body,
                        const std::string& extraHeaders = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The arguments a process was started with, argv[0] included.
std::vector<std::string> commandLineOf(int pid) {
  return platform::processArguments(static_cast<std::uint32_t>(pid));
}

class BrokerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freePort();
    Process::Options options;
    options.argv = {brokerBinary(), "--port", std::to_string(port_), "-debug"};
    options.setEnv = {{"LOCALAPPDATA", platform::pathToUtf8(data_.path())}};
    broker_ = std::make_unique<Process>(options);
    ASSERT_TRUE(waitForBrokerHealth(port_, kGuardMs)) << "the broker does not answer";
  }

  void TearDown() override {
    if (!broker_ || !broker_->running()) return;
    rawExchange(port_, "POST /broker/shutdown HTTP/1.1\r\n\r\n", kGuardMs);
    EXPECT_EQ(broker_->waitExit(kGuardMs), 0);
  }

  std::string exchange(const std::string& request) {
    return rawExchange(port_, request, kGuardMs).value_or("<no connection>");
  }

  // The "llm-broker" debug log of this broker.
  std::string brokerLog() const { return logOf("llm-broker"); }

  // Everything this broker wrote to log `name`.
  std::string logOf(const std::string& name) const {
    std::string text;
    const fs::path root = data_.path() / "CORVENTIDE" / "logs" / name;
    std::error_code error;
    for (const fs::directory_entry& session : fs::directory_iterator(root, error)) {
      text += readFile(session.path() / "output.log");
    }
    return text;
  }

  // A model path of this test's own: also the mark of its fake's process.
  std::string modelPath(const std::string& name) const {
    return platform::pathToUtf8(data_.path() / (name + ".gguf"));
  }

  std::string ensureRequest(const std::string& slot, const std::string& modelId,
                            const std::string& model, std::vector<std::string> extra = {},
                            const std::string& extraHeaders = "") const {
    std::vector<std::string> arguments = {"--model", model};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return postRequest(
        "/broker/ensure/" + slot,
        ensureBody(modelId, "cpu", fakeServerBinary(), platform::pathToUtf8(data_.path()), arguments),
        extraHeaders);
  }

  // The "text" or "embedding" object of the status document.
  std::string slotStatus(const std::string& slot) {
    const std::optional<HttpAnswer> a = httpRequest(port_, "GET", "/broker/status");
    if (!a) return "<no answer>";
    const std::string& body = a->body;
    const std::size_t text = body.find(",\"text\":");
    const std::size_t embedding = body.find(",\"embedding\":");
    if (text == std::string::npos || embedding == std::string::npos) return body;
    if (slot == "text") return body.substr(text + 8, embedding - text - 8);
    return body.substr(embedding + 13, body.size() - embedding - 14);
  }

  TempDir data_;
  int port_ = 0;
  std::unique_ptr<Process> broker_;
};

TEST_F(BrokerRoutesTest, OwnRoutesAnswerWithTheirExactBytes) {
  struct Case {
    std::string request;
    std::string answer;
  };
  const std::string incomplete =
      jsonAnswer(400, "{\"slot\":\"text\",\"error\":\"text model configuration is incomplete\"}");
  const std::vector<Case> cases = {
      {"GET /broker/health HTTP/1.1\r\n\r\n", jsonAnswer(200, "{\"status\":\"ok\"}")},
      {"GET /broker/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       jsonAnswer(200, "{\"port\":" + std::to_string(port_) + ",\"text\":" + emptySlot() +
                           ",\"embedding\":" + emptySlot() + "}")},
      {"GET /broker/health?x=1 HTTP/1.1\r\n\r\n", kUnknownEndpoint},
      {"GET /broker/health/ HTTP/1.1\r\n\r\n", kUnknownEndpoint},
      {"get /broker/health HTTP/1.1\r\n\r\n", kUnknownEndpoint},
      {"HEAD /broker/health HTTP/1.1\r\n\r\n", kUnknownEndpoint},
      {"POST /broker/health HTTP/1.1\r\n\r\n", kUnknownEndpoint},
      {"GET /broker/shutdown HTTP/1.1\r\n\r\n", kUnknownEndpoint},
      {"GET /broker/ensure/text HTTP/1.1\r\n\r\n", kUnknownEndpoint},
      {"GET /broker/ensure/embedding HTTP/1.1\r\n\r\n", kUnknownEndpoint},
      {"GET /text HTTP/1.1\r\n\r\n", kUnknownEndpoint},
      {"GET /embedding HTTP/1.1\r\n\r\n", kUnknownEndpoint},
      {"GET / HTTP/1.1\r\n\r\n", kUnknownEndpoint},
      {"GET\r\n\r\n", jsonAnswer(400, "{\"error\":\"invalid request\"}")},
      {postRequest("/broker/ensure/text", "{\"modelId\":\"a\",\"backend\":\"cpu\"}"), incomplete},
      {postRequest("/broker/ensure/text", ""), incomplete},
      {postRequest("/broker/ensure/embedding", "{}"), jsonAnswer(400, "{\"slot\":\"embedding\"}")},
      // Nothing ensured yet: no last model, and no embedding server.
      {"GET /text/v1/models HTTP/1.1\r\n\r\n", kUnavailable},
      {"DELETE /text/x HTTP/1.1\r\nX-Corventide-Model-Id: none\r\n\r\n", kUnavailable},
      {"GET /embedding/v1/models HTTP/1.1\r\n\r\n", kUnavailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange(c.request), c.answer) << c.request;
  }
  const std::string log = brokerLog();
  EXPECT_THAT(log, HasSubstr("Text ensure rejected: text model configuration is incomplete.\n"));
  EXPECT_THAT(log,
              HasSubstr("embedding request rejected because its llama-server is unavailable.\n"));
}

TEST_F(BrokerRoutesTest, AConnectionClosedWithoutARequestGetsNoAnswer) {
  const platform::SocketHandle socket = connectLoopback(port_);
  ASSERT_NE(socket, platform::kInvalidSocket);
  platform::shutdownSending(socket);
  ASSERT_GT(platform::waitReadable(socket, kGuardMs), 0);
  char byte = 0;
  EXPECT_EQ(platform::recvSome(socket, &byte, 1), 0) << "the broker answered";
  platform::closeSocket(socket);
}

TEST_F(BrokerRoutesTest, ShutdownAnswersAndThenStops) {
  EXPECT_EQ(exchange("POST /broker/shutdown HTTP/1.1\r\n\r\n"),
            jsonAnswer(200, "{\"status\":\"stopping\"}"));
  EXPECT_EQ(broker_->waitExit(kGuardMs), 0);
  EXPECT_THAT(brokerLog(), HasSubstr(" Broker shutdown requested.\n"));
}

// A client that streams its empty request body sends only the last chunk.
TEST_F(BrokerRoutesTest, ShutdownWithAnEmptyChunkedBodyAnswersAndStops) {
  EXPECT_EQ(exchange("POST /broker/shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
            jsonAnswer(200, "{\"status\":\"stopping\"}"));
  EXPECT_EQ(broker_->waitExit(kGuardMs), 0);
}

TEST_F(BrokerRoutesTest, ForwardsATextRequestWithoutItsModelHeaderOrPrefix) {
  const std::string model = modelPath("a");
  EXPECT_EQ(exchange(ensureRequest("text", "a", model)), jsonAnswer(200, "{\"slot\":\"text\"}"));

  const std::string body = "{\"prompt\":\"hi\"}";
  const std::string request =
      "POST /text/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "X-Corventide-Model-Id: a\r\nX-Fake-Mode: echo\r\nx-corventide-model-id: a\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string raw = exchange(request);
  const std::optional<HttpAnswer> a = parseAnswer(raw);
  ASSERT_TRUE(a) << raw;
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->head.substr(a->head.rfind("\r\n")), "\r\nConnection: close");
  EXPECT_EQ(a->body,
            "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "X-Fake-Mode: echo\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);

  // Without the header: the last ensured model. An unknown or empty id: 404.
  const std::optional<HttpAnswer> last = httpRequest(port_, "GET", "/text/props");
  ASSERT_TRUE(last);
  EXPECT_THAT(last->body, HasSubstr("\"model\":" + jsonQuote(model) + ",\"target\":\"/props\""));
  EXPECT_EQ(exchange("GET /text/props HTTP/1.1\r\nX-Corventide-Model-Id: b\r\n\r\n"), kUnavailable);
  EXPECT_EQ(exchange("GET /text/props HTTP/1.1\r\nX-Corventide-Model-Id:\r\n\r\n"), kUnavailable);

  const std::string log = brokerLog();
  EXPECT_THAT(log, HasSubstr("text model cold start total <none> -> a: "));
  EXPECT_THAT(log, HasSubstr(" Text llama-server is ready.\n"));
  EXPECT_THAT(log, HasSubstr(" text POST /text/v1/chat/completions completed: HTTP/1.1 200 OK, " +
                             std::to_string(raw.size()) + " bytes in "));
}

TEST_F(BrokerRoutesTest, StreamsEventsBeforeTheUpstreamHasFinished) {
  EXPECT_EQ(exchange(ensureRequest("text", "a", modelPath("a"))),
            jsonAnswer(200, "{\"slot\":\"text\"}"));
  StreamingExchange client(port_,
                           "POST /text/completion HTTP/1.1\r\nX-Fake-Mode: sse\r\nX-Fake-Events: 4\r\n"
                           "X-Fake-Pace-Ms: 300\r\nContent-Length: 0\r\n\r\n",
                           kGuardMs);
  EXPECT_TRUE(client.sent()) << "cannot reach the broker";
  ASSERT_TRUE(client.readUntil("data: {\"index\":0,"));
  // The first event is here while the upstream still owes the other three.
  EXPECT_THAT(client.received, Not(HasSubstr("\"index\":1,")));
  EXPECT_THAT(client.received, Not(HasSubstr("\r\n0\r\n\r\n")));
  EXPECT_THAT(client.received, HasSubstr("\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(client.readToEnd());
  EXPECT_THAT(client.received, HasSubstr("\"index\":3,"));
  EXPECT_EQ(client.received.substr(client.received.size() - 7), "\r\n0\r\n\r\n");
}

// The fake keeps its connection open after the answer, as servers with idle
// connections do: the relay must end with the final answer, after passing an
// interim head on unchanged, and a HEAD answer with its head.
TEST_F(BrokerRoutesTest, RelaysInterimHeadsAndEndsHeadAnswersWithTheirHead) {
  const std::string model = modelPath("a");
  ASSERT_EQ(exchange(ensureRequest("text", "a", model)), jsonAnswer(200, "{\"slot\":\"text\"}"));
  // Shorter than the fake's hold: a relay that waited for its close fails.
  constexpr int kQuietMs = 10000;
  StreamingExchange continued(port_,
                              postRequest("/text/completion", "{}",
                                          "Expect: 100-continue\r\nX-Fake-Hold-Ms: 60000\r\n"),
                              kQuietMs);
  ASSERT_TRUE(continued.readToEnd()) << "the relay was held open: " << continued.received;
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_EQ(continued.received.substr(0, interim.size()), interim);
  const std::optional<HttpAnswer> final = parseAnswer(continued.received.substr(interim.size()));
  ASSERT_TRUE(final) << continued.received;
  EXPECT_EQ(final->status, 200);
  EXPECT_TRUE(final->head.ends_with("\r\nConnection: close\r\nConnection: close"))
      << "the fake's own line, then the inserted one: " << final->head;
  EXPECT_THAT(final->body, HasSubstr("\"target\":\"/completion\",\"method\":\"POST\""));

  StreamingExchange head(port_, "HEAD /text/props HTTP/1.1\r\nX-Fake-Hold-Ms: 60000\r\n\r\n",
                         kQuietMs);
  ASSERT_TRUE(head.readToEnd()) << "the relay waited for a body: " << head.received;
  const std::optional<HttpAnswer> headAnswer = parseAnswer(head.received);
  ASSERT_TRUE(headAnswer) << head.received;
  EXPECT_EQ(headAnswer->status, 200);
  EXPECT_THAT(headAnswer->head, HasSubstr("\r\nContent-Length: "));
  EXPECT_EQ(headAnswer->body, "");

  const std::string log = brokerLog();
  EXPECT_THAT(log, HasSubstr(" text POST /text/completion completed: HTTP/1.1 200 OK, " +
                             std::to_string(continued.received.size()) + " bytes in "));
  EXPECT_THAT(log, HasSubstr(" text HEAD /text/props completed: HTTP/1.1 200 OK, " +
                             std::to_string(head.received.size()) + " bytes in "));
}

// Two models: a request for the loaded one streams while a request for the
// other arrives; the second waits for the first to end, then the server is
// switched, and each answer comes from its own model's server.
TEST_F(BrokerRoutesTest, AnswersTwoModelsInArrivalOrderWithASwitchBetween) {
  const std::string modelA = modelPath("a");
  const std::string modelB = modelPath("b");
  ASSERT_EQ(exchange(ensureRequest("text", "a", modelA)), jsonAnswer(200, "{\"slot\":\"text\"}"));
  ASSERT_EQ(exchange(ensureRequest("text", "b", modelB)), jsonAnswer(200, "{\"slot\":\"text\"}"));
  EXPECT_EQ(processesWithArgument(modelA).size(), 0u) << "a was replaced by b";
  EXPECT_EQ(processesWithArgument(modelB).size(), 1u);

  StreamingExchange first(port_,
                          "POST /text/completion HTTP/1.1\r\nX-Corventide-Model-Id: a\r\n"
                          "X-Fake-Mode: sse\r\nX-Fake-Events: 3\r\nX-Fake-Pace-Ms: 300\r\n"
                          "Content-Length: 0\r\n\r\n",
                          kGuardMs);
  EXPECT_TRUE(first.sent()) << "cannot reach the broker";
  ASSERT_TRUE(first.readUntil("data: {\"index\":0,"));
  EXPECT_THAT(first.received, HasSubstr("\"model\":" + jsonQuote(modelA)));

  std::future<std::string> second = std::async(std::launch::async, [&] {
    StreamingExchange client(port_, "GET /text/props HTTP/1.1\r\nX-Corventide-Model-Id: b\r\n\r\n",
                             kGuardMs);
    EXPECT_TRUE(client.sent()) << "cannot reach the broker";
    client.readToEnd();
    return client.received;
  });
  ASSERT_TRUE(first.readToEnd());
  EXPECT_THAT(first.received, HasSubstr("\"index\":2,"));
  EXPECT_THAT(second.get(), HasSubstr("\"model\":" + jsonQuote(modelB) + ",\"target\":\"/props\""));

  // The log tells the order: a's stream ended before the server went back to b.
  const std::string log = brokerLog();
  const std::size_t toA = log.find("text model switch total b -> a: ");
  const std::size_t firstEnd =
      log.find(" text POST /text/completion completed: HTTP/1.1 200 OK", toA);
  const std::size_t toB = log.find("text model switch total a -> b: ", firstEnd);
  const std::size_t secondEnd = log.find(" text GET /text/props completed: HTTP/1.1 200 OK", toB);
  EXPECT_NE(toA, std::string::npos) << log;
  EXPECT_NE(firstEnd, std::string::npos) << log;
  EXPECT_NE(toB, std::string::npos) << log;
  EXPECT_NE(secondEnd, std::string::npos) << log;
}

// A text request that its server never answers ends once its client has
// closed the connection: the scheduler then switches to another model, and a
// stop requested afterwards ends the broker.
TEST_F(BrokerRoutesTest, AnUnansweredRequestEndsWithItsClientAndTheSchedulerGoesOn) {
  const std::string closedLine = " text request ended because its client closed the connection.\n";
  ASSERT_EQ(exchange(ensureRequest("text", "a", modelPath("a"))),
            jsonAnswer(200, "{\"slot\":\"text\"}"));
  // Leaves a request with the fake, then closes its connection once the fake
  // has it.
  const auto leaveUnanswered = [&](const std::string& target) {
    const platform::SocketHandle client = connectLoopback(port_);
    ASSERT_NE(client, platform::kInvalidSocket);
    EXPECT_TRUE(sendAll(client, postRequest("/text" + target, "{}", "X-Fake-Mode: silent\r\n")));
    EXPECT_TRUE(waitUntil(
        [&] {
          return logOf("llama-text").find("fake llama-server leaves POST " + target +
                                          " unanswered") != std::string::npos;
        },
        kGuardMs))
        << "the request did not reach the server";
    platform::closeSocket(client);
  };
  leaveUnanswered("/first");
  EXPECT_EQ(exchange(ensureRequest("text", "b", modelPath("b"))),
            jsonAnswer(200, "{\"slot\":\"text\"}"))
      << "the switch waits for the unanswered request";
  EXPECT_THAT(brokerLog(), HasSubstr(closedLine));
  EXPECT_THAT(brokerLog(), HasSubstr(" text POST /text/first completed: no HTTP response, 0 bytes in "));

  leaveUnanswered("/second");
  EXPECT_EQ(exchange("POST /broker/shutdown HTTP/1.1\r\n\r\n"),
            jsonAnswer(200, "{\"status\":\"stopping\"}"));
  EXPECT_EQ(broker_->waitExit(kGuardMs), 0) << "the stop waits for the unanswered request";
  const std::string log = brokerLog();
  const std::size_t first = log.find(closedLine);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(closedLine, first + 1), std::string::npos) << "one line for each request";
}

// A server that never ends the head of its answer: the client gets the 400
// of a forward that cannot be carried out, and the server stays.
TEST_F(BrokerRoutesTest, AnswersUnableToCallForAnAnswerHeadWithoutEnd) {
  const std::string model = modelPath("a");
  ASSERT_EQ(exchange(ensureRequest("text", "a", model)), jsonAnswer(200, "{\"slot\":\"text\"}"));
  const std::vector<int> pids = processesWithArgument(model);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(exchange("GET /text/endless HTTP/1.1\r\nX-Fake-Mode: endless-head\r\n\r\n"),
            jsonAnswer(400, "{\"error\":\"unable to call llama-server\"}"));
  EXPECT_THAT(brokerLog(),
              HasSubstr(" text answer head from llama-server is larger than 65536 bytes.\n"));
  EXPECT_THAT(brokerLog(), HasSubstr(" text GET /text/endless completed: HTTP/1.1 200 OK, "));
  EXPECT_EQ(processesWithArgument(model), pids);
}

// A server that answers and closes after it has read only part of a large
// body: the client gets the 400 of a request that cannot be sent, and the
// server stays and serves the next request.
TEST_F(BrokerRoutesTest, AnswersUnableToCallWhenTheServerTakesOnlyPartOfALargeBody) {
  const std::string model = modelPath("a");
  ASSERT_EQ(exchange(ensureRequest("text", "a", model)), jsonAnswer(200, "{\"slot\":\"text\"}"));
  const std::vector<int> pids = processesWithArgument(model);
  ASSERT_EQ(pids.size(), 1u);
  // Under Wine one send of that much did not return, now and then, when the
  // server reset the connection soon after the send began: several rounds.
  const std::string request = postRequest("/text/v1/embeddings", std::string(16 * 1024 * 1024, 'b'),
                                          "X-Fake-Read-Bytes: 65536\r\n");
  for (int round = 0; round < 12; ++round) {
    ASSERT_EQ(exchange(request), jsonAnswer(400, "{\"error\":\"unable to call llama-server\"}"))
        << "round " << round;
  }
  EXPECT_THAT(brokerLog(), HasSubstr(" text request cannot be sent to llama-server.\n"));
  EXPECT_EQ(processesWithArgument(model), pids);
  const std::optional<HttpAnswer> after = httpRequest(port_, "GET", "/text/props");
  ASSERT_TRUE(after);
  EXPECT_THAT(after->body, HasSubstr("\"model\":" + jsonQuote(model) + ",\"target\":\"/props\""));
}

TEST_F(BrokerRoutesTest, EnsuresReusesAndResetsTheEmbeddingServer) {
  const std::string model = modelPath("e");
  const std::string ready = jsonAnswer(200, "{\"slot\":\"embedding\"}");
  EXPECT_EQ(exchange(ensureRequest("embedding", "e", model, {"--embedding"})), ready);
  const std::vector<int> pids = processesWithArgument(model);
  ASSERT_EQ(pids.size(), 1u);

  // A running, answering server is reused, whatever the request names.
  EXPECT_EQ(exchange(postRequest("/broker/ensure/embedding", "{}")), ready);
  EXPECT_EQ(processesWithArgument(model), pids);
  EXPECT_THAT(brokerLog(), HasSubstr("embedding llama-server is reused on port "));
  EXPECT_THAT(brokerLog(), HasSubstr(" Embedding llama-server is ready.\n"));

  const std::optional<HttpAnswer> echoed =
      httpRequest(port_, "POST", "/embedding/v1/embeddings", "{}", {"X-Fake-Mode: echo"});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body.substr(0, 35), "POST /v1/embeddings HTTP/1.1\r\nHost:");

  // The server dies: the next forward resets the slot, and an ensure starts a
  // new one. A killed server's listening socket outlives its command line and
  // even its first thread, and takes connections that it then resets
  // unanswered: the forward comes once its port refuses them.
  const std::string before = slotStatus("embedding");
  const std::size_t portAt = before.find("\"port\":");
  ASSERT_NE(portAt, std::string::npos) << before;
  const int serverPort = std::stoi(before.substr(portAt + 7));
  ASSERT_TRUE(platform::killProcess(static_cast<std::uint32_t>(pids[0])));
  ASSERT_TRUE(waitUntil([&] { return processesWithArgument(model).empty(); }, kGuardMs));
  ASSERT_TRUE(waitUntil([&] { return !rawExchange(serverPort, "", 1000); }, kGuardMs));
  EXPECT_EQ(exchange("GET /embedding/v1/models HTTP/1.1\r\n\r\n"), kUnavailable);
  EXPECT_EQ(slotStatus("embedding"), emptySlot());
  EXPECT_EQ(exchange(ensureRequest("embedding", "e", model, {"--embedding"})), ready);
  const std::vector<int> again = processesWithArgument(model);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again, pids);
}

TEST_F(BrokerRoutesTest, ReportsAReadySlotInFull) {
  const std::string model = modelPath("g");
  ASSERT_EQ(exchange(ensureRequest("text", "g", model,
                                   {"--fake-gpu-lines", "--api-key", "s3cret", "-c", "64"})),
            jsonAnswer(200, "{\"slot\":\"text\"}"));
  ASSERT_TRUE(waitUntil(
      [&] { return slotStatus("text").find("Fake GPU 9000") != std::string::npos; }, kGuardMs));
  const std::string status = slotStatus("text");
  const std::string portKey = "\"alive\":true,\"port\":";
  const std::size_t portAt = status.find(portKey);
  ASSERT_NE(portAt, std::string::npos) << status;
  const int port = std::atoi(status.c_str() + portAt + portKey.size());
  EXPECT_GE(port, 30000);
  EXPECT_LE(port, 30099);
  EXPECT_EQ(status, "{\"configured\":true,\"alive\":true,\"port\":" + std::to_string(port) +
                        ",\"modelId\":\"g\",\"modelPath\":" + jsonQuote(model) +
                        ",\"backend\":\"cpu\",\"executable\":" + jsonQuote(fakeServerBinary()) +
                        ",\"workingDirectory\":" + jsonQuote(platform::pathToUtf8(data_.path())) +
                        ",\"arguments\":[\"--model\"," + jsonQuote(model) +
                        ",\"--fake-gpu-lines\",\"--api-key\",\"********\",\"-c\",\"64\"],"
                        "\"gpuDevice\":\"Fake GPU 9000\",\"gpuOffloadedLayers\":12,"
                        "\"gpuTotalLayers\":33}");
  EXPECT_EQ(slotStatus("embedding"), emptySlot());
}

// A status request during a readiness wait returns when the wait is over,
// with its outcome.
TEST_F(BrokerRoutesTest, StatusWaitsForAReadinessWaitAndShowsItsOutcome) {
  const std::string model = modelPath("slow");
  std::future<std::string> ensured = std::async(std::launch::async, [&] {
    return exchange(ensureRequest("text", "slow", model, {"--fake-health-503-ms", "1500"}));
  });
  ASSERT_TRUE(waitUntil([&] { return !processesWithArgument(model).empty(); }, kGuardMs));
  ASSERT_EQ(ensured.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the readiness wait ended before the status request";
  EXPECT_THAT(slotStatus("text"), HasSubstr("{\"configured\":true,\"alive\":true,"));
  EXPECT_EQ(ensured.get(), jsonAnswer(200, "{\"slot\":\"text\"}"));
}

// A text server that ends on its own: the status shows it dead but keeps its
// configuration, and forwards get 404 without resetting the text slot.
TEST_F(BrokerRoutesTest, ReportsAnExitedTextServerAndKeepsItsSlot) {
  const std::string model = modelPath("x");
  ASSERT_EQ(exchange(ensureRequest("text", "x", model, {"--fake-exit-after-ms", "3000"})),
            jsonAnswer(200, "{\"slot\":\"text\"}"));
  EXPECT_THAT(slotStatus("text"), HasSubstr("{\"configured\":true,\"alive\":true,"));
  ASSERT_TRUE(waitUntil([&] { return processesWithArgument(model).empty(); }, kGuardMs));
  ASSERT_TRUE(waitUntil(
      [&] { return slotStatus("text").starts_with("{\"configured\":true,\"alive\":false,"); },
      kGuardMs))
      << slotStatus("text");
  EXPECT_THAT(slotStatus("text"), HasSubstr(",\"modelId\":\"x\",\"modelPath\":" + jsonQuote(model)));
  EXPECT_EQ(exchange("GET /text/props HTTP/1.1\r\n\r\n"), kUnavailable);
  EXPECT_THAT(slotStatus("text"), HasSubstr("{\"configured\":true,\"alive\":false,\"port\":3"));
  EXPECT_THAT(brokerLog(),
              HasSubstr("text request rejected because its llama-server is unavailable."));
}

// A request from a web page of another origin, or through a foreign host
// name, is refused and starts nothing.
TEST_F(BrokerRoutesTest, RefusesForeignOriginsAndStartsNothing) {
  const std::string model = modelPath("web");
  const std::string refused = jsonAnswer(400, "{\"error\":\"request origin refused\"}");
  EXPECT_EQ(exchange(ensureRequest("text", "web", model, {}, "Origin: http://evil.example\r\n")),
            refused);
  EXPECT_EQ(
      exchange(ensureRequest("embedding", "web", model, {},
                             "Origin: http://localhost:" + std::to_string(port_ + 1) + "\r\n")),
      refused);
  EXPECT_EQ(exchange("GET /broker/status HTTP/1.1\r\nHost: rebound.example:" +
                     std::to_string(port_) + "\r\n\r\n"),
            refused);
  EXPECT_EQ(exchange("POST /broker/shutdown HTTP/1.1\r\nOrigin: null\r\n\r\n"), refused);
  EXPECT_TRUE(processesWithArgument(model).empty());
  EXPECT_EQ(slotStatus("text"), emptySlot());
  EXPECT_TRUE(broker_->running()) << "a refused shutdown stopped the broker";
  EXPECT_THAT(brokerLog(), HasSubstr(" Request origin refused.\n"));

  // The broker's own origin is served.
  EXPECT_EQ(exchange("GET /broker/health HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                     "\r\nOrigin: http://localhost:" + std::to_string(port_) + "\r\n\r\n"),
            jsonAnswer(200, "{\"status\":\"ok\"}"));
}

// A configuration whose non-ASCII characters are sent as \u escapes (as
// writers that keep JSON ASCII send them) reaches the server, the status
// document and the registry as its raw UTF-8, and an argument holding ']' or
// an escaped quote keeps every element after it.
TEST_F(BrokerRoutesTest, TakesAnEscapedConfigurationAsItsRawText) {
  const std::string modelId = "mod\xc3\xa8le";
  const std::string model = modelPath("J\xc3\xbcrgen mod\xc3\xa8le \xf0\x9f\x98\x80");
  const std::vector<std::string> arguments = {"--model", model,  "--alias", "x]y",
                                              "--note",  "say \"hi\"\t!", "after"};
  const std::string body =
      ensureBody(modelId, "cpu", fakeServerBinary(), platform::pathToUtf8(data_.path()), arguments);
  const std::string escaped = asciiOnlyJson(body);
  ASSERT_EQ(escaped.find("\xc3"), std::string::npos) << escaped;
  EXPECT_EQ(exchange(postRequest("/broker/ensure/text", escaped)),
            jsonAnswer(200, "{\"slot\":\"text\"}"));

  const std::vector<int> pids = processesWithArgument(model);
  ASSERT_EQ(pids.size(), 1u) << "no server started with the raw model path";
  const std::vector<std::string> argv = commandLineOf(pids[0]);
  ASSERT_GE(argv.size(), arguments.size() + 1);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 1 + arguments.size()),
            arguments);

  // The model path is the test's temporary directory (with backslashes on
  // Windows), quoted by the test's own JSON writer; the other arguments are
  // written out as the document must show them.
  const std::string status = slotStatus("text");
  EXPECT_THAT(status, HasSubstr(",\"modelId\":\"mod\xc3\xa8le\",\"modelPath\":" +
                                jsonQuote(model) + ","));
  EXPECT_THAT(status, HasSubstr(",\"arguments\":[\"--model\"," + jsonQuote(model) +
                                ",\"--alias\",\"x]y\",\"--note\",\"say \\\"hi\\\"\\t!\",\"after\"],"));

  const std::optional<HttpAnswer> served =
      httpRequest(port_, "GET", "/text/props", "", {"X-Corventide-Model-Id: " + modelId});
  ASSERT_TRUE(served);
  EXPECT_THAT(served->body, HasSubstr("\"model\":" + jsonQuote(model) + ",\"target\":\"/props\""));

  // The same configuration in raw bytes is the registered one: no reload.
  EXPECT_EQ(exchange(postRequest("/broker/ensure/text", body)),
            jsonAnswer(200, "{\"slot\":\"text\"}"));
  EXPECT_EQ(processesWithArgument(model), pids);
}

// An empty working directory reaches the start as it stands, and the system
// refuses it: the embedding ensure fails with the start's line in the debug
// log, and no server runs in the broker's own directory instead.
TEST_F(BrokerRoutesTest, EmbeddingEnsureWithAnEmptyWorkingDirectoryStartsNothing) {
  const std::string model = modelPath("nowhere");
  const std::string body = ensureBody("embed", "cpu", fakeServerBinary(), "", {"--model", model});
  EXPECT_EQ(exchange(postRequest("/broker/ensure/embedding", body)),
            jsonAnswer(400, "{\"slot\":\"embedding\"}"));
  // The code is the system's own: ENOENT of chdir, or ERROR_DIRECTORY.
  const std::string log = brokerLog();
  const std::string failed = " embedding llama-server start failed: ";
  const std::size_t at = log.find(failed);
  ASSERT_NE(at, std::string::npos) << log;
  const std::size_t code = at + failed.size();
  const std::size_t end = log.find(".\n", code);
  ASSERT_NE(end, std::string::npos) << log.substr(at);
  EXPECT_GT(end, code) << log.substr(at);
  EXPECT_EQ(log.find_first_not_of("0123456789", code), end) << log.substr(at);
  EXPECT_TRUE(processesWithArgument(model).empty());
  EXPECT_EQ(slotStatus("embedding"), emptySlot());
}

// Configuration text that is not well-formed UTF-8, or holds a NUL once
// decoded, is refused by both ensures: nothing is registered or started, and
// the status document stays valid JSON.
TEST_F(BrokerRoutesTest, RefusesConfigurationTextThatIsNotSound) {
  const std::string model = modelPath("refused");
  const std::string nul(1, '\0');
  const std::string embeddingRefused = jsonAnswer(400, "{\"slot\":\"embedding\"}");
  auto textRefused = [](const std::string& fault) {
    return jsonAnswer(400, "{\"slot\":\"text\",\"error\":\"text model configuration " + fault +
                               "\"}");
  };
  struct Case {
    std::string slot;
    std::string modelId;
    std::string workingDirectory;
    std::vector<std::string> arguments;
    std::string answer;
    std::string logLine;
  };
  const std::string dir = platform::pathToUtf8(data_.path());
  const std::vector<Case> cases = {
      {"text", "bad\xff", dir, {"--model", model}, textRefused("contains invalid UTF-8 in modelId"),
       "Text ensure rejected: text model configuration contains invalid UTF-8 in modelId."},
      {"text", "ok", dir + "\xc0\xaf", {"--model", model},
       textRefused("contains invalid UTF-8 in workingDirectory"),
       "Text ensure rejected: text model configuration contains invalid UTF-8 in "
       "workingDirectory."},
      {"text", "ok", dir, {"--model", model, "-c", "6" + nul + "4"},
       textRefused("contains a NUL character in arguments"),
       "Text ensure rejected: text model configuration contains a NUL character in arguments."},
      {"embedding", "\xed\xa0\x80", dir, {"--model", model}, embeddingRefused,
       "embedding model configuration contains invalid UTF-8 in modelId."},
      {"embedding", "ok", dir, {"--model", model + nul}, embeddingRefused,
       "embedding model configuration contains a NUL character in arguments."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.logLine));
    const std::string body =
        ensureBody(c.modelId, "cpu", fakeServerBinary(), c.workingDirectory, c.arguments);
    EXPECT_EQ(exchange(postRequest("/broker/ensure/" + c.slot, body)), c.answer);
    EXPECT_THAT(brokerLog(), HasSubstr(" " + c.logLine + "\n"));
  }
  EXPECT_TRUE(processesWithArgument(model).empty());
  EXPECT_TRUE(processesWithArgument(model + nul).empty());
  const std::optional<HttpAnswer> status = httpRequest(port_, "GET", "/broker/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, "{\"port\":" + std::to_string(port_) + ",\"text\":" + emptySlot() +
                              ",\"embedding\":" + emptySlot() + "}");
  // No model was registered, so none is the last one.
  EXPECT_EQ(exchange("GET /text/props HTTP/1.1\r\n\r\n"), kUnavailable);
  EXPECT_EQ(exchange("GET /text/props HTTP/1.1\r\nX-Corventide-Model-Id: ok\r\n\r\n"),
            kUnavailable);
}

// Both ensures read the configuration from the body alone, each member where
// it stands as a name: quoted text in a header line is no member, and a
// member whose value has another type is missing, so the ensure is refused
// and nothing starts.
TEST_F(BrokerRoutesTest, ReadsTheConfigurationFromTheBodyWhereItsMembersStand) {
  const std::string dir = platform::pathToUtf8(data_.path());
  const std::string refusedModel = modelPath("refused");
  auto body = [&](const std::string& modelId, const std::string& model,
                  std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--model", model};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return ensureBody(modelId, "cpu", fakeServerBinary(), dir, arguments);
  };
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string numberId = replaced(body("x", refusedModel), "\"modelId\":\"x\"", "\"modelId\":5");
  const std::string numberArgument =
      replaced(body("x", refusedModel, {"-c", "64"}), "\"-c\",\"64\"", "\"-c\",64");
  const std::string incomplete =
      jsonAnswer(400, "{\"slot\":\"text\",\"error\":\"text model configuration is incomplete\"}");
  const std::string embeddingRefused = jsonAnswer(400, "{\"slot\":\"embedding\"}");
  for (const std::string& refused : {numberId, numberArgument}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(exchange(postRequest("/broker/ensure/embedding", refused)), embeddingRefused);
    EXPECT_EQ(exchange(postRequest("/broker/ensure/text", refused)), incomplete);
  }
  EXPECT_TRUE(processesWithArgument(refusedModel).empty());

  const std::string headers =
      "X-Quote: say \"hi\r\nX-Note: \"modelId\":\"fromHead\",\"arguments\":[]\r\n";
  const std::string embeddingModel = modelPath("embedding-body");
  EXPECT_EQ(exchange(postRequest("/broker/ensure/embedding",
                                 body("fromBody", embeddingModel, {"--embedding"}), headers)),
            jsonAnswer(200, "{\"slot\":\"embedding\"}"));
  EXPECT_THAT(slotStatus("embedding"), HasSubstr(",\"modelId\":\"fromBody\","));
  EXPECT_EQ(processesWithArgument(embeddingModel).size(), 1u);
  const std::string textModel = modelPath("text-body");
  EXPECT_EQ(exchange(postRequest("/broker/ensure/text", body("fromBody", textModel), headers)),
            jsonAnswer(200, "{\"slot\":\"text\"}"));
  EXPECT_THAT(slotStatus("text"), HasSubstr(",\"modelId\":\"fromBody\","));
  EXPECT_EQ(processesWithArgument(textModel).size(), 1u);
}

}  // namespace
}  // namespace corventide
