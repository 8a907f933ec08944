// Checks that the fake llama-server's options and answer modes behave as its
// header comment says: the broker's end-to-end tests build on them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/e2e.h"

namespace corventide {
namespace {

using testing::HttpAnswer;
using testing::Process;
using testing::TempDir;

constexpr int kGuardMs = 15000;  // only against hangs
const std::string kModel = "/models/fake model.gguf";

long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

std::string listeningLine(int port) {
  return "fake llama-server listening on 127.0.0.1:" + std::to_string(port) + "\n";
}

std::string gpuText(const std::string& device, const std::string& layers) {
  return "ggml_vulkan: 0 = " + device + " (Fake Driver) | uma: 0 | fp16: 1\n" +
         "llama_model_load: using device - Vulkan0: " + device + " (Fake Driver)\n" +
         "load_tensors: offloaded " + layers + " layers to GPU\n";
}

// One fake server on a free port; its output (stdout and stderr) goes to a file.
class FakeServer {
 public:
  explicit FakeServer(const std::vector<std::string>& options, std::string outputFile = "")
      : port_(testing::freePort()),
        output_(outputFile.empty() ? (dir_.path() / "output.txt").string() : outputFile),
        process_(makeOptions(options)) {}

  int port() const { return port_; }
  Process& process() { return process_; }
  std::string output() const { return testing::readFile(output_); }
  bool waitListening(int timeoutMs = kGuardMs) {
    return testing::waitUntil(
        [&] { return output().find(listeningLine(port_)) != std::string::npos; }, timeoutMs);
  }
  // The default JSON document that this server answers for `target`.
  std::string document(const std::string& target, const std::string& method = "GET") {
    return "{\"model\":\"" + kModel + "\",\"target\":\"" + target + "\",\"method\":\"" + method +
           "\",\"pid\":" + std::to_string(process_.pid()) +
           ",\"port\":" + std::to_string(port_) + "}";
  }

 private:
  Process::Options makeOptions(const std::vector<std::string>& options) const {
    Process::Options result;
    result.argv = {testing::fakeServerBinary(), "--model", kModel};
    result.argv.insert(result.argv.end(), options.begin(), options.end());
    result.argv.insert(result.argv.end(), {"--host", "127.0.0.1", "--port", std::to_string(port_)});
    result.outputFile = output_;
    return result;
  }

