// Checks that the fake llama-server's options and answer modes behave as its
// header comment says: the broker's end-to-end tests build on them.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/protocol/http.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "tests/support/e2e.h"
#include "tests/support/fake_server_run.h"

namespace corventide {
namespace {

using testing::FakeServer;
using testing::gpuText;
using testing::HttpAnswer;
using testing::kFakeModel;
using testing::kGuardMs;
using testing::listeningLine;
using testing::msSince;
using testing::Process;
using testing::TempDir;

// Splits a chunked body into its chunks; none unless it is well formed and
// ends with the last chunk and nothing after it.
std::optional<std::vector<std::string>> decodeChunks(const std::string& body) {
  // At the top of each round `at` stands on the first byte of a chunk's size line; both the end
  // check and the step to the next chunk rely on that.
  std::vector<std::string> chunks;
  size_t at = 0;
  for (;;) {
    size_t lineEnd = body.find("\r\n", at);
    if (lineEnd == std::string::npos) return std::nullopt;
    // The size is hexadecimal, and stoul stops at the first character that is no hex digit, so a
    // chunk extension is skipped: "A;ext=1" reads as 10.
    size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
    at = lineEnd + 2;
    if (size == 0) {
      // After the size line "0" just the blank line may remain, so trailer fields or stray bytes
      // make the body malformed.
      if (body.substr(at) != "\r\n") return std::nullopt;
      return chunks;
    }
    // The length is tested first because compare throws when its start lies past the end of the
    // text. For "3\r\nabc\r\n", `at` is 3 and the size 3, so 8 bytes are needed and the line end
    // is looked for at 6.
    if (body.size() < at + size + 2 || body.compare(at + size, 2, "\r\n") != 0)
      return std::nullopt;
    chunks.push_back(body.substr(at, size));
    // Steps over the data and its line end: in the same example from 3 to 8, where the next size
    // line starts.
    at += size + 2;
  }
}

// Equality of two texts that names the first difference instead of printing
// texts that may be megabytes long.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // When one text is the beginning of the other, `at` stops at the shorter length. substr accepts
  // that position and gives an empty string, so the message can still be built.
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << ": \"" << actual.substr(at, 40) << "\" instead of \"" << expected.substr(at, 40)
         << "\"";
}

bool hasHeader(const HttpAnswer& answer, const std::string& line) {
  // The line must match whole, between line ends, so "Content-Length: 1" is not found in
  // "Content-Length: 15". The second test finds the last header of a head that is stored without
  // its final line end. Case and spacing count.
  return answer.head.find("\r\n" + line + "\r\n") != std::string::npos ||
         answer.head.ends_with("\r\n" + line);
}

std::string sseEvents(int count) {
  // Builds the expected stream: indexes count from 0, and each event ends with the blank line that
  // closes it in the event-stream format.
  std::string events;
  for (int i = 0; i < count; ++i)
    events += "data: {\"index\":" + std::to_string(i) + ",\"model\":\"" + kFakeModel + "\"}\n\n";
  return events;
}

std::string filler(size_t size) {
  std::string text(size, ' ');
  // The repeating alphabet makes a lost or doubled byte shift what follows, so a comparison shows
  // where it happened. Size 131041 is 5040 alphabets and one more byte, so that text ends with
  // 'a'.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST(FakeServerTest, TakesTheLastHostAndPortAndIgnoresOtherArguments) {
  int decoyPort = testing::freePort();
  // The extra --port and --model must have opposite fates: the decoy port loses to the one that
  // server.port() reports, while the second model name must not replace the first.
  FakeServer server({"-c", "256", "--embedding", "--port", std::to_string(decoyPort), "--model",
                     "/models/second.gguf"});
  ASSERT_TRUE(server.waitListening());
  // Comparing the whole output also shows that the arguments the fake does not use cause no
  // message.
  EXPECT_EQ(server.output(), listeningLine(server.port()));

  std::optional<HttpAnswer> answer = testing::httpRequest(server.port(), "GET", "/v1/models");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The first --model names the model.
  std::string expected = server.document("/v1/models");
  EXPECT_EQ(answer->body, expected);
  EXPECT_TRUE(hasHeader(*answer, "Content-Length: " + std::to_string(expected.size())));
  EXPECT_TRUE(hasHeader(*answer, "Connection: close"));
  // A connection that stays silent comes back as an empty string, as the silent health test shows,
  // so no value here means that no exchange took place on the decoy port.
  EXPECT_FALSE(testing::rawExchange(decoyPort, "GET / HTTP/1.1\r\n\r\n", 1000));
}

TEST(FakeServerTest, BadOwnOptionsAndATakenPortEndTheProgram) {
  FakeServer holder({});
  // The holder must own its port before the last case runs, or that case could find the port free
  // and start serving.
  ASSERT_TRUE(holder.waitListening());
  struct Case {
    std::vector<std::string> argv;
    int exitCode;
  };
  const std::string fake = testing::fakeServerBinary();
  // Code 2 stands for a bad command line, code 1 for a port that cannot be taken. The first two
  // cases carry a --port so that its absence, which the third case checks, cannot be the reason
  // they fail.
  const std::vector<Case> cases = {
      {{fake, "--fake-no-such-option", "--port", "1"}, 2},
      {{fake, "--fake-exit-after-ms", "soon", "--port", "1"}, 2},
      {{fake, "--model", "m.gguf"}, 2},
      {{fake, "--port", std::to_string(holder.port())}, 1},
  };
  for (const Case& c : cases) {
    // Started through Process directly, since the third case needs a command line without any
    // --port.
    Process::Options options;
    options.argv = c.argv;
    Process process(options);
    EXPECT_EQ(process.waitExit(kGuardMs), c.exitCode) << c.argv[1];
  }
}

TEST(FakeServerTest, HealthAnswersOkOr503ForAWhile) {
  FakeServer ready({});
  FakeServer loading({"--fake-health-503-ms", "3000"});
  ASSERT_TRUE(ready.waitListening());
  ASSERT_TRUE(loading.waitListening());

  std::optional<HttpAnswer> ok = testing::httpRequest(ready.port(), "GET", "/health");
  ASSERT_TRUE(ok);
  // The raw text is compared, which fixes the order of the headers as well; 15 is the length of
  // {"status":"ok"}.
  EXPECT_EQ(ok->raw,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
            "Connection: close\r\n\r\n{\"status\":\"ok\"}");

  // This request has to arrive while the 3000 ms of 503 answers still last; the polling below then
  // waits for them to be over.
  std::optional<HttpAnswer> first = testing::httpRequest(loading.port(), "GET", "/health");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        // A request that fails counts as "not yet", the same as another 503, so just a real 200
        // ends the wait.
        std::optional<HttpAnswer> later = testing::httpRequest(loading.port(), "GET", "/health");
        return later && later->status == 200;
      },
      kGuardMs));
}

