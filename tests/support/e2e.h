// Helpers for tests that run the built programs: temporary directories, child
// processes with their own environment, raw HTTP exchanges over loopback and
// process-table checks. Everything goes through platform/, so the same tests
// run in every form of the program.
//
// Threads: each object is used by one test thread; free functions are
// stateless.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/socket.h"
#include "tests/support/socket_runtime.h"

namespace corventide::testing {

// Paths of the programs under test, found beside this test program in the
// build tree (the fake llama-server also from $CORVENTIDE_FAKE_SERVER). Empty
// when the program is not there.
std::string brokerBinary();
std::string fakeServerBinary();

// The exit status that a process ended by Process::terminate reports.
int terminatedExitStatus();

// A fresh directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process of the test, started through platform::spawnProcess. Its
// standard input is the null device; its standard output and error go
// through a pipe into `outputFile` when given (else they are read and
// dropped). The destructor ends it if it still runs.
class Process {
 public:
  struct Options {
    std::vector<std::string> argv;                             // argv[0] is the program
    std::vector<std::pair<std::string, std::string>> setEnv;   // added or replaced
    std::vector<std::string> unsetEnv;                         // removed
    std::string workingDirectory;                              // empty: the test's own
    std::string outputFile;                                    // empty: dropped
  };
  explicit Process(const Options& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return child_ ? static_cast<int>(child_->processId()) : -1; }
  bool started() const { return child_ != nullptr; }
  // True while the process has not exited.
  bool running();
  // Waits up to `timeoutMs` for the exit: the exit status as the platform
  // reports it (POSIX: 128 + signal number for a signal), or none when it
  // still runs.
  std::optional<int> waitExit(int timeoutMs);
  // Ends the process at once (POSIX: SIGKILL; Windows: TerminateProcess).
  void terminate();
  // True once its output pipe has ended: the process and everything it left
  // holding the pipe have gone.
  bool outputEnded() const { return outputEnded_; }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::unique_ptr<platform::PipeReader> output_;
  std::thread outputCopier_;
  std::atomic<bool> outputEnded_{false};
};

// A port on 127.0.0.1 that nothing listens on right now.
int freePort();

// Sends `request` to 127.0.0.1:port and reads until the peer closes or
// `timeoutMs` passes; none when the connection cannot be made.
std::optional<std::string> rawExchange(int port, const std::string& request,
                                       int timeoutMs = 30000);

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and header lines, without the blank line
  std::string body;
  std::string raw;   // every byte received
};

// One request whose answer is read read by read, so that a test can tell when
// each part of a streamed answer arrived.
class StreamingExchange {
 public:
  // Connects to 127.0.0.1:port and sends `request`; every later wait for
  // bytes gives up after `guardMs` without one.
  StreamingExchange(int port, const std::string& request, int guardMs);
  ~StreamingExchange();
  StreamingExchange(const StreamingExchange&) = delete;
  StreamingExchange& operator=(const StreamingExchange&) = delete;

  // The connection was made and the whole request sent.
  bool sent() const { return sent_; }
  // Reads until `received` holds `wanted`; false when the connection ended or
  // the guard time passed first.
  bool readUntil(const std::string& wanted);
  // Reads until the peer closes; false when the request was not sent, a read
  // failed or the guard time passed with nothing arriving.
  bool readToEnd();
  // The number of the read that brought the byte at `offset`.
  std::size_t readOf(std::size_t offset) const;

  std::string received;
  std::vector<std::size_t> readEnds;  // size of `received` after each read

 private:
  // One read: false at the end of the connection or after the guard time.
  bool readSome();

  platform::SocketHandle socket_ = platform::kInvalidSocket;
  int guardMs_;
  bool sent_ = false;
  bool closed_ = false;
};

// Splits a received answer; none when it holds no complete head.
std::optional<HttpAnswer> parseAnswer(const std::string& raw);

// One request with "Host: 127.0.0.1" and "Connection: close"; a body gets a
// Content-Length header. `extraHeaders` are whole lines without CR LF.
std::optional<HttpAnswer> httpRequest(int port, const std::string& method,
                                      const std::string& target, const std::string& body = "",
                                      const std::vector<std::string>& extraHeaders = {},
                                      int timeoutMs = 30000);

// Polls `predicate` every 20 ms until it holds or `timeoutMs` passes.
bool waitUntil(const std::function<bool()>& predicate, int timeoutMs);

// Waits until a broker on `port` answers GET "/broker/health" with 200.
bool waitForBrokerHealth(int port, int timeoutMs);

// The whole file (empty when it cannot be read), and a file written anew.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

// Pids of live processes whose command line holds `needle` as one of its
// arguments.
std::vector<int> processesWithArgument(const std::string& needle);

// True while process `pid` exists and has not ended.
bool processIsAlive(int pid);

// `text` as a JSON string literal, quotation marks included.
std::string jsonQuote(const std::string& text);

// A JSON ensure body for the given configuration (strings are escaped).
std::string ensureBody(const std::string& modelId, const std::string& backend,
                       const std::string& executable, const std::string& workingDirectory,
                       const std::vector<std::string>& arguments);

// `json` with every non-ASCII character written as \u escapes (a surrogate
// pair above the basic plane), as writers that keep their output ASCII send
// it; `json` must be well-formed UTF-8.
std::string asciiOnlyJson(const std::string& json);

}  // namespace corventide::testing