  TempDir dir_;
  int port_;
  std::string output_;
  Process process_;
};

// Splits a chunked body into its chunks; none unless it is well formed and
// ends with the last chunk and nothing after it.
std::optional<std::vector<std::string>> decodeChunks(const std::string& body) {
  std::vector<std::string> chunks;
  size_t at = 0;
  for (;;) {
    size_t lineEnd = body.find("\r\n", at);
    if (lineEnd == std::string::npos) return std::nullopt;
    size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
    at = lineEnd + 2;
    if (size == 0) {
      if (body.substr(at) != "\r\n") return std::nullopt;
      return chunks;
    }
    if (body.size() < at + size + 2 || body.compare(at + size, 2, "\r\n") != 0)
      return std::nullopt;
    chunks.push_back(body.substr(at, size));
    at += size + 2;
  }
}

// Equality of two texts that names the first difference instead of printing
// texts that may be megabytes long.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << ": \"" << actual.substr(at, 40) << "\" instead of \"" << expected.substr(at, 40)
         << "\"";
}

bool hasHeader(const HttpAnswer& answer, const std::string& line) {
  return answer.head.find("\r\n" + line + "\r\n") != std::string::npos ||
         answer.head.ends_with("\r\n" + line);
}

std::string sseEvents(int count) {
  std::string events;
  for (int i = 0; i < count; ++i)
    events += "data: {\"index\":" + std::to_string(i) + ",\"model\":\"" + kModel + "\"}\n\n";
  return events;
}

std::string filler(size_t size) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// State letter of a live process from /proc, or none when it is gone.
std::optional<char> processState(int pid) {
  std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

bool alive(int pid) {
  std::optional<char> state = processState(pid);
  return state && *state != 'Z';
}

// Process group and session ids (fields 5 and 6 of /proc/<pid>/stat).
std::pair<long, long> groupAndSession(int pid) {
  std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  long group = -1, session = -1;
  std::sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %*d %ld %ld", &group, &session);
  return {group, session};
}

TEST(FakeServerTest, TakesTheLastHostAndPortAndIgnoresOtherArguments) {
  int decoyPort = testing::freePort();
  FakeServer server({"-c", "256", "--embedding", "--port", std::to_string(decoyPort), "--model",
                     "/models/second.gguf"});
  ASSERT_TRUE(server.waitListening());
  EXPECT_EQ(server.output(), listeningLine(server.port()));

  std::optional<HttpAnswer> answer = testing::httpRequest(server.port(), "GET", "/v1/models");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The first --model names the model.
  std::string expected = server.document("/v1/models");
  EXPECT_EQ(answer->body, expected);
  EXPECT_TRUE(hasHeader(*answer, "Content-Length: " + std::to_string(expected.size())));
  EXPECT_TRUE(hasHeader(*answer, "Connection: close"));
  EXPECT_FALSE(testing::rawExchange(decoyPort, "GET / HTTP/1.1\r\n\r\n", 1000));
}

TEST(FakeServerTest, BadOwnOptionsAndATakenPortEndTheProgram) {
  FakeServer holder({});
  ASSERT_TRUE(holder.waitListening());
  struct Case {
    std::vector<std::string> argv;
    int exitCode;
  };
  const std::string fake = testing::fakeServerBinary();
  const std::vector<Case> cases = {
      {{fake, "--fake-no-such-option", "--port", "1"}, 2},
      {{fake, "--fake-exit-after-ms", "soon", "--port", "1"}, 2},
      {{fake, "--model", "m.gguf"}, 2},
      {{fake, "--port", std::to_string(holder.port())}, 1},
  };
  for (const Case& c : cases) {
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
  EXPECT_EQ(ok->raw,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
            "Connection: close\r\n\r\n{\"status\":\"ok\"}");

  std::optional<HttpAnswer> first = testing::httpRequest(loading.port(), "GET", "/health");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_TRUE(testing::waitUntil(
      [&] {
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
  EXPECT_EQ(*health, "");
  std::optional<HttpAnswer> other = testing::httpRequest(server.port(), "GET", "/props");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, server.document("/props"));
}

TEST(FakeServerTest, ListenDelayHoldsBackTheListener) {
  auto start = std::chrono::steady_clock::now();
  FakeServer server({"--fake-listen-delay-ms", "1200"});
  ASSERT_TRUE(testing::waitUntil(
      [&] { return testing::httpRequest(server.port(), "GET", "/health").has_value(); },
      kGuardMs));
  EXPECT_GE(msSince(start), 1200);
  EXPECT_TRUE(server.waitListening());
}

TEST(FakeServerTest, AnswerModes) {
  FakeServer server({});
  ASSERT_TRUE(server.waitListening());
  const std::string doc = server.document("/v1/chat", "POST");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    std::string framing;  // "length", "chunked" or "close"
    std::string body;     // decoded
    size_t minChunks;
  };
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
    bool hasLength = answer->head.find("Content-Length:") != std::string::npos;
    bool isChunked = hasHeader(*answer, "Transfer-Encoding: chunked");
    if (c.framing == "length") {
      EXPECT_TRUE(hasHeader(*answer, "Content-Length: " + std::to_string(c.body.size())));
      EXPECT_FALSE(isChunked);
      EXPECT_TRUE(sameBytes(answer->body, c.body));
    } else if (c.framing == "chunked") {
      EXPECT_FALSE(hasLength);
      ASSERT_TRUE(isChunked);
      std::optional<std::vector<std::string>> chunks = decodeChunks(answer->body);
      ASSERT_TRUE(chunks);
      std::string joined;
      for (const std::string& chunk : *chunks) joined += chunk;
      EXPECT_TRUE(sameBytes(joined, c.body));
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
  EXPECT_GE(msSince(start), 500);
  std::optional<std::vector<std::string>> chunks = decodeChunks(answer->body);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*chunks)[i],
              "data: {\"index\":" + std::to_string(i) + ",\"model\":\"" + kModel + "\"}\n\n");
  }
}

TEST(FakeServerTest, EchoReturnsTheExactRequestBytes) {
  FakeServer server({});
  ASSERT_TRUE(server.waitListening());
  const std::vector<std::string> requests = {
      "POST /v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fake-Mode: echo\r\n"
      "Content-Length: 11\r\nX-Odd:  spaced \r\n\r\n{\"a\":\"b c\"}",
      "POST /chunked HTTP/1.1\r\nhost: 127.0.0.1\r\nx-fake-mode: echo\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nA;ext=1\r\n0123456789\r\n0\r\n\r\n",
      "GET /plain HTTP/1.1\r\nX-Fake-Mode: echo\r\n\r\n",
  };
  for (const std::string& request : requests) {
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
  std::optional<std::string> raw = testing::rawExchange(
      server.port(),
      "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}", kGuardMs);
  ASSERT_TRUE(raw);
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_EQ(raw->substr(0, interim.size()), interim);
  std::optional<HttpAnswer> final = testing::parseAnswer(raw->substr(interim.size()));
  ASSERT_TRUE(final) << *raw;
  EXPECT_EQ(final->status, 200);
  EXPECT_EQ(final->body, doc);

  // HEAD: the head of the length answer, its Content-Length included.
  raw = testing::rawExchange(server.port(), "HEAD /x HTTP/1.1\r\n\r\n", kGuardMs);
  ASSERT_TRUE(raw);
  const std::string headDoc = server.document("/x", "HEAD");
  EXPECT_TRUE(raw->ends_with("\r\nContent-Length: " + std::to_string(headDoc.size()) +
                             "\r\nConnection: close\r\n\r\n"))
      << *raw;
  EXPECT_EQ(raw->find("\r\n\r\n"), raw->size() - 4);

  // A held connection: the whole answer at once, the close only later.
  const auto start = std::chrono::steady_clock::now();
  testing::StreamingExchange held(
      server.port(), "GET /x HTTP/1.1\r\nX-Fake-Hold-Ms: 800\r\n\r\n", kGuardMs);
  ASSERT_TRUE(held.readUntil(server.document("/x")));
  ASSERT_TRUE(held.readToEnd());
  EXPECT_GE(msSince(start), 800);

  std::optional<HttpAnswer> bad =
      testing::httpRequest(server.port(), "GET", "/x", "", {"X-Fake-Hold-Ms: soon"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->body, "{\"error\":\"bad X-Fake-Hold-Ms\"}");
}

TEST(FakeServerTest, ServesManyClientsAtOnce) {
  FakeServer server({});
  ASSERT_TRUE(server.waitListening());
  // Each answer takes about 750 ms; one after the other they would need far
  // longer than the guard.
  constexpr int kClients = 24;
  std::vector<std::optional<HttpAnswer>> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      answers[i] = testing::httpRequest(
          server.port(), "GET", "/c" + std::to_string(i), "",
          {"X-Fake-Mode: sse-close", "X-Fake-Events: 4", "X-Fake-Pace-Ms: 250"}, 10000);
    });
  }
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(answers[i]) << i;
    EXPECT_EQ(answers[i]->body, sseEvents(4)) << i;
  }
}