TEST(FakeServerTest, SilentHealthHoldsTheConnectionAndStillServesOthers) {
  FakeServer server({"--fake-health-silent"});
  ASSERT_TRUE(server.waitListening());
  // A silent answer: no byte and no close within the wait.
  std::optional<std::string> health = testing::rawExchange(
      server.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 700);
  ASSERT_TRUE(health);
  // An empty string, unlike no value, says that the connection was made and nothing came back on
  // it.
  EXPECT_EQ(*health, "");
  // The unanswered health request must not block the server: a different path still gets its
  // normal answer.
  std::optional<HttpAnswer> other = testing::httpRequest(server.port(), "GET", "/props");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, server.document("/props"));
}

TEST(FakeServerTest, ListenDelayHoldsBackTheListener) {
  // The clock starts before the process does, so the measured time includes the whole delay and a
  // slow machine can only make it longer.
  auto start = std::chrono::steady_clock::now();
  FakeServer server({"--fake-listen-delay-ms", "1200"});
  // Polls the port itself instead of waiting for the printed line, so the time measured is that of
  // the first answered request.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return testing::httpRequest(server.port(), "GET", "/health").has_value(); },
      kGuardMs));
  EXPECT_GE(msSince(start), 1200);
  EXPECT_TRUE(server.waitListening());
}

