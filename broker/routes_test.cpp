// In-process tests of the forwarding (Broker::proxyToLlamaServer), the status
// document and the parts of Broker::handleClient that need no scheduler: the
// origin check and the client time limits. The llama-server is an upstream
// written here on a loopback socket; the slot holds a sleeping child so that
// its running test passes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "broker/llama_slot.h"
#include "broker/protocol/http.h"
#include "broker/protocol/json.h"
#include "tests/support/broker_fixture.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace corventide {
namespace {

constexpr int kGuardMs = 10000;  // only guards against a hang
constexpr std::size_t kAnswerHeadLimit = 64 * 1024;  // the most bytes of an answer's heads
constexpr const char* kRejectedLine =
    "embedding request rejected because its llama-server is unavailable.";
constexpr const char* kUnavailableAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 39\r\n"
    "Connection: close\r\n\r\n{\"error\":\"llama-server is unavailable\"}";

platform::SocketHandle listenOnLoopback(int& port) {
  const platform::SocketHandle socket = platform::openStreamSocket();
  if (socket == platform::kInvalidSocket || !platform::bindLoopback(socket, 0, false) ||
      !platform::listenSocket(socket)) {
    ADD_FAILURE() << "cannot listen on loopback";
    if (socket != platform::kInvalidSocket) platform::closeSocket(socket);
    return platform::kInvalidSocket;
  }
  port = platform::localPort(socket);
  return socket;
}

bool readableWithin(platform::SocketHandle fd, int timeoutMs) { return platform::waitReadable(fd, timeoutMs) > 0; }

platform::SocketHandle acceptWithin(platform::SocketHandle listener, int timeoutMs) {
  if (!readableWithin(listener, timeoutMs)) return platform::kInvalidSocket;
  return platform::acceptConnection(listener);
}

// A port that nothing listens on.
int unusedPort() {
  int port = 0;
  platform::closeSocket(listenOnLoopback(port));
  return port;
}

void writeAll(platform::SocketHandle fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const std::int64_t n = platform::sendSome(fd, data.data() + sent, data.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads what is there within `timeoutMs` of quiet, up to the peer's close.
std::string readUntilClosed(platform::SocketHandle fd, int timeoutMs = kGuardMs) {
  std::string text;
  char buffer[4096];
  while (readableWithin(fd, timeoutMs)) {
    const std::int64_t n = platform::recvSome(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Reads until `text` holds `wanted` bytes.
std::string readBytes(platform::SocketHandle fd, std::size_t wanted) {
  std::string text;
  char buffer[4096];
  while (text.size() < wanted && readableWithin(fd, kGuardMs)) {
    const std::int64_t n = platform::recvSome(fd, buffer, std::min(sizeof buffer, wanted - text.size()));
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// One client connection to the broker: the broker's end and the client's.
struct ClientConnection {
  platform::SocketHandle brokerSide = platform::kInvalidSocket;
  platform::SocketHandle clientSide = platform::kInvalidSocket;

  ClientConnection() {
    int port = 0;
    const platform::SocketHandle listener = listenOnLoopback(port);
    clientSide = connectLoopback(port);
    brokerSide = acceptWithin(listener, kGuardMs);
    platform::closeSocket(listener);
  }
  ~ClientConnection() {
    closeBrokerSide();
    closeClientSide();
  }
  void closeBrokerSide() {
    if (brokerSide != platform::kInvalidSocket) platform::closeSocket(brokerSide);
    brokerSide = platform::kInvalidSocket;
  }
  void closeClientSide() {
    if (clientSide != platform::kInvalidSocket) platform::closeSocket(clientSide);
    clientSide = platform::kInvalidSocket;
  }
};

// The llama-server of a test: accepts one connection and reads one request.
class Upstream {
 public:
  Upstream() { listener_ = listenOnLoopback(port_); }
  ~Upstream() {
    closeConnection();
    if (listener_ != platform::kInvalidSocket) platform::closeSocket(listener_);
  }
  int port() const { return port_; }

  // The connection of the forwarded request, nothing of it read yet; -1 when
  // none came.
  platform::SocketHandle accept(int timeoutMs = kGuardMs) {
    connection_ = acceptWithin(listener_, timeoutMs);
    return connection_;
  }

  // The connection of the forwarded request, once its head and its
  // Content-Length body are in; -1 when none came.
  platform::SocketHandle acceptRequest(std::string& request, int timeoutMs = kGuardMs) {
    if (accept(timeoutMs) == platform::kInvalidSocket) return connection_;
    char buffer[4096];
    while (readableWithin(connection_, kGuardMs)) {
      const std::int64_t n = platform::recvSome(connection_, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      const std::size_t headEnd = request.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      std::size_t length = 0;
      const std::size_t at = request.find("Content-Length: ");
      if (at != std::string::npos && at < headEnd) length = std::stoul(request.substr(at + 16));
      if (request.size() >= headEnd + 4 + length) break;
    }
    return connection_;
  }
  void closeConnection() {
    if (connection_ != platform::kInvalidSocket) platform::closeSocket(connection_);
    connection_ = platform::kInvalidSocket;
  }

 private:
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  int port_ = 0;
  platform::SocketHandle connection_ = platform::kInvalidSocket;
};

// A call running on a thread of its own, as on a connection thread.
class BackgroundCall {
 public:
  explicit BackgroundCall(std::function<void()> call)
      : result_(std::async(std::launch::async, std::move(call))) {}
  ~BackgroundCall() { finishedWithin(kGuardMs); }
  bool finishedWithin(int ms) {
    if (!result_.valid()) return true;
    if (result_.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return false;
    result_.get();
    return true;
  }
  // Gives up on a call that does not end, so that its test fails instead of
  // waiting for it for ever: its thread is left to the end of the program.
  void abandon() { new std::future<void>(std::move(result_)); }

 private:
  std::future<void> result_;
};

// A slot as a ready server on `port` leaves it: a running child, the port,
// the configured flag and a configuration.
void fillSlot(LlamaSlot& slot, int port, bool configured = true) {
  // A child that runs for a minute without listening anywhere, in a job of
  // the test program's own: whatever the system starts with it (Wine: a
  // console host that holds the test's output) ends with the program.
  static const std::unique_ptr<platform::Job> job = platform::Job::create();
  ASSERT_NE(job, nullptr);
  platform::ProcessSpec spec;
  spec.executable = testing::fakeServerBinary();
  spec.arguments = {"--fake-listen-delay-ms", "120000", "--fake-lifetime-s", "60", "--port", "1"};
  platform::SpawnResult started = job->spawn(spec);
  ASSERT_TRUE(started.process) << "cannot start the fake llama-server: " << started.errorCode;
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.process = std::move(started.process);
  slot.port = port;
  slot.configured = configured;
  slot.config.modelId = "m";
  slot.config.arguments = {"--model", "/m.gguf"};
}

// One forward in flight: the slot serves `upstream`, the forward runs, and
// `up` is the upstream's end of the forwarded request in `received`. The
// client has sent `sentAfterRequest` after its request before the forward
// begins.
struct ForwardInFlight {
  ForwardInFlight(Broker& broker, LlamaSlot& slot, const char* slotName, const std::string& request,
                  const std::string& prefix, bool resetOnFailure,
                  const std::string& sentAfterRequest = "") {
    fillSlot(slot, upstream.port());
    writeAll(client.clientSide, sentAfterRequest);
    forward.emplace(
        [&broker, &slot, slotName, socket = client.brokerSide, request, prefix, resetOnFailure] {
          broker.proxyToLlamaServer(socket, slot, slotName, request, prefix, resetOnFailure);
        });
    up = upstream.acceptRequest(received);
  }
  // A forward still waiting for the upstream ends when the upstream closes.
  ~ForwardInFlight() {
    upstream.closeConnection();
    forward.reset();
  }

  Upstream upstream;
  ClientConnection client;
  std::optional<BackgroundCall> forward;
  std::string received;
  platform::SocketHandle up = platform::kInvalidSocket;
};

// How many lines of this process's debug log hold `needle`.
std::size_t debugLines(const std::string& needle) {
  return testing::debugMessagesWith(needle).size();
}

// The one completion line that names `target`: `expected` followed by the
// milliseconds and " ms.".
void expectCompletionLine(const std::string& target, const std::string& expected) {
  const std::vector<std::string> lines = testing::debugMessagesWith(target);
  ASSERT_EQ(lines.size(), 1u) << target;
  const std::string& line = lines[0];
  ASSERT_TRUE(line.starts_with(expected)) << line;
  ASSERT_TRUE(line.ends_with(" ms.")) << line;
  const std::string milliseconds = line.substr(expected.size(), line.size() - expected.size() - 4);
  EXPECT_FALSE(milliseconds.empty()) << line;
  EXPECT_EQ(milliseconds.find_first_not_of("0123456789"), std::string::npos) << line;
}

class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() : broker(unusedPort(), true) {}
  ~RoutesTest() override {
    for (LlamaSlot* slot : {&broker.textSlot, &broker.embeddingSlot}) {
      std::lock_guard<std::mutex> lock(slot->mutex);
      slot->reset();
    }
  }

  Broker broker;
};

TEST_F(RoutesTest, ForwardsWithoutThePrefixAndHoldsTheHeadBackUntilComplete) {
  const std::string query = "?" + testing::uniqueName("forward");
  ForwardInFlight f(broker, broker.embeddingSlot, "embedding",
                    "POST /embedding/v1/embeddings" + query +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}",
                    "/embedding", true);
  ASSERT_GE(f.up, 0);
  EXPECT_EQ(f.received, "POST /v1/embeddings" + query +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");

  writeAll(f.up, "HTTP/1.1 200 OK\r\nContent-Le");
  EXPECT_FALSE(readableWithin(f.client.clientSide, 150));
  writeAll(f.up, "ngth: 6\r\n");
  EXPECT_FALSE(readableWithin(f.client.clientSide, 150));
  writeAll(f.up, "\r\nabc");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nabc";
  EXPECT_EQ(readBytes(f.client.clientSide, head.size()), head);
  EXPECT_FALSE(f.forward->finishedWithin(100)) << "the answer is not complete yet";
  // The read that completes the length ends the relay, though the upstream
  // keeps its connection open; extra bytes in that read go along.
  writeAll(f.up, "defXY");
  EXPECT_TRUE(f.forward->finishedWithin(kGuardMs));
  f.client.closeBrokerSide();
  EXPECT_EQ(readUntilClosed(f.client.clientSide), "defXY");
  // Every byte received plus the inserted line.
  const std::size_t received =
      std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdefXY").size();
  expectCompletionLine(query, "embedding POST /embedding/v1/embeddings" + query +
                                  " completed: HTTP/1.1 200 OK, " + std::to_string(received + 19) +
                                  " bytes in ");
}

TEST_F(RoutesTest, CutsTheRoutePrefixByItsLength) {
  struct Case {
    std::string request;
    std::string prefix;
    std::string forwarded;
  };
  const std::vector<Case> cases = {
      {"GET /text/health HTTP/1.1\r\n\r\n", "/text", "GET /health HTTP/1.1\r\n\r\n"},
      {"DELETE /embedding/ HTTP/1.1\r\nX-A: b\r\n\r\n", "/embedding",
       "DELETE / HTTP/1.1\r\nX-A: b\r\n\r\n"},
      {"GET /text/a HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "/text",
       "GET /a HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const Case& c : cases) {
    {
      ForwardInFlight f(broker, broker.textSlot, "text", c.request, c.prefix, false);
      EXPECT_EQ(f.received, c.forwarded);
      writeAll(f.up, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
      EXPECT_TRUE(f.forward->finishedWithin(kGuardMs));
    }
    std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
    broker.textSlot.reset();
  }
}

TEST_F(RoutesTest, AddsItsConnectionLineAfterTheUpstreamsOwn) {
  ForwardInFlight f(broker, broker.textSlot, "text", "GET /text/x HTTP/1.1\r\n\r\n", "/text",
                    false);
  writeAll(f.up, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(f.forward->finishedWithin(kGuardMs));
  f.client.closeBrokerSide();
  EXPECT_EQ(readUntilClosed(f.client.clientSide),
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\nok");
}

// A streamed answer reaches the client event by event while the upstream is
// still producing it, and ends with the last chunk, the upstream still open.
TEST_F(RoutesTest, StreamsAChunkedAnswerAndEndsAtItsLastChunk) {
  ForwardInFlight f(broker, broker.textSlot, "text",
                    "POST /text/completion HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "/text", false);
  ASSERT_GE(f.up, 0);
  writeAll(f.up, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string relayedHead =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(readBytes(f.client.clientSide, relayedHead.size()), relayedHead);
  for (int i = 0; i < 3; ++i) {
    const std::string event = "e\r\ndata: {\"n\":" + std::to_string(i) + "}\n\n\r\n";
    writeAll(f.up, event);
    EXPECT_EQ(readBytes(f.client.clientSide, event.size()), event);
  }
  writeAll(f.up, "0\r\n");
  EXPECT_FALSE(f.forward->finishedWithin(100));
  writeAll(f.up, "\r\n");
  EXPECT_TRUE(f.forward->finishedWithin(kGuardMs));
}

// An interim head reaches the client at once and unchanged; the inserted
// line, the end test and the completion line belong to the final answer,
// which ends the relay with its length while the upstream stays open.
TEST_F(RoutesTest, RelaysInterimHeadsUnchangedAndEndsWithTheFinalAnswer) {
  const std::string target = "/text/" + testing::uniqueName("interim");
  ForwardInFlight f(broker, broker.textSlot, "text",
                    "POST " + target +
                        " HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
                    "/text", false);
  ASSERT_GE(f.up, 0);
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  writeAll(f.up, interim);
  EXPECT_EQ(readBytes(f.client.clientSide, interim.size()), interim);
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  writeAll(f.up, final);
  EXPECT_TRUE(f.forward->finishedWithin(kGuardMs)) << "the relay did not end with the final answer";
  f.client.closeBrokerSide();
  EXPECT_EQ(readUntilClosed(f.client.clientSide),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  expectCompletionLine(target, "text POST " + target + " completed: HTTP/1.1 200 OK, " +
                                   std::to_string(interim.size() + final.size() + 19) +
                                   " bytes in ");
}

// The answer to a HEAD request has no body, whatever its length says.
TEST_F(RoutesTest, EndsTheRelayOfAHeadAnswerWithItsHead) {
  ForwardInFlight f(broker, broker.embeddingSlot, "embedding",
                    "HEAD /embedding/health HTTP/1.1\r\n\r\n", "/embedding", true);
  ASSERT_GE(f.up, 0);
  writeAll(f.up, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n");
  EXPECT_TRUE(f.forward->finishedWithin(kGuardMs)) << "the relay waited for a body";
  f.client.closeBrokerSide();
  EXPECT_EQ(readUntilClosed(f.client.clientSide),
            "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n");
}

TEST_F(RoutesTest, RelaysAnUnframedAnswerUntilTheUpstreamCloses) {
  ForwardInFlight f(broker, broker.embeddingSlot, "embedding", "GET /embedding/x HTTP/1.1\r\n\r\n",
                    "/embedding", true);
  writeAll(f.up, "HTTP/1.1 200 OK\r\n\r\nfirst ");
  EXPECT_EQ(readBytes(f.client.clientSide, 44),
            "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nfirst ");
  writeAll(f.up, "second");
  EXPECT_EQ(readBytes(f.client.clientSide, 6), "second");
  EXPECT_FALSE(f.forward->finishedWithin(100));
  f.upstream.closeConnection();
  EXPECT_TRUE(f.forward->finishedWithin(kGuardMs));
  // A relay that ends leaves the slot alone.
  std::lock_guard<std::mutex> lock(broker.embeddingSlot.mutex);
  EXPECT_TRUE(broker.embeddingSlot.configured);
  EXPECT_TRUE(broker.embeddingSlot.running());
}

TEST_F(RoutesTest, SendsNothingWhenTheUpstreamClosesBeforeAHead) {
  struct Case {
    std::string partial;
    std::string statusLine;
  };
  const std::vector<Case> cases = {
      {"", "no HTTP response"},
      {"H", "no HTTP response"},
      {"\r\nX", ""},
      {"HTTP/1.1 200 OK\r\nX: y\r\n", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    const std::string target = "/embedding/" + testing::uniqueName("early");
    {
      ForwardInFlight f(broker, broker.embeddingSlot, "embedding",
                        "GET " + target + " HTTP/1.1\r\n\r\n", "/embedding", true);
      writeAll(f.up, c.partial);
      f.upstream.closeConnection();
      EXPECT_TRUE(f.forward->finishedWithin(kGuardMs));
      f.client.closeBrokerSide();
      EXPECT_EQ(readUntilClosed(f.client.clientSide), "");
    }
    expectCompletionLine(target, "embedding GET " + target + " completed: " + c.statusLine + ", " +
                                     std::to_string(c.partial.size()) + " bytes in ");
    std::lock_guard<std::mutex> lock(broker.embeddingSlot.mutex);
    EXPECT_TRUE(broker.embeddingSlot.running()) << "the slot is not reset";
    broker.embeddingSlot.reset();
  }
}

TEST_F(RoutesTest, EndsTheRelayWhenTheClientLeaves) {
  ForwardInFlight f(broker, broker.textSlot, "text", "GET /text/stream HTTP/1.1\r\n\r\n", "/text",
                    false);
  writeAll(f.up, "HTTP/1.1 200 OK\r\n\r\n");
  f.client.closeClientSide();
  // Keep streaming until the relay gives up; bounded.
  const std::string block(8192, 'x');
  bool finished = false;
  // A send that cannot go on within 1 ms fails; the next pass tries again.
  platform::setSendTimeout(f.up, 1);
  for (int i = 0; i < 20000 && !finished; ++i) {
    platform::sendSome(f.up, block.data(), block.size());
    finished = f.forward->finishedWithin(1);
  }
  EXPECT_TRUE(finished || f.forward->finishedWithin(kGuardMs));
}

// A client that closes its connection while the forward waits for the
// upstream, before or after the head, ends the request: the upstream's
// connection is closed and the line logged. Bytes that the client sends
// after its request are dropped, not taken for a close.
TEST_F(RoutesTest, EndsTheRequestWhenTheClientClosesWhileTheUpstreamIsSilent) {
  enum class When { BeforeTheHead, AfterTheHead, AfterTheHeadUnread, AfterMoreBytes };
  const std::string closedLine = "text request ended because its client closed the connection.";
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n";
  for (const When when :
       {When::BeforeTheHead, When::AfterTheHead, When::AfterTheHeadUnread, When::AfterMoreBytes}) {
    SCOPED_TRACE(static_cast<int>(when));
    const std::string target = "/text/" + testing::uniqueName("silent");
    const std::size_t linesBefore = debugLines(closedLine);
    ForwardInFlight f(broker, broker.textSlot, "text", "GET " + target + " HTTP/1.1\r\n\r\n",
                      "/text", false, when == When::AfterMoreBytes ? "more bytes" : "");
    ASSERT_GE(f.up, 0);
    const bool headSent = when == When::AfterTheHead || when == When::AfterTheHeadUnread;
    if (headSent) {
      writeAll(f.up, head);
      // Unread, the relayed bytes make the client's close a reset.
      if (when == When::AfterTheHead) {
        EXPECT_EQ(readBytes(f.client.clientSide, head.size() + 19).size(), head.size() + 19);
      } else {
        EXPECT_TRUE(readableWithin(f.client.clientSide, kGuardMs));
      }
    }
    if (when == When::AfterMoreBytes) writeAll(f.client.clientSide, " and more");
    f.client.closeClientSide();
    ASSERT_TRUE(f.forward->finishedWithin(kGuardMs)) << "the forward waits for the upstream";
    // The forward has closed its end toward the upstream.
    ASSERT_TRUE(readableWithin(f.up, kGuardMs));
    char byte;
    EXPECT_LE(platform::recvSome(f.up, &byte, 1), 0);
    EXPECT_EQ(debugLines(closedLine), linesBefore + 1);
    expectCompletionLine(target, "text GET " + target + " completed: " +
                                     (headSent ? "HTTP/1.1 200 OK, " +
                                                     std::to_string(head.size() + 19)
                                               : std::string("no HTTP response, 0")) +
                                     " bytes in ");
    std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
    EXPECT_TRUE(broker.textSlot.running());
    broker.textSlot.reset();
  }
}

TEST_F(RoutesTest, DropsBytesThatTheClientSendsAfterItsRequest) {
  const std::string closedLine = "text request ended because its client closed the connection.";
  const std::size_t linesBefore = debugLines(closedLine);
  ForwardInFlight f(broker, broker.textSlot, "text",
                    "POST /text/x HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "/text", false,
                    std::string(20000, 'm'));
  ASSERT_GE(f.up, 0);
  EXPECT_EQ(f.received, "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  writeAll(f.up, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(f.forward->finishedWithin(kGuardMs));
  f.client.closeBrokerSide();
  EXPECT_EQ(readUntilClosed(f.client.clientSide),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  EXPECT_EQ(debugLines(closedLine), linesBefore);
  // Nothing of the extra bytes went to the upstream.
  EXPECT_EQ(readUntilClosed(f.up), "");
}

// An answer whose heads run past 64 KiB before the final head ends is
// refused as a forward that cannot be carried out: the client gets the 400
// (after the interim heads within the limit), the line is logged and the
// slot stays, also where failures reset it.
TEST_F(RoutesTest, RefusesAnAnswerHeadPastItsLimit) {
  struct Case {
    const char* name;
    std::string before;   // interim heads, relayed unchanged
    std::size_t headSize;  // of the final head with its blank line; 0: it never ends
    bool refused;
  };
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::size_t limit = kAnswerHeadLimit;
  const std::vector<Case> cases = {
      {"never ends", "", 0, true},
      {"one byte over", "", limit + 1, true},
      {"over with the interim head", interim, limit - interim.size() + 1, true},
      {"at the limit with the interim head", interim, limit - interim.size(), false},
  };
  const std::string tooLargeLine =
      "embedding answer head from llama-server is larger than 65536 bytes.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "/embedding/" + testing::uniqueName("head");
    const std::size_t linesBefore = debugLines(tooLargeLine);
    std::string relayed;
    {
      ForwardInFlight f(broker, broker.embeddingSlot, "embedding",
                        "GET " + target + " HTTP/1.1\r\n\r\n", "/embedding", true);
      ASSERT_GE(f.up, 0);
      const std::string status = "HTTP/1.1 200 OK\r\n";
      const std::string end = "\r\nContent-Length: 2\r\n\r\n";
      std::thread writer([&] {
        writeAll(f.up, c.before);
        if (c.headSize == 0) {
          // Without end, up to far past the limit or a failed send.
          writeAll(f.up, status);
          const std::string lines = [] {
            std::string text;
            while (text.size() < 8192) text += "X-Fill: " + std::string(64, 'x') + "\r\n";
            return text;
          }();
          for (std::size_t sent = 0; sent < 64 * kAnswerHeadLimit; sent += lines.size()) {
            if (platform::sendSome(f.up, lines.data(), lines.size()) <= 0) break;
          }
        } else {
          writeAll(f.up, status + "X-Fill: " +
                             std::string(c.headSize - status.size() - 8 - end.size(), 'f') + end +
                             "ok");
        }
      });
      const bool finished = f.forward->finishedWithin(kGuardMs);
      writer.join();
      ASSERT_TRUE(finished) << "the relay keeps taking the head";
      f.client.closeBrokerSide();
      relayed = readUntilClosed(f.client.clientSide);
    }
    if (c.refused) {
      EXPECT_EQ(relayed, c.before + "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 39\r\nConnection: close\r\n\r\n"
                                    "{\"error\":\"unable to call llama-server\"}");
      EXPECT_EQ(debugLines(tooLargeLine), linesBefore + 1);
    } else {
      EXPECT_EQ(relayed.size(), c.before.size() + c.headSize + 19 + 2);
      EXPECT_TRUE(relayed.ends_with("\r\nConnection: close\r\n\r\nok"));
      EXPECT_EQ(debugLines(tooLargeLine), linesBefore);
    }
    const std::vector<std::string> completed = testing::debugMessagesWith(target + " completed: ");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_TRUE(completed[0].starts_with("embedding GET " + target + " completed: HTTP/1.1 200 OK, "))
        << completed[0];
    std::lock_guard<std::mutex> lock(broker.embeddingSlot.mutex);
    EXPECT_TRUE(broker.embeddingSlot.configured) << "the slot was reset";
    EXPECT_TRUE(broker.embeddingSlot.running());
    broker.embeddingSlot.reset();
  }
}

// A large body to an upstream that takes only part of it and then answers
// and closes, or that takes none of it, fails the send at once or after the
// send limit: the client gets the 400 and the slot stays, also where
// failures reset it. Under Wine one send of the whole body did not return,
// now and then, when the upstream reset the connection soon after the send
// began: the first case runs several rounds.
TEST_F(RoutesTest, AnswersUnableToCallWhenTheUpstreamStopsTakingALargeBody) {
  broker.runLimits.clientSendStallMs = 300;
  const std::string body(16 * 1024 * 1024, 'b');
  const std::string request = "POST /embedding/v1/embeddings HTTP/1.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string cannotSendLine = "embedding request cannot be sent to llama-server.";
  for (const bool readsPart : {true, false}) {
    SCOPED_TRACE(readsPart ? "reads part, answers and closes" : "reads nothing");
    Upstream upstream;
    fillSlot(broker.embeddingSlot, upstream.port());
    for (int round = 0; round < (readsPart ? 40 : 1); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::size_t linesBefore = debugLines(cannotSendLine);
      ClientConnection client;
      BackgroundCall forward([&broker = broker, socket = client.brokerSide, &request] {
        broker.proxyToLlamaServer(socket, broker.embeddingSlot, "embedding", request, "/embedding",
                                  true);
      });
      const platform::SocketHandle up = upstream.accept();
      ASSERT_NE(up, platform::kInvalidSocket);
      if (readsPart) {
        // As fast as it comes (the body does come): the reset follows the
        // start of the send closely.
        char buffer[8192];
        for (std::size_t taken = 0; taken < 65536;) {
          const std::int64_t n = platform::recvSome(up, buffer, sizeof buffer);
          if (n <= 0) break;
          taken += static_cast<std::size_t>(n);
        }
        writeAll(up, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        upstream.closeConnection();
      }
      const bool finished = forward.finishedWithin(kGuardMs);
      upstream.closeConnection();
      if (!finished) {
        forward.abandon();
        FAIL() << "the send to the upstream does not end";
      }
      client.closeBrokerSide();
      EXPECT_EQ(readUntilClosed(client.clientSide),
                "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
                "Content-Length: 39\r\nConnection: close\r\n\r\n"
                "{\"error\":\"unable to call llama-server\"}");
      EXPECT_EQ(debugLines(cannotSendLine), linesBefore + 1);
      std::lock_guard<std::mutex> lock(broker.embeddingSlot.mutex);
      EXPECT_TRUE(broker.embeddingSlot.configured) << "the slot was reset";
    }
    std::lock_guard<std::mutex> lock(broker.embeddingSlot.mutex);
    broker.embeddingSlot.reset();
  }
}

TEST_F(RoutesTest, AnswersUnavailableAndResetsOnlyWhenAsked) {
  enum class SlotState { Empty, NotConfigured, Exited };
  for (const SlotState state : {SlotState::Empty, SlotState::NotConfigured, SlotState::Exited}) {
    for (const bool resetOnFailure : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(state)) + " reset " +
                   std::to_string(resetOnFailure));
      Upstream upstream;
      LlamaSlot& slot = broker.embeddingSlot;
      if (state != SlotState::Empty) {
        fillSlot(slot, upstream.port(), state == SlotState::Exited);
        if (state == SlotState::Exited) {
          std::lock_guard<std::mutex> lock(slot.mutex);
          slot.process->terminate();
          ASSERT_TRUE(slot.process->waitForExit(kGuardMs));
        }
      }
      ClientConnection client;
      const std::size_t linesBefore = debugLines(kRejectedLine);
      broker.proxyToLlamaServer(client.brokerSide, slot, "embedding",
                                "GET /embedding/x HTTP/1.1\r\n\r\n", "/embedding", resetOnFailure);
      client.closeBrokerSide();
      EXPECT_EQ(readUntilClosed(client.clientSide), kUnavailableAnswer);
      std::string received;
      EXPECT_LT(upstream.acceptRequest(received, 0), 0) << "nothing is forwarded";
      EXPECT_EQ(debugLines(kRejectedLine), linesBefore + 1);
      std::lock_guard<std::mutex> lock(slot.mutex);
      if (resetOnFailure || state == SlotState::Empty) {
        EXPECT_EQ(slot.process, nullptr);
        EXPECT_EQ(slot.port, 0);
        EXPECT_FALSE(slot.configured);
      } else {
        EXPECT_NE(slot.process, nullptr);
        EXPECT_EQ(slot.port, upstream.port());
        EXPECT_EQ(slot.configured, state == SlotState::Exited);
      }
      slot.reset();
    }
  }
}

TEST_F(RoutesTest, AnswersUnavailableWhenTheConnectionIsRefused) {
  for (const bool resetOnFailure : {false, true}) {
    const int port = unusedPort();
    LlamaSlot& slot = broker.embeddingSlot;
    fillSlot(slot, port);
    ClientConnection client;
    const std::string line =
        "embedding request cannot connect to port " + std::to_string(port) + ".";
    const std::size_t linesBefore = debugLines(line);
    broker.proxyToLlamaServer(client.brokerSide, slot, "embedding",
                              "GET /embedding/x HTTP/1.1\r\n\r\n", "/embedding", resetOnFailure);
    client.closeBrokerSide();
    EXPECT_EQ(readUntilClosed(client.clientSide), kUnavailableAnswer);
    EXPECT_EQ(debugLines(line), linesBefore + 1);
    std::lock_guard<std::mutex> lock(slot.mutex);
    EXPECT_EQ(slot.process != nullptr, !resetOnFailure);
    EXPECT_EQ(slot.port, resetOnFailure ? 0 : port);
    slot.reset();
  }
}

// The status document, exact to the byte.
TEST_F(RoutesTest, StatusOfEmptySlots) {
  const std::string empty =
      "{\"configured\":false,\"alive\":false,\"port\":0,\"modelId\":\"\",\"modelPath\":\"\","
      "\"backend\":\"\",\"executable\":\"\",\"workingDirectory\":\"\",\"arguments\":[],"
      "\"gpuDevice\":\"\",\"gpuOffloadedLayers\":0,\"gpuTotalLayers\":0}";
  EXPECT_EQ(broker.statusJson(), "{\"port\":" + std::to_string(broker.port) + ",\"text\":" + empty +
                                     ",\"embedding\":" + empty + "}");
}

TEST_F(RoutesTest, StatusOfAStartedSlotWithEscapesSecretsAndGpuLines) {
  fillSlot(broker.textSlot, 30007, false);
  {
    std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
    ModelConfig& config = broker.textSlot.config;
    config.modelId = "q\"b\\t\tn\nr\r\xc3\xa9";
    config.modelPath = "/m.gguf";
    config.backend = "vulkan";
    config.executable = "/bin/llama-server";
    config.workingDirectory = "/w";
    config.arguments = {"--model", "/m.gguf", "--api-key", "s3cret",   "--api-key",
                        "x",       "-c",      "8",         "--api-key"};
    std::lock_guard<std::mutex> gpuLock(broker.textSlot.gpuLinesMutex);
    broker.textSlot.gpuLines =
        "ggml_vulkan: 0 = x - Vulkan0: Fake GPU 9000 (Fake Driver)\n"
        "load_tensors: offloaded 12/33 layers to GPU\n";
  }
  const std::string text =
      "{\"configured\":false,\"alive\":true,\"port\":30007,"
      "\"modelId\":\"q\\\"b\\\\t\\tn\\nr\\r\xc3\xa9\",\"modelPath\":\"/m.gguf\","
      "\"backend\":\"vulkan\",\"executable\":\"/bin/llama-server\",\"workingDirectory\":\"/w\","
      "\"arguments\":[\"--model\",\"/m.gguf\",\"--api-key\",\"********\",\"--api-key\","
      "\"********\",\"-c\",\"8\",\"--api-key\"],"
      "\"gpuDevice\":\"Fake GPU 9000\",\"gpuOffloadedLayers\":12,\"gpuTotalLayers\":33}";
  const std::string status = broker.statusJson();
  EXPECT_EQ(status.substr(0, status.find(",\"embedding\":")),
            "{\"port\":" + std::to_string(broker.port) + ",\"text\":" + text);
  EXPECT_EQ(status.find("s3cret"), std::string::npos);
}

TEST_F(RoutesTest, StatusShowsAnIllFormedGpuDeviceNameAsReplacementCharacters) {
  fillSlot(broker.textSlot, 30007, false);
  {
    std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
    std::lock_guard<std::mutex> gpuLock(broker.textSlot.gpuLinesMutex);
    broker.textSlot.gpuLines = "ggml_vulkan: 0 = x - Vulkan0: GPU \xff\xc3 \xc3\xa9 (driver)\n";
  }
  const std::string status = broker.statusJson();
  EXPECT_NE(status.find("\"gpuDevice\":\"GPU \xef\xbf\xbd\xef\xbf\xbd \xc3\xa9\","), std::string::npos)
      << status;
  EXPECT_TRUE(isValidUtf8(status));
}

TEST_F(RoutesTest, StatusOfAnExitedSlotKeepsItsConfiguration) {
  fillSlot(broker.embeddingSlot, 30008, true);
  {
    std::lock_guard<std::mutex> lock(broker.embeddingSlot.mutex);
    broker.embeddingSlot.process->terminate();
    ASSERT_TRUE(broker.embeddingSlot.process->waitForExit(kGuardMs));
  }
  const std::string status = broker.statusJson();
  EXPECT_NE(status.find(",\"embedding\":{\"configured\":true,\"alive\":false,\"port\":30008,"
                        "\"modelId\":\"m\",\"modelPath\":\"\",\"backend\":\"\",\"executable\":\"\","
                        "\"workingDirectory\":\"\",\"arguments\":[\"--model\",\"/m.gguf\"],"
                        "\"gpuDevice\":\"\",\"gpuOffloadedLayers\":0,\"gpuTotalLayers\":0}}"),
            std::string::npos)
      << status;
}

// handleClient on one connection, on its own thread, as the accept loop runs it.
class ServedConnection {
 public:
  explicit ServedConnection(Broker& broker)
      : socket_(count(broker, connection_.brokerSide)),
        call_([&broker, socket = socket_] { broker.handleClient(socket); }) {}
  platform::SocketHandle client() const { return connection_.clientSide; }
  void closeClient() { connection_.closeClientSide(); }
  bool finishedWithin(int ms) { return call_.finishedWithin(ms); }

 private:
  // Counts the connection as the accept loop does (handleClient uncounts
  // it) and hands the broker's end over: handleClient closes it.
  static platform::SocketHandle count(Broker& broker, platform::SocketHandle& socket) {
    broker.activeConnections.fetch_add(1);
    const platform::SocketHandle released = socket;
    socket = platform::kInvalidSocket;
    return released;
  }

  ClientConnection connection_;
  platform::SocketHandle socket_;
  BackgroundCall call_;
};

std::string answer(int status, const std::string& body) {
  const std::string reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A request from a web page of another origin, or naming a foreign host, is
// refused before anything else: the ensure route it names would reach the
// scheduler, which this broker does not even have.
TEST_F(RoutesTest, RefusesRequestsFromForeignOrigins) {
  const std::string port = std::to_string(broker.port);
  struct Case {
    std::string header;
    bool served;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"Origin: http://127.0.0.1:" + port, true},
      {"Origin: http://localhost:" + port, true},
      {"Host: 127.0.0.1", true},
      {"Host: 127.0.0.1:" + port, true},
      {"Host: localhost:1", true},
      {"Host: LocalHost", true},
      {"Host: [::1]:80", true},
      {"Host: [::1]", true},
      {"Origin: http://127.0.0.1:" + std::to_string(broker.port + 1), false},
      {"Origin: https://127.0.0.1:" + port, false},
      {"Origin: http://127.0.0.1", false},
      {"Origin: null", false},
      {"origin: http://evil.example", false},
      {"Host: evil.example:" + port, false},
      {"Host: 127.0.0.1.evil.example", false},
      {"Host: localhost.evil.example:" + port, false},
      {"Host: 127.0.0.1:80x", false},
      {"Host: [::1]x", false},
      {"Host: [::1", false},
      {"Host:", false},
  };
  const std::size_t linesBefore = debugLines("Request origin refused.");
  std::size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string headers = c.header.empty() ? "" : c.header + "\r\n";
    const std::string target = c.served ? "GET /broker/health" : "POST /broker/ensure/text";
    if (!c.served) ++refused;
    ServedConnection served(broker);
    writeAll(served.client(), target + " HTTP/1.1\r\n" + headers + "\r\n");
    EXPECT_EQ(readUntilClosed(served.client()),
              c.served ? answer(200, "{\"status\":\"ok\"}")
                       : answer(400, "{\"error\":\"request origin refused\"}"));
    served.closeClient();
    EXPECT_TRUE(served.finishedWithin(kGuardMs));
  }
  EXPECT_EQ(debugLines("Request origin refused."), linesBefore + refused);
  EXPECT_EQ(broker.activeConnections.load(), 0);
}

TEST_F(RoutesTest, RefusesAForeignOriginBeforeForwarding) {
  Upstream upstream;
  fillSlot(broker.embeddingSlot, upstream.port());
  ServedConnection served(broker);
  writeAll(
      served.client(),
      "POST /embedding/x HTTP/1.1\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(readUntilClosed(served.client()),
            answer(400, "{\"error\":\"request origin refused\"}"));
  served.closeClient();
  EXPECT_TRUE(served.finishedWithin(kGuardMs));
  std::string received;
  EXPECT_LT(upstream.acceptRequest(received, 200), 0) << received;
}

// A client that stops sending in the middle of its request is closed without
// an answer once it has been quiet for the read limit; one that keeps sending,
// however slowly, is served.
TEST_F(RoutesTest, ClosesAStalledClientAndServesASlowOne) {
  broker.runLimits.clientReadStallMs = 300;
  {
    ServedConnection stalled(broker);
    writeAll(stalled.client(), "GET /broker/health HTTP/1.1\r\n");
    EXPECT_TRUE(stalled.finishedWithin(kGuardMs));
    EXPECT_EQ(readUntilClosed(stalled.client()), "");
  }
  EXPECT_EQ(broker.activeConnections.load(), 0);
  {
    ServedConnection slow(broker);
    for (const char c : std::string("GET /broker/health HTTP/1.1\r\n\r\n")) {
      writeAll(slow.client(), std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(slow.finishedWithin(kGuardMs));
    EXPECT_EQ(readUntilClosed(slow.client()), answer(200, "{\"status\":\"ok\"}"));
  }
  EXPECT_EQ(broker.activeConnections.load(), 0);
}

// The whole request must be in within its limit of the connection's start: a
// client that trickles its head or its body is closed unanswered however
// steadily it sends, while a trickling body that is in on time is served.
TEST_F(RoutesTest, ClosesAClientThatTricklesItsRequestPastTheLimit) {
  broker.runLimits.clientRequestLimitMs = 500;
  broker.runLimits.clientReadStallMs = 5000;
  struct Case {
    const char* what;
    std::string atOnce;
    std::string trickled;  // one byte every 40 ms
  };
  const std::vector<Case> cases = {
      {"head", "", "GET /broker/health HTTP/1.1\r\nX-Pad: " + std::string(100, 'a') + "\r\n\r\n"},
      {"body", "GET /broker/health HTTP/1.1\r\nContent-Length: 100\r\n\r\n", std::string(100, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServedConnection trickling(broker);
    writeAll(trickling.client(), c.atOnce);
    std::size_t sent = 0;
    while (sent < c.trickled.size() && !trickling.finishedWithin(0)) {
      writeAll(trickling.client(), c.trickled.substr(sent++, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_LT(sent, c.trickled.size()) << "the whole request went in";
    EXPECT_TRUE(trickling.finishedWithin(kGuardMs));
    EXPECT_EQ(readUntilClosed(trickling.client()), "");
  }
  EXPECT_EQ(broker.activeConnections.load(), 0);
  broker.runLimits.clientRequestLimitMs = 5000;
  {
    ServedConnection slowBody(broker);
    const std::string body(25, 'b');
    writeAll(slowBody.client(), "GET /broker/health HTTP/1.1\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n");
    for (const char c : body) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      writeAll(slowBody.client(), std::string(1, c));
    }
    EXPECT_TRUE(slowBody.finishedWithin(kGuardMs));
    EXPECT_EQ(readUntilClosed(slowBody.client()), answer(200, "{\"status\":\"ok\"}"));
  }
  EXPECT_EQ(broker.activeConnections.load(), 0);
}

// What a client reads after its request: the bytes, and how the connection
// ended (0: in order; negative: a failure or a reset; -2: nothing within the
// guard).
struct ClientEnd {
  std::string received;
  std::int64_t last = 0;
};

ClientEnd readToTheEnd(platform::SocketHandle fd) {
  ClientEnd end;
  char buffer[4096];
  for (;;) {
    if (!readableWithin(fd, kGuardMs)) {
      end.last = -2;
      return end;
    }
    end.last = platform::recvSome(fd, buffer, sizeof buffer);
    if (end.last <= 0) return end;
    end.received.append(buffer, static_cast<std::size_t>(end.last));
  }
}

// A request that passes the size limit (128 MiB unless shortened) is refused
// as soon as its size shows, a declared length before any of the body is
// read; the client, still connected, reads the answer and the end of the
// connection. A declared length at the limit is read on.
TEST_F(RoutesTest, RefusesARequestPastTheSizeLimitAsSoonAsItShows) {
  const std::string line = "POST /broker/ensure/text HTTP/1.1\r\n";
  struct Case {
    const char* what;
    std::uint64_t maxBytes;
    std::string sent;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"declared length past the limit", limits::kClientRequestMaxBytes,
       line + "Content-Length: 134217729\r\n\r\n", true},
      {"declared length at the limit", limits::kClientRequestMaxBytes,
       line + "Content-Length: 134217728\r\n\r\nabc", false},
      {"chunked body past the limit", 4096,
       line + "Transfer-Encoding: chunked\r\n\r\n2000\r\n" + std::string(5000, 'c'), true},
      {"a head that never ends", 4096, line + "X-Pad: " + std::string(5000, 'p'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    broker.runLimits.clientRequestMaxBytes = c.maxBytes;
    ServedConnection served(broker);
    writeAll(served.client(), c.sent);
    if (c.refused) {
      const ClientEnd end = readToTheEnd(served.client());
      EXPECT_EQ(end.received, answer(400, "{\"error\":\"request too large\"}"));
      EXPECT_EQ(end.last, 0) << "the connection did not end in order";
    } else {
      EXPECT_FALSE(readableWithin(served.client(), 300)) << "answered before the body came";
    }
    served.closeClient();
    EXPECT_TRUE(served.finishedWithin(kGuardMs));
  }
  EXPECT_EQ(broker.activeConnections.load(), 0);
}

// A client that is refused while it is still sending its body (too large, or
// from a foreign origin: both known from the head) gets the answer and then
// the orderly end of the connection, not a reset that could discard the
// answer before it is read: its sends go on being taken until it has read
// the answer and closed.
TEST_F(RoutesTest, AClientStillSendingGetsItsRefusal) {
  struct Case {
    const char* what;
    std::string head;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"too large", "POST /broker/ensure/text HTTP/1.1\r\nContent-Length: 200000000\r\n\r\n",
       answer(400, "{\"error\":\"request too large\"}")},
      {"foreign origin",
       "POST /broker/ensure/text HTTP/1.1\r\nOrigin: http://evil.example\r\n"
       "Content-Type: text/plain\r\nContent-Length: 100000000\r\n\r\n",
       answer(400, "{\"error\":\"request origin refused\"}")},
  };
  const std::string block(65536, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServedConnection served(broker);
    platform::setSendTimeout(served.client(), kGuardMs);
    bool allSent = sendAll(served.client(), c.head);
    for (int i = 0; i < 16 && allSent; ++i) allSent = sendAll(served.client(), block);
    EXPECT_TRUE(allSent) << "a send failed before the answer was read";
    const ClientEnd end = readToTheEnd(served.client());
    EXPECT_EQ(end.received, c.answer);
    EXPECT_EQ(end.last, 0) << "the connection did not end in order";
    served.closeClient();
    EXPECT_TRUE(served.finishedWithin(kGuardMs));
  }
  EXPECT_EQ(broker.activeConnections.load(), 0);
}

// A client that takes no data: the relay's send fails after the send limit
// and the connection ends as for a client that went away.
TEST_F(RoutesTest, EndsARelayToAClientThatTakesNoData) {
  broker.runLimits.clientSendStallMs = 300;
  Upstream upstream;
  fillSlot(broker.embeddingSlot, upstream.port());
  ServedConnection served(broker);
  writeAll(served.client(), "GET /embedding/stream HTTP/1.1\r\n\r\n");
  std::string received;
  const platform::SocketHandle up = upstream.acceptRequest(received);
  ASSERT_NE(up, platform::kInvalidSocket);
  writeAll(up, "HTTP/1.1 200 OK\r\n\r\n");
  const std::string block(65536, 'x');
  bool finished = false;
  // A send that cannot go on within 10 ms fails; the next pass tries again.
  platform::setSendTimeout(up, 10);
  for (int i = 0; i < 4000 && !finished; ++i) {
    platform::sendSome(up, block.data(), block.size());
    finished = served.finishedWithin(0);
  }
  EXPECT_TRUE(finished || served.finishedWithin(kGuardMs));
  EXPECT_EQ(broker.activeConnections.load(), 0);
}

}  // namespace
}  // namespace corventide