TEST(FakeServerTest, GpuLinesGoToTheChosenStream) {
  // The shell sends one of the two streams to /dev/null, so the output file
  // shows which stream carried the lines.
  struct Case {
    std::vector<std::string> options;
    std::string discard;  // redirection of the stream that is dropped
    bool expectLines;
    std::string device, layers;
  };
  const std::vector<Case> cases = {
      {{"--fake-gpu-lines"}, "2>/dev/null", true, "Fake GPU 9000", "12/33"},
      {{"--fake-gpu-lines", "--fake-gpu-stderr"}, "2>/dev/null", false, "", ""},
      {{"--fake-gpu-lines", "--fake-gpu-stderr"}, "1>/dev/null", true, "Fake GPU 9000", "12/33"},
      {{"--fake-gpu-device", "Other GPU"}, "2>/dev/null", true, "Other GPU", "12/33"},
      {{"--fake-gpu-layers", "x/99", "--fake-split-writes"}, "2>/dev/null", true, "Fake GPU 9000",
       "x/99"},
      {{}, "2>/dev/null", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "none" : c.options.back() + " " + c.discard);
    TempDir dir;
    std::string file = (dir.path() / "out.txt").string();
    int port = testing::freePort();
    Process::Options options;
    options.argv = {"/bin/sh", "-c", "exec \"$@\" " + c.discard, "sh",
                    testing::fakeServerBinary(), "--model", kModel};
    options.argv.insert(options.argv.end(), c.options.begin(), c.options.end());
    options.argv.insert(options.argv.end(), {"--port", std::to_string(port)});
    options.outputFile = file;
    Process process(options);
    // GPU lines come before the listener, so they are all out once it answers.
    ASSERT_TRUE(testing::waitUntil(
        [&] { return testing::httpRequest(port, "GET", "/health").has_value(); }, kGuardMs));
    std::string output = testing::readFile(file);
    std::string lines = c.expectLines ? gpuText(c.device, c.layers) : "";
    std::string listening = c.discard == "1>/dev/null" ? "" : listeningLine(port);
    EXPECT_EQ(output, lines + listening);
  }
}