TEST(FakeServerTest, AnswerModes) {
  FakeServer server({});
  ASSERT_TRUE(server.waitListening());
  // The document depends on path and method, so one text serves all the cases below, which post to
  // the same path.
  const std::string doc = server.document("/v1/chat", "POST");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    std::string framing;  // "length", "chunked" or "close"
    std::string body;     // decoded
    // A lower bound, read only for chunked framing; the other cases leave it at 0.
    size_t minChunks;
  };
  // Without a mode the answer has a Content-Length, but X-Fake-Bytes alone turns it into a chunked
  // one. An sse answer without X-Fake-Events has 3 events. X-Fake-Status changes the status and
  // leaves the document as it is, while an unknown mode or a bad number gives a 400 in length
  // framing.
  const std::vector<Case> cases = {
      {"default", {}, 200, "length", doc, 0},
      {"length", {"X-Fake-Mode: length"}, 200, "length", doc, 0},
      {"chunked", {"X-Fake-Mode: chunked"}, 200, "chunked", doc, 2},
      {"close", {"X-Fake-Mode: close"}, 200, "close", doc, 0},
      {"sse", {"X-Fake-Mode: sse", "X-Fake-Events: 4"}, 200, "chunked", sseEvents(4), 4},
      {"sse default count", {"X-Fake-Mode: sse"}, 200, "chunked", sseEvents(3), 3},
      {"sse-close", {"X-Fake-Mode: sse-close", "X-Fake-Events: 2"}, 200, "close", sseEvents(2), 0},
      {"bytes", {"X-Fake-Bytes: 200000"}, 200, "chunked", filler(200000), 4},
      {"bytes close", {"X-Fake-Bytes: 131041", "X-Fake-Mode: close"}, 200, "close",
       filler(131041), 0},
      {"bytes length", {"X-Fake-Bytes: 70000", "X-Fake-Mode: length"}, 200, "length",
       filler(70000), 0},
      {"status", {"X-Fake-Status: 500"}, 500, "length", doc, 0},
      {"unknown mode", {"X-Fake-Mode: bogus"}, 400, "length",
       "{\"error\":\"unknown X-Fake-Mode\"}", 0},
      {"bad number", {"X-Fake-Mode: sse", "X-Fake-Events: many"}, 400, "length",
       "{\"error\":\"bad X-Fake-Events\"}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HttpAnswer> answer =
        testing::httpRequest(server.port(), "POST", "/v1/chat", "{}", c.headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(hasHeader(*answer, "Connection: close"));
    // Searches for the bare header name, so a Content-Length of any value is noticed where the
    // framing must not have one.
    bool hasLength = answer->head.find("Content-Length:") != std::string::npos;
    bool isChunked = hasHeader(*answer, "Transfer-Encoding: chunked");
    if (c.framing == "length") {
      // An answer may announce one framing only, so each branch also checks that the other header
      // is absent. In the last branch both are, and the end of the connection ends the body.
      EXPECT_TRUE(hasHeader(*answer, "Content-Length: " + std::to_string(c.body.size())));
      EXPECT_FALSE(isChunked);
      EXPECT_TRUE(sameBytes(answer->body, c.body));
    } else if (c.framing == "chunked") {
      EXPECT_FALSE(hasLength);
      // Decoding makes sense only for a chunked body, so a wrong framing ends the test here
      // instead of giving a misleading failure below.
      ASSERT_TRUE(isChunked);
      std::optional<std::vector<std::string>> chunks = decodeChunks(answer->body);
      ASSERT_TRUE(chunks);
      std::string joined;
      for (const std::string& chunk : *chunks) joined += chunk;
      EXPECT_TRUE(sameBytes(joined, c.body));
      // The server may cut the body finer than expected; the joined text above already proves that
      // nothing is lost.
      EXPECT_GE(chunks->size(), c.minChunks);
    } else {
      EXPECT_FALSE(hasLength);
      EXPECT_FALSE(isChunked);
      EXPECT_TRUE(sameBytes(answer->body, c.body));
    }
  }
}

TEST(FakeServerTest, EventsFollowThePaceOneChunkEach) {
  FakeServer server({});
  ASSERT_TRUE(server.waitListening());
  auto start = std::chrono::steady_clock::now();
  std::optional<HttpAnswer> answer = testing::httpRequest(
      server.port(), "GET", "/stream", "",
      {"X-Fake-Mode: sse", "X-Fake-Events: 3", "X-Fake-Pace-Ms: 250"});
  ASSERT_TRUE(answer);
  // Three events have two gaps of 250 ms between them, hence 500 and not 750.
  EXPECT_GE(msSince(start), 500);
  std::optional<std::vector<std::string>> chunks = decodeChunks(answer->body);
  ASSERT_TRUE(chunks);
  // Must stop the test on a mismatch, because the loop below indexes three chunks.
  ASSERT_EQ(chunks->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*chunks)[i],
              "data: {\"index\":" + std::to_string(i) + ",\"model\":\"" + kFakeModel + "\"}\n\n");
  }
}

