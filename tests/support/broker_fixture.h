// Shared pieces of the broker's supervision tests: a private data directory
// for the process-wide logs, reading those logs back, the fake llama-server,
// ports held on the private range, a scripted HTTP server and process checks.
//
// Threads: ScriptedServer answers on a thread of its own; everything else is
// used by the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "broker/broker.h"
#include "platform/diagnostics.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "tests/support/e2e.h"

namespace corventide::testing {

namespace fs = std::filesystem;

// The logs are process-wide and place themselves by LOCALAPPDATA when they are
// first written, so this points it at a fresh directory before any test runs
// (removed when the process exits).
inline const fs::path& testDataRoot() {
  static const fs::path root = [] {
    const fs::path made = platform::makeTemporaryDirectory("broker-test-");
    if (made.empty()) return fs::path();
    const std::string value = platform::pathToUtf8(made);
    platform::setEnvironmentValue("LOCALAPPDATA", &value);
    return made;
  }();
  // Registered only once `root` is complete, so that it runs before root's
  // destructor: a handler registered while root was being made would find
  // the path already destroyed and remove nothing.
  static const bool removedAtExit = !root.empty() && std::atexit([] {
    std::error_code ignored;
    fs::remove_all(testDataRoot(), ignored);
  }) == 0;
  static_cast<void>(removedAtExit);
  return root;
}
inline const bool kTestDataRootSet = !testDataRoot().empty();

// The session directory of this process's log `name` below the test data
// root: the one named for this process ("session-<ms>-<pid>") whose ".active"
// marker exists; empty while the log has not been written.
inline fs::path sessionDirectoryOf(std::string_view name) {
  const std::string suffix = "-" + std::to_string(platform::currentProcessId());
  fs::path found;
  std::error_code error;
  for (const auto& entry :
       fs::directory_iterator(testDataRoot() / "CORVENTIDE" / "logs" / fs::path(name), error)) {
    const std::string directory = entry.path().filename().string();
    std::error_code factsError;
    if (directory.starts_with("session-") && directory.ends_with(suffix) &&
        platform::fileFacts(entry.path() / ".active", factsError).kind ==
            platform::FileKind::Regular &&
        (found.empty() || entry.path().filename() > found.filename())) {
      found = entry.path();
    }
  }
  return found;
}

// Everything this process has written to log `name`, oldest file first.
inline std::string readLog(std::string_view name) {
  const fs::path session = sessionDirectoryOf(name);
  if (session.empty()) return {};
  std::map<int, fs::path> rotated;  // output.<n>.log: the higher n, the older
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(session, error)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind("output.", 0) == 0 && file.size() > 11 && file != "output.log") {
      rotated[-std::atoi(file.c_str() + 7)] = entry.path();
    }
  }
  rotated[1] = session / "output.log";
  std::string all;
  for (const auto& [order, path] : rotated) all += readFile(path);
  return all;
}