// Reads the fake's standard output through a FIFO and counts the reads that
// its three GPU lines took to arrive complete.
int readsForGpuLines(const std::vector<std::string>& options, std::string& received) {
  TempDir dir;
  std::string fifo = (dir.path() / "fifo").string();
  if (::mkfifo(fifo.c_str(), 0600) != 0) return -1;
  FakeServer server(options, fifo);
  int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the writer
  if (fd < 0) return -1;
  int reads = 0;
  auto start = std::chrono::steady_clock::now();
  char buffer[65536];
  while (std::count(received.begin(), received.end(), '\n') < 3 && msSince(start) < kGuardMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
    ++reads;
  }
  ::close(fd);
  return reads;
}

TEST(FakeServerTest, SplitWritesSpreadTheLinesOverManyReads) {
  std::string whole, split;
  // One write of the whole text fits a pipe's atomic size: one read gets it all.
  EXPECT_EQ(readsForGpuLines({"--fake-gpu-lines"}, whole), 1);
  EXPECT_TRUE(whole.starts_with(gpuText("Fake GPU 9000", "12/33"))) << whole;
  EXPECT_GT(readsForGpuLines({"--fake-gpu-lines", "--fake-split-writes"}, split), 1);
  EXPECT_TRUE(split.starts_with(gpuText("Fake GPU 9000", "12/33"))) << split;
}

TEST(FakeServerTest, FloodPrintsExactlyTheBytesAsked) {
  constexpr size_t kBytes = 300001;
  FakeServer server({"--fake-flood-bytes", std::to_string(kBytes)});
  ASSERT_TRUE(server.waitListening());
  std::string output = server.output();
  ASSERT_EQ(output.size(), kBytes + listeningLine(server.port()).size());
  EXPECT_TRUE(output.ends_with(listeningLine(server.port())));
  for (size_t line = 0; line < kBytes / 64; ++line) {
    char start[32];
    std::snprintf(start, sizeof start, "fake flood line %010zu ", line);
    ASSERT_EQ(output.compare(line * 64, 27, start), 0) << line;
    ASSERT_EQ(output[line * 64 + 63], '\n') << line;
  }
  std::string flood = output.substr(0, kBytes);
  EXPECT_EQ(flood.find("- Vulkan"), std::string::npos);
  EXPECT_EQ(flood.find("offloaded "), std::string::npos);
}