TEST(FakeServerTest, EchoReturnsTheExactRequestBytes) {
  FakeServer server({});
  ASSERT_TRUE(server.waitListening());
  // The texts are chosen to expose any rewriting: odd spaces around a value, lower-case header
  // names, a chunk extension, and a request without Host or body. The chunked one must come back
  // with its chunk framing, not decoded. The lengths have to be right for the server to find the
  // end: {"a":"b c"} has 11 bytes, and chunk size A covers the ten digits.
  const std::vector<std::string> requests = {
      "POST /v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fake-Mode: echo\r\n"
      "Content-Length: 11\r\nX-Odd:  spaced \r\n\r\n{\"a\":\"b c\"}",
      "POST /chunked HTTP/1.1\r\nhost: 127.0.0.1\r\nx-fake-mode: echo\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nA;ext=1\r\n0123456789\r\n0\r\n\r\n",
      "GET /plain HTTP/1.1\r\nX-Fake-Mode: echo\r\n\r\n",
  };
  for (const std::string& request : requests) {
    // Sent raw so that the test decides each byte and can compare the echo with exactly what went
    // out.
    std::optional<std::string> raw = testing::rawExchange(server.port(), request, kGuardMs);
    ASSERT_TRUE(raw);
    std::optional<HttpAnswer> answer = testing::parseAnswer(*raw);
    ASSERT_TRUE(answer) << *raw;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, request);
    EXPECT_TRUE(hasHeader(*answer, "Content-Length: " + std::to_string(request.size())));
  }
}

