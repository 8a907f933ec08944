// The built broker program as the lifecycle tests run it: its fixture, a
// listener and a raw client of the test's own, and the llama-server children
// that an ensure starts, found in the process table by a marker argument.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "broker/endpoint_file.h"
#include "platform/path.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "tests/support/e2e.h"

namespace corventide::testing {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

inline std::int64_t millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A listening socket of the test itself, for a port that must be taken.
class TestListener {
 public:
  TestListener() {
    socket_ = platform::openStreamSocket();
    if (socket_ == platform::kInvalidSocket || !platform::bindLoopback(socket_, 0, false) ||
        !platform::listenSocket(socket_) || (port_ = platform::localPort(socket_)) <= 0) {
      ADD_FAILURE() << "the test's listener could not be set up";
    }
  }
  ~TestListener() {
    if (socket_ != platform::kInvalidSocket) platform::closeSocket(socket_);
  }
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;
  int port() const { return port_; }

 private:
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  int port_ = 0;
};

// A client connection that sends what it is told and is closed on request.
class RawClient {
 public:
  explicit RawClient(int port) {
    socket_ = platform::openStreamSocket();
    if (socket_ != platform::kInvalidSocket && !platform::connectLoopbackSocket(socket_, port)) {
      close();
    }
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return socket_ != platform::kInvalidSocket; }
  bool send(const std::string& bytes) {
    return connected() && platform::sendSome(socket_, bytes.data(), bytes.size()) ==
                              static_cast<std::int64_t>(bytes.size());
  }
  // Everything until the peer closes, or what came within `timeoutMs`.
  std::string receiveAll(int timeoutMs) {
    std::string received;
    platform::setReceiveTimeout(socket_, timeoutMs);
    char buffer[4096];
    for (;;) {
      const std::int64_t n = platform::recvSome(socket_, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }
  // True when the peer has closed the connection (without sending anything).
  bool peerClosed() {
    char byte;
    return platform::waitReadable(socket_, 0) > 0 && platform::recvSome(socket_, &byte, 1) == 0;
  }
  // True once the connection has ended within `timeoutMs`: the peer closed
  // it, or reset it (as after a send that followed the peer's close).
  bool endsWithin(int timeoutMs) {
    char byte;
    return platform::waitReadable(socket_, timeoutMs) > 0 &&
           platform::recvSome(socket_, &byte, 1) <= 0;
  }
  void close() {
    if (socket_ != platform::kInvalidSocket) platform::closeSocket(socket_);
    socket_ = platform::kInvalidSocket;
  }

 private:
  platform::SocketHandle socket_ = platform::kInvalidSocket;
};

// The endpoint file's name and its temporary file's, as the broker must
// write them (written out here, not taken from the broker's code).
inline const std::string kEndpointFile = "corventide-llm.endpoint";
inline const std::string kEndpointTemporaryFile = "corventide-llm.endpoint.tmp";

inline const std::string kHealthRequest = "GET /broker/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
inline const std::string kHealthAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
    "Connection: close\r\n\r\n{\"status\":\"ok\"}";

// A marker argument that names the llama-server children of one test, so
// that the process table can be searched for them.
inline std::string childMarker() {
  static std::atomic<int> counter{0};
  return "lifecycle-child-" + std::to_string(platform::currentProcessId()) + "-" +
         std::to_string(++counter);
}

// The fake llama-server started by an ensure: its `extra` options, then the
// marker.
inline std::string fakeEnsureBody(const std::string& modelId, const std::string& workingDirectory,
                           const std::string& marker, std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments = {"--model", "/models/" + modelId + ".gguf"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back(marker);
  return ensureBody(modelId, "cpu", fakeServerBinary(), workingDirectory,
                             arguments);
}

// Starts a text and an embedding llama-server through the broker; both must
// come up.
inline void startBothChildren(int port, const fs::path& workingDirectory, const std::string& marker) {
  std::optional<HttpAnswer> text = httpRequest(
      port, "POST", "/broker/ensure/text", fakeEnsureBody("tiny-a", platform::pathToUtf8(workingDirectory), marker));
  ASSERT_TRUE(text);
  ASSERT_EQ(text->body, "{\"slot\":\"text\"}");
  std::optional<HttpAnswer> embedding =
      httpRequest(port, "POST", "/broker/ensure/embedding",
                  fakeEnsureBody("embed", platform::pathToUtf8(workingDirectory), marker,
                                 {"--embedding"}));
  ASSERT_TRUE(embedding);
  ASSERT_EQ(embedding->body, "{\"slot\":\"embedding\"}");
  ASSERT_EQ(processesWithArgument(marker).size(), 2u);
}

inline bool noChildLeft(const std::string& marker) {
  return processesWithArgument(marker).empty();
}

// The time stamp of a debug log line whose text after the milliseconds must
// be `rest`: "<year>-MM-DDTHH:MM:SS.mmm" with the year in any number of
// digits and every other field of exactly its width.
inline std::optional<std::tm> readLogTimeStamp(const std::string& line, const std::string& rest) {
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
  fs::path endpointFile() const { return dataDir() / kEndpointFile; }
  fs::path consoleFile() const { return dir.path() / "console.txt"; }

  // The broker or the shutdown client with LOCALAPPDATA in the test's tree;
  // its console output goes to consoleFile().
  std::unique_ptr<Process> run(std::vector<std::string> arguments,
                               std::vector<std::pair<std::string, std::string>> setEnv = {},
                               std::vector<std::string> unsetEnv = {}) {
    Process::Options options;
    options.argv = {brokerBinary()};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    // LOCALAPPDATA points into the test's tree unless the caller sets or
    // removes it.
    bool ownValue = false;
    for (const auto& entry : setEnv) ownValue = ownValue || entry.first == "LOCALAPPDATA";
    for (const auto& name : unsetEnv) ownValue = ownValue || name == "LOCALAPPDATA";
    if (!ownValue) options.setEnv.push_back({"LOCALAPPDATA", platform::pathToUtf8(appData())});
    for (auto& entry : setEnv) options.setEnv.push_back(entry);
    options.unsetEnv = std::move(unsetEnv);
    options.workingDirectory = platform::pathToUtf8(workDir());
    options.outputFile = platform::pathToUtf8(consoleFile());
    return std::make_unique<Process>(options);
  }

  // A broker on `port` that has published its endpoint file.
  std::unique_ptr<Process> startBroker(int port, bool debug = false) {
    std::vector<std::string> arguments = {"--port", std::to_string(port)};
    if (debug) arguments.push_back("-debug");
    std::unique_ptr<Process> broker = run(arguments);
    EXPECT_TRUE(waitUntil([&] { return fs::exists(endpointFile()); }, 20000))
        << "the broker did not publish its endpoint file";
    return broker;
  }

  fs::path workDir() const {
    fs::create_directories(dir.path() / "work");
    return dir.path() / "work";
  }

  // Nothing was ever written to the console.
  void expectSilentConsole() {
    EXPECT_EQ(readFile(consoleFile()), "") << "the program wrote to its console";
  }

  TempDir dir;
};

}  // namespace corventide::testing