// The lines of log `name` that contain `needle`, without their line feeds.
inline std::vector<std::string> logLinesWith(std::string_view name, std::string_view needle) {
  std::vector<std::string> lines;
  std::istringstream in(readLog(name));
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The message part of the "llm-broker" lines that contain `needle`.
inline std::vector<std::string> debugMessagesWith(std::string_view needle) {
  std::vector<std::string> messages;
  for (const std::string& line : logLinesWith("llm-broker", needle)) {
    const std::size_t at = line.find(" DEBUG ");
    if (at != std::string::npos) messages.push_back(line.substr(at + 7));
  }
  return messages;
}

// The fake llama-server (see fakeServerBinary); empty when it cannot be
// found (tests that need it fail).
inline std::string fakeServerPath() { return fakeServerBinary(); }

// `prefix` made unique within the machine's run of the tests, for finding
// one test's lines in the process-wide logs.
inline std::string uniqueName(const std::string& prefix) {
  return prefix + "-" + std::to_string(platform::currentProcessId()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The working directory the configurations below name: this process's own.
inline std::string currentDirectoryText() { return platform::pathToUtf8(fs::current_path()); }

// A configuration that starts the fake with `arguments` after its model.
inline ModelConfig fakeConfig(const std::string& modelId, std::vector<std::string> arguments = {}) {
  ModelConfig config;
  config.modelId = modelId;
  config.modelPath = "/models/" + modelId + ".gguf";
  config.backend = "vulkan";
  config.executable = fakeServerPath();
  config.workingDirectory = currentDirectoryText();
  config.arguments = {"--model", config.modelPath};
  config.arguments.insert(config.arguments.end(), arguments.begin(), arguments.end());
  return config;
}

// A configuration that runs a POSIX shell script (which ignores the broker's
// --host and --port that follow it).
inline ModelConfig shellConfig(const std::string& script) {
  ModelConfig config;
  config.modelId = "shell";
  config.modelPath = "shell.gguf";
  config.executable = "/bin/sh";
  config.workingDirectory = currentDirectoryText();
  config.arguments = {"-c", script, "sh"};
  return config;
}

// Listening sockets on 127.0.0.1 that keep ports taken; a port that another
// process holds already is taken too, so it counts as held.
class PortHolder {
 public:
  PortHolder() = default;
  PortHolder(int first, int last) {
    for (int port = first; port <= last; ++port) hold(port);
  }
  ~PortHolder() {
    for (platform::SocketHandle socket : sockets_) platform::closeSocket(socket);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  // The sockets that this holder has, in the order they were taken.
  const std::vector<platform::SocketHandle>& sockets() const { return sockets_; }

  // True when this holder has the port itself.
  bool hold(int port) {
    const platform::SocketHandle socket = platform::openStreamSocket();
    if (socket == platform::kInvalidSocket) return false;
    if (!platform::bindLoopback(socket, port, false) || !platform::listenSocket(socket)) {
      platform::closeSocket(socket);
      return false;
    }
    sockets_.push_back(socket);
    return true;
  }

 private:
  std::vector<platform::SocketHandle> sockets_;
};

// A loopback HTTP server whose answers the test scripts: each accepted
// connection is handed, with its number (0, 1, ...), to `serve`, which may
// read and write it and returns whether to close it (false keeps it open until
// the server stops, or for 10 s at most, so that a client without a time limit
// fails its test instead of hanging it). Listens on `port`, or on any free
// port with 0.
class ScriptedServer {
 public:
  using Serve = std::function<bool(platform::SocketHandle connection, int index)>;

  ScriptedServer(int port, Serve serve) : serve_(std::move(serve)) {
    listener_ = platform::openStreamSocket();
    if (listener_ == platform::kInvalidSocket) return;
    if (!platform::bindLoopback(listener_, port, true) || !platform::listenSocket(listener_)) {
      platform::closeSocket(listener_);
      listener_ = platform::kInvalidSocket;
      return;
    }
    port_ = port != 0 ? port : platform::localPort(listener_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const auto& [socket, since] : open_) platform::closeSocket(socket);
    platform::closeSocket(listener_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool listening() const { return listener_ != platform::kInvalidSocket; }
  int port() const { return port_; }
  int connections() const { return accepted_.load(); }

  // Reads the request head (up to the blank line, or what comes first).
  static std::string readHead(platform::SocketHandle connection) {
    std::string head;
    char buffer[512];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (platform::waitReadable(connection, 5000) <= 0) break;
      const std::int64_t n = platform::recvSome(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
  }

  static void sendText(platform::SocketHandle connection, std::string_view text) {
    while (!text.empty()) {
      const std::int64_t n = platform::sendSome(connection, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // A serve function that reads the request and answers `answer` once.
  static Serve answering(std::string answer) {
    return [answer = std::move(answer)](platform::SocketHandle connection, int) {
      readHead(connection);
      sendText(connection, answer);
      return true;
    };
  }

 private:
  static constexpr auto kHoldLimit = std::chrono::seconds(10);

  void run() {
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      while (!open_.empty() && now - open_.front().second >= kHoldLimit) {
        platform::closeSocket(open_.front().first);
        open_.erase(open_.begin());
      }
      if (platform::waitReadable(listener_, 20) <= 0) continue;
      const platform::SocketHandle connection = platform::acceptConnection(listener_);
      if (connection == platform::kInvalidSocket) continue;
      const int index = accepted_++;
      if (serve_(connection, index)) {
        platform::closeSocket(connection);
      } else {
        open_.emplace_back(connection, now);
      }
    }
  }

  Serve serve_;
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  // Connections kept open, with the time they came; touched by run() only,
  // then by the destructor.
  std::vector<std::pair<platform::SocketHandle, std::chrono::steady_clock::time_point>> open_;
  std::thread thread_;
};

inline constexpr char kReadyAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n{\"status\":\"ok\"}";
inline constexpr char kLoadingAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
    "{\"status\":\"loading\"}";

// True when `pid` no longer runs: no such process, or one that has ended.
inline bool processGone(int pid) { return !processIsAlive(pid); }

// The argument vector of a running process.
inline std::vector<std::string> commandLineOf(int pid) {
  return platform::processArguments(static_cast<std::uint32_t>(pid));
}

// The children of this process (POSIX: zombies included).
inline std::set<int> childrenOfThisProcess() {
  std::set<int> children;
  for (std::uint32_t child : platform::childProcesses(platform::currentProcessId())) {
    children.insert(static_cast<int>(child));
  }
  return children;
}

// A broker record with a job, for tests that start children.
class BrokerTest : public ::testing::Test {
 protected:
  explicit BrokerTest(bool debug = true) : broker(1, debug) {}

  void SetUp() override {
    broker.job = platform::Job::create();
    ASSERT_NE(broker.job, nullptr);
  }

  void TearDown() override {
    broker.textSlot.reset();
    broker.embeddingSlot.reset();
    broker.job->close();
  }

  // Starts `config` in `slot` under the slot's mutex.
  bool start(LlamaSlot& slot, const char* name, const ModelConfig& config, std::string& error) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    return broker.startLlamaServer(slot, name, config, error);
  }

  Broker broker;
};

// Fails the current test when the fake llama-server cannot be found.
#define CORVENTIDE_REQUIRE_FAKE_SERVER()                                               \
  ASSERT_FALSE(::corventide::testing::fakeServerPath().empty())                        \
      << "fake_llama_server not found: build it or set CORVENTIDE_FAKE_SERVER"

}  // namespace corventide::testing