TEST(FakeServerTest, InterimHeadsHeadAnswersAndHeldConnections) {
  FakeServer server({});
  ASSERT_TRUE(server.waitListening());
  const std::string doc = server.document("/x", "POST");
  // The body goes out together with the head, without waiting for permission; the interim head
  // must come all the same, and before the final answer.
  std::optional<std::string> raw = testing::rawExchange(
      server.port(),
      "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}", kGuardMs);
  ASSERT_TRUE(raw);
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_EQ(raw->substr(0, interim.size()), interim);
  // The interim head is cut off first, so that the parser starts at the final status line.
  std::optional<HttpAnswer> final = testing::parseAnswer(raw->substr(interim.size()));
  ASSERT_TRUE(final) << *raw;
  EXPECT_EQ(final->status, 200);
  EXPECT_EQ(final->body, doc);

  // HEAD: the head of the length answer, its Content-Length included.
  raw = testing::rawExchange(server.port(), "HEAD /x HTTP/1.1\r\n\r\n", kGuardMs);
  ASSERT_TRUE(raw);
  // The document for HEAD is a text of its own; its size is announced although the body is not
  // sent.
  const std::string headDoc = server.document("/x", "HEAD");
  EXPECT_TRUE(raw->ends_with("\r\nContent-Length: " + std::to_string(headDoc.size()) +
                             "\r\nConnection: close\r\n\r\n"))
      << *raw;
  // The first blank line is also the last four bytes, so no body follows the head.
  EXPECT_EQ(raw->find("\r\n\r\n"), raw->size() - 4);

  // A held connection: the whole answer at once, the close only later.
  const auto start = std::chrono::steady_clock::now();
  testing::StreamingExchange held(
      server.port(), "GET /x HTTP/1.1\r\nX-Fake-Hold-Ms: 800\r\n\r\n", kGuardMs);
  // Seeing the document first and the end of the connection second separates the answer from the
  // close; the time check below covers the close.
  ASSERT_TRUE(held.readUntil(server.document("/x")));
  ASSERT_TRUE(held.readToEnd());
  EXPECT_GE(msSince(start), 800);

  std::optional<HttpAnswer> bad =
      testing::httpRequest(server.port(), "GET", "/x", "", {"X-Fake-Hold-Ms: soon"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->body, "{\"error\":\"bad X-Fake-Hold-Ms\"}");
}

// The upstream faults that the broker's forwarding must survive: no answer
// at all, a head without end, and an answer before the body is in.
TEST(FakeServerTest, LeavesUnansweredSendsAnEndlessHeadOrAnswersEarly) {
  FakeServer server({});
  ASSERT_TRUE(server.waitListening());

  // Silent: no byte and no close within the wait; the line tells the request.
  std::optional<std::string> silent = testing::rawExchange(
      server.port(), "POST /slow HTTP/1.1\r\nX-Fake-Mode: silent\r\nContent-Length: 2\r\n\r\n{}",
      700);
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, "");
  // Output reaches the test by another way than the connection does, so the line may show up a
  // little later and is polled for.
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        return server.output().find("fake llama-server leaves POST /slow unanswered\n") !=
               std::string::npos;
      },
      kGuardMs))
      << server.output();

  // Endless head: far more than any head limit, and no blank line.
  {
    // Reads from a socket of its own, because this answer does not end by itself and the test must
    // decide when it has enough.
    const platform::SocketHandle socket = connectLoopback(server.port());
    ASSERT_NE(socket, platform::kInvalidSocket);
    ASSERT_TRUE(sendAll(socket, "GET /x HTTP/1.1\r\nX-Fake-Mode: endless-head\r\n\r\n"));
    std::string head;
    char buffer[8192];
    // Three things end the loop: 512 KiB received, nothing readable for kGuardMs, or a receive
    // that gives no bytes. The last piece may pass the mark, so the size is checked as a minimum;
    // the other two endings leave the head short and fail that check.
    while (head.size() < 512 * 1024 && platform::waitReadable(socket, kGuardMs) > 0) {
      const std::int64_t n = platform::recvSome(socket, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    platform::closeSocket(socket);
    EXPECT_GE(head.size(), 512u * 1024);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nX-Fake-Fill: " + std::string(64, 'x') +
                                 "\r\nX-Fake-Fill: "))
        << head.substr(0, 200);
    EXPECT_EQ(head.find("\r\n\r\n"), std::string::npos);
  }

  // Read bytes: the answer comes once that much of the body is in, though
  // the body is announced far longer.
  const std::optional<std::string> early = testing::rawExchange(
      server.port(),
      "POST /big HTTP/1.1\r\nX-Fake-Read-Bytes: 1000\r\nContent-Length: 50000000\r\n\r\n" +
          std::string(1000, 'b'),
      kGuardMs);
  ASSERT_TRUE(early);
  const std::optional<HttpAnswer> answer = testing::parseAnswer(*early);
  ASSERT_TRUE(answer) << *early;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, server.document("/big", "POST"));
  std::optional<HttpAnswer> bad =
      testing::httpRequest(server.port(), "POST", "/big", "{}", {"X-Fake-Read-Bytes: some"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // A bad value here is reported as a malformed request, unlike the other number headers, whose
  // error names the header.
  EXPECT_EQ(bad->body, "{\"error\":\"malformed request\"}");
}

TEST(FakeServerTest, ServesManyClientsAtOnce) {
  FakeServer server({});
  ASSERT_TRUE(server.waitListening());
  // Each answer takes about 750 ms; one after the other they would need far
  // longer than the guard.
  constexpr int kClients = 24;
  // Sized before the threads start: each thread writes its own element and the vector does not
  // grow, so no lock is needed.
  std::vector<std::optional<HttpAnswer>> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    clients.emplace_back([&, i] {
      // Four events have three gaps of 250 ms, so 750 ms. Served in turn, 24 clients would need
      // 18000 ms, and the later ones would run past their 10000 ms limit.
      answers[i] = testing::httpRequest(
          server.port(), "GET", "/c" + std::to_string(i), "",
          {"X-Fake-Mode: sse-close", "X-Fake-Events: 4", "X-Fake-Pace-Ms: 250"}, 10000);
    });
  }
  // All threads are joined before the first ASSERT: leaving the test with a joinable thread would
  // end the whole program.
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(answers[i]) << i;
    EXPECT_EQ(answers[i]->body, sseEvents(4)) << i;
  }
}