TEST(FakeServerTest, EndsOnItsDeadlinesAndOnSigterm) {
  {
    auto start = std::chrono::steady_clock::now();
    FakeServer server({"--fake-exit-after-ms", "1000"});
    EXPECT_EQ(server.process().waitExit(kGuardMs), 0);
    EXPECT_GE(msSince(start), 1000);
    EXPECT_NE(server.output().find(listeningLine(server.port())), std::string::npos);
  }
  {
    // An exit during the listen delay: it never listens.
    FakeServer server({"--fake-listen-delay-ms", "60000", "--fake-exit-after-ms", "200"});
    EXPECT_EQ(server.process().waitExit(kGuardMs), 0);
    EXPECT_EQ(server.output(), "");
  }
  {
    auto start = std::chrono::steady_clock::now();
    FakeServer server({"--fake-lifetime-s", "1"});
    EXPECT_EQ(server.process().waitExit(kGuardMs), 0);
    EXPECT_GE(msSince(start), 1000);
  }
  {
    FakeServer server({});
    ASSERT_TRUE(server.waitListening());
    server.process().kill(SIGTERM);
    EXPECT_EQ(server.process().waitExit(kGuardMs), 0);
  }
  {
    FakeServer server({"--fake-ignore-sigterm"});
    ASSERT_TRUE(server.waitListening());
    server.process().kill(SIGTERM);
    EXPECT_EQ(server.process().waitExit(500), std::nullopt);
    EXPECT_TRUE(testing::httpRequest(server.port(), "GET", "/health"));
    server.process().kill(SIGKILL);
    EXPECT_EQ(server.process().waitExit(kGuardMs), 128 + SIGKILL);
  }
  {
    FakeServer server({});
    ASSERT_TRUE(server.waitListening());
    std::optional<HttpAnswer> answer =
        testing::httpRequest(server.port(), "GET", "/bye", "", {"X-Fake-Mode: exit"});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, server.document("/bye"));
    EXPECT_EQ(server.process().waitExit(kGuardMs), 0);
  }
}

TEST(FakeServerTest, GrandchildEscapesTheGroupAndHoldsTheOutput) {
  FakeServer server({"--fake-grandchild-s", "5"});
  ASSERT_TRUE(server.waitListening());
  std::string output = server.output();
  int grandchild = 0;
  ASSERT_EQ(std::sscanf(output.c_str(), "fake grandchild pid %d\n", &grandchild), 1) << output;
  ASSERT_TRUE(alive(grandchild));

  auto [fakeGroup, fakeSession] = groupAndSession(server.process().pid());
  auto [group, session] = groupAndSession(grandchild);
  EXPECT_EQ(group, grandchild);
  EXPECT_EQ(session, grandchild);
  EXPECT_NE(group, fakeGroup);
  EXPECT_NE(session, fakeSession);

  struct stat fakeOut {}, grandchildOut {};
  std::string fd1 = "/proc/" + std::to_string(grandchild) + "/fd/1";
  std::string fd2 = "/proc/" + std::to_string(grandchild) + "/fd/2";
  ASSERT_EQ(::stat(("/proc/" + std::to_string(server.process().pid()) + "/fd/1").c_str(), &fakeOut),
            0);
  for (const std::string& fd : {fd1, fd2}) {
    ASSERT_EQ(::stat(fd.c_str(), &grandchildOut), 0) << fd;
    EXPECT_EQ(grandchildOut.st_ino, fakeOut.st_ino) << fd;
    EXPECT_EQ(grandchildOut.st_dev, fakeOut.st_dev) << fd;
  }

  server.process().kill(SIGKILL);
  ASSERT_TRUE(server.process().waitExit(kGuardMs));
  EXPECT_TRUE(alive(grandchild));
  // Its sleep is bounded.
  EXPECT_TRUE(testing::waitUntil([&] { return !alive(grandchild); }, kGuardMs));
}

}  // namespace
}  // namespace corventide