// Reads the fake's standard output through a pipe of its own and counts the
// reads that its three GPU lines took to arrive complete.
int readsForGpuLines(const std::vector<std::string>& options, std::string& received) {
  platform::FileHandle writeEnd;
  std::unique_ptr<platform::PipeReader> reader = platform::PipeReader::create(writeEnd);
  std::uint32_t error = 0;
  platform::FileHandle input = platform::openNullDevice(error);
  // A failed setup gives -1, which is neither 1 nor greater than 1, so both callers' checks fail
  // on it.
  if (reader == nullptr || !input.valid()) return -1;
  platform::ProcessSpec spec;
  spec.executable = testing::fakeServerBinary();
  spec.arguments = {"--model", kFakeModel};
  spec.arguments.insert(spec.arguments.end(), options.begin(), options.end());
  spec.arguments.insert(spec.arguments.end(), {"--port", std::to_string(testing::freePort())});
  spec.standardInput = input.native();
  spec.standardOutput = writeEnd.native();
  platform::SpawnResult started = platform::spawnProcess(spec);
  // The parent has to give up its own write end. While it stayed open, the pipe would not end when
  // the fake does, and a read would wait for the guard instead.
  writeEnd.close();
  if (started.process == nullptr) return -1;
  // Only a guard: the lines come at once. It wakes a read that still waits
  // after kGuardMs, or goes once the reads are over.
  std::promise<void> done;
  // The thread holds `reader` by reference, so it must be joined before this function returns.
  std::thread guard([&reader, over = done.get_future()] {
    if (over.wait_for(std::chrono::milliseconds(kGuardMs)) != std::future_status::ready) {
      reader->wake();
    }
  });
  int reads = 0;
  char buffer[65536];
  // Counts line ends in all the text so far, as a line may arrive in pieces. `received` must come
  // in empty, and it may end up holding more than the three lines, which is why the callers
  // compare only its beginning.
  while (std::count(received.begin(), received.end(), '\n') < 3) {
    const std::int64_t n = reader->read(buffer, sizeof buffer);
    // The pipe's end, an error or the guard's wake leaves the loop with the reads counted so far;
    // a read that brought nothing is not counted.
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
    ++reads;
  }
  // Fulfilling the promise comes before the join; otherwise the join would last until the guard's
  // time is up.
  done.set_value();
  guard.join();
  // The fake goes on serving after its lines, so it is ended here.
  started.process->terminate();
  return reads;
}

TEST(FakeServerTest, SplitWritesSpreadTheLinesOverManyReads) {
  std::string whole, split;
  // One write of the whole text fits a pipe's atomic size: one read gets it all.
  EXPECT_EQ(readsForGpuLines({"--fake-gpu-lines"}, whole), 1);
  EXPECT_TRUE(whole.starts_with(gpuText("Fake GPU 9000", "12/33"))) << whole;
  // How many reads the pieces take depends on timing, so the check asks only for more than one.
  EXPECT_GT(readsForGpuLines({"--fake-gpu-lines", "--fake-split-writes"}, split), 1);
  EXPECT_TRUE(split.starts_with(gpuText("Fake GPU 9000", "12/33"))) << split;
}

TEST(FakeServerTest, FloodPrintsExactlyTheBytesAsked) {
  // Deliberately no multiple of 64: 4687 whole lines make 299968 bytes, and the 33 left over are a
  // line cut short. The loop checks the whole lines, the size check the rest.
  constexpr size_t kBytes = 300001;
  FakeServer server({"--fake-flood-bytes", std::to_string(kBytes)});
  ASSERT_TRUE(server.waitListening());
  std::string output = server.output();
  ASSERT_EQ(output.size(), kBytes + listeningLine(server.port()).size());
  EXPECT_TRUE(output.ends_with(listeningLine(server.port())));
  for (size_t line = 0; line < kBytes / 64; ++line) {
    char start[32];
    // The start of a line is 27 characters: 16 of text, ten digits and a space. The line number
    // shows lost or reordered lines, and the line end sits at offset 63.
    std::snprintf(start, sizeof start, "fake flood line %010zu ", line);
    ASSERT_EQ(output.compare(line * 64, 27, start), 0) << line;
    ASSERT_EQ(output[line * 64 + 63], '\n') << line;
  }
  // The listening line is cut off, so that the two searches look at the flood alone.
  std::string flood = output.substr(0, kBytes);
  EXPECT_EQ(flood.find("- Vulkan"), std::string::npos);
  EXPECT_EQ(flood.find("offloaded "), std::string::npos);
}

TEST(FakeServerTest, EndsOnItsDeadlines) {
  {
    auto start = std::chrono::steady_clock::now();
    FakeServer server({"--fake-exit-after-ms", "1000"});
    EXPECT_EQ(server.process().waitExit(kGuardMs), 0);
    EXPECT_GE(msSince(start), 1000);
    // The deadline ends a server that was already listening, unlike in the next case.
    EXPECT_NE(server.output().find(listeningLine(server.port())), std::string::npos);
  }
  {
    // An exit during the listen delay: it never listens.
    FakeServer server({"--fake-listen-delay-ms", "60000", "--fake-exit-after-ms", "200"});
    // The exit after 200 ms must cut the 60000 ms delay short; the empty output then shows that no
    // listening line was printed.
    EXPECT_EQ(server.process().waitExit(kGuardMs), 0);
    EXPECT_EQ(server.output(), "");
  }
  {
    auto start = std::chrono::steady_clock::now();
    // This option counts in seconds, so 1 has to last at least 1000 ms; the exit code is 0 here
    // too.
    FakeServer server({"--fake-lifetime-s", "1"});
    EXPECT_EQ(server.process().waitExit(kGuardMs), 0);
    EXPECT_GE(msSince(start), 1000);
  }
  {
    FakeServer server({});
    ASSERT_TRUE(server.waitListening());
    std::optional<HttpAnswer> answer =
        testing::httpRequest(server.port(), "GET", "/bye", "", {"X-Fake-Mode: exit"});
    ASSERT_TRUE(answer);
    // The answer must arrive complete although the request ends the program: it is sent first, and
    // the exit follows.
    EXPECT_EQ(answer->body, server.document("/bye"));
    EXPECT_EQ(server.process().waitExit(kGuardMs), 0);
  }
}

TEST(FakeServerTest, GrandchildOutlivesTheFakeAndHoldsItsOutput) {
  // The fake ends by itself: ending it from outside would, on Windows, end
  // its grandchild too, which lives in the fake's job.
  FakeServer server({"--fake-grandchild-s", "5", "--fake-exit-after-ms", "1000"});
  ASSERT_TRUE(server.waitListening());
  std::string output = server.output();
  int grandchild = 0;
  // Matches from the first character, so the grandchild's line has to come before the listening
  // line.
  ASSERT_EQ(std::sscanf(output.c_str(), "fake grandchild pid %d\n", &grandchild), 1) << output;
  ASSERT_TRUE(testing::processIsAlive(grandchild));

  // The fake ends after 1000 ms while the grandchild sleeps for 5 s, which leaves about four
  // seconds for the two checks that follow.
  ASSERT_EQ(server.process().waitExit(kGuardMs), 0);
  EXPECT_TRUE(testing::processIsAlive(grandchild));
  // The fake has gone, but the grandchild still holds the write end.
  EXPECT_FALSE(server.process().outputEnded());
  // Its sleep is bounded; with it the output ends.
  EXPECT_TRUE(testing::waitUntil([&] { return !testing::processIsAlive(grandchild); }, kGuardMs));
  EXPECT_TRUE(testing::waitUntil([&] { return server.process().outputEnded(); }, kGuardMs));
}

TEST(FakeServerTest, PrintsItsLinesAndCanEndWithoutListening) {
  // Unlike --port, a repeated --fake-print does not replace the earlier one: both texts are
  // printed in the order given, ahead of the GPU lines.
  FakeServer server({"--fake-print", "first line", "--fake-print", "second", "--fake-gpu-lines",
                     "--fake-exit-after-output"});
  EXPECT_EQ(server.process().waitExit(kGuardMs), 0);
  // The exit can be noticed before the last output has been read, so the text is compared only
  // after its end was seen.
  EXPECT_TRUE(testing::waitUntil([&] { return server.process().outputEnded(); }, kGuardMs));
  // Equality with the whole output also proves that no listening line was printed.
  EXPECT_EQ(server.output(), "first line\nsecond\n" + gpuText("Fake GPU 9000", "12/33"));
}

}  // namespace
}  // namespace corventide
