/*
 * Drives programs from the outside for end-to-end tests: starts them as child processes, talks to
 * them over loopback sockets, and inspects files and the process table. A started child has its
 * output drained by a separate thread until the pipe ends or the destructor wakes that thread.
 * One-shot requests are built as text, exchanged until the peer closes, then split into head, body
 * and status, whereas a streaming exchange keeps its socket and records where each read ended.
 * Failed set-up steps and starts throw, while exchanges and waits report failure in their results.
 * Starts share one mutex because they may change this process's environment.
 */
#include "tests/support/e2e.h"

#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/diagnostics.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/path.h"
#include "platform/system.h"
#include "tests/support/refused_start.h"

namespace corventide::testing {

namespace {

namespace fs = std::filesystem;

// Taken from the steady clock, so a change of the wall clock cannot stretch or cut a deadline. The
// values mean something only as differences.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The environment is the process's own; variables removed for one child's
// start are put back at once, one start at a time.
std::mutex environmentMutex;

// The first of `names` that exists as a file in this program's directory,
// its parent or the "tests" directory of either.
std::string programBesideThisOne(const std::vector<std::string>& names) {
  // Directories are tried in order and all names in each, so a program right beside this one wins
  // over a copy under "tests" or in the parent. Without a match the result is an empty string, not
  // an error.
  const fs::path self = platform::executablePath().parent_path();
  for (const fs::path& directory : {self, self / "tests", self / "..", self / ".." / "tests"}) {
    for (const std::string& name : names) {
      std::error_code error;
      const fs::path candidate = directory / name;
      if (platform::fileFacts(candidate, error).kind == platform::FileKind::Regular) {
        return platform::pathToUtf8(fs::weakly_canonical(candidate, error));
      }
    }
  }
  return {};
}

// A connected socket with send and receive time limits, or kInvalidSocket.
platform::SocketHandle connectTo(int port, int timeoutMs) {
  const platform::SocketHandle socket = platform::openStreamSocket();
  if (socket == platform::kInvalidSocket) return socket;
  if (!platform::connectLoopbackSocket(socket, port, timeoutMs)) {
    platform::closeSocket(socket);
    return platform::kInvalidSocket;
  }
  // Reads get no limit here; the callers bound them by calling waitReadable before each recvSome.
  platform::setSendTimeout(socket, timeoutMs);
  return socket;
}

// One sendSome may take only part of the data, so the loop resumes at the first unsent byte. False
// can therefore mean that the peer already has a part of it.
bool sendAll(platform::SocketHandle socket, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    const std::int64_t n = platform::sendSome(socket, data.data() + sent, data.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string brokerBinary() { return programBesideThisOne({"llm-broker", "llm-broker.exe"}); }

// A path given in the environment wins and is returned as it stands, without a check that the file
// exists.
std::string fakeServerBinary() {
  const std::string given = platform::environmentValue("CORVENTIDE_FAKE_SERVER");
  if (!given.empty()) return given;
  return programBesideThisOne({"fake_llama_server", "fake_llama_server.exe"});
}

int terminatedExitStatus() { return platform::killedExitStatus(); }

TempDir::TempDir() {
  path_ = platform::makeTemporaryDirectory("corventide-test-");
  // Throwing here also means that the destructor, with its recursive removal, never runs on an
  // empty path.
  if (path_.empty()) throw std::runtime_error("no temporary directory could be made");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Process::Process(const Options& options) {
  // The check also keeps begin() + 1 below within the vector.
  if (options.argv.empty()) throw std::invalid_argument("Process needs a program");
  platform::ProcessSpec spec;
  spec.executable = options.argv[0];
  spec.arguments.assign(options.argv.begin() + 1, options.argv.end());
  if (!options.workingDirectory.empty()) spec.workingDirectory = options.workingDirectory;
  spec.environment = options.setEnv;

  std::uint32_t error = 0;
  platform::FileHandle input = platform::openNullDevice(error);
  platform::FileHandle writeEnd;
  output_ = platform::PipeReader::create(writeEnd, &error);
  if (!input.valid() || output_ == nullptr) {
    throw std::runtime_error("no standard handles for a child: " + std::to_string(error));
  }
  spec.standardInput = input.native();
  spec.standardOutput = writeEnd.native();

  platform::SpawnResult result;
  {
    std::lock_guard<std::mutex> lock(environmentMutex);
    std::vector<std::pair<std::string, std::string>> removed;
    for (const std::string& name : options.unsetEnv) {
      const std::string value = platform::environmentValue(name.c_str());
      if (!value.empty()) removed.emplace_back(name, value);
      platform::setEnvironmentValue(name.c_str(), nullptr);
    }
    // A start that fails for no reason of the program's is tried again.
    result = startRetryingRefusals(spec.executable, [&spec] { return platform::spawnProcess(spec); });
    // Done while the lock is still held, so that no other start sees the variables missing, and
    // done for a failed start too, which is reported only further down.
    for (const auto& [name, value] : removed) platform::setEnvironmentValue(name.c_str(), &value);
  }
  // Only the child holds the write end now: its exit ends the pipe.
  writeEnd.close();
  if (result.process == nullptr) {
    throw std::runtime_error("cannot start " + spec.executable + ": " +
                             std::to_string(result.errorCode));
  }
  child_ = std::move(result.process);

  platform::FileHandle file;
  if (!options.outputFile.empty()) {
    // Appending lets several processes of one test, such as a broker and its shutdown client,
    // collect their output in one file.
    file = platform::openForAppend(platform::pathFromUtf8(options.outputFile));
  }
  // The thread is started last, so no earlier throw can leave it running. It reads even without an
  // output file and drops the bytes, because a child whose pipe fills up would block in its
  // writes. It uses this object and a plain pointer to the reader, so it must be joined before the
  // members go.
  outputCopier_ = std::thread([this, reader = output_.get(), file = std::move(file)] {
    char buffer[65536];
    for (;;) {
      const std::int64_t n = reader->read(buffer, sizeof buffer);
      if (n <= 0) {
        outputEnded_ = true;
        return;
      }
      if (file.valid()) platform::writeAll(file, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  });
}

Process::~Process() {
  if (child_ && child_->running()) {
    child_->terminate();
    child_->waitForExit(10000);
  }
  // A process that the child left behind may still hold the pipe.
  if (output_) output_->wake();
  if (outputCopier_.joinable()) outputCopier_.join();
}

bool Process::running() { return child_ && child_->running(); }

// An empty result means that the child was still running after the time limit, or that there is no
// child; it says nothing about how a child ended.
std::optional<int> Process::waitExit(int timeoutMs) {
  if (!child_) return std::nullopt;
  if (!child_->waitForExit(timeoutMs)) return std::nullopt;
  return child_->exitStatus();
}

void Process::terminate() {
  if (child_ && child_->running()) child_->terminate();
}

// Binding to port 0 lets the system choose a free port. Nothing reserves it once the socket is
// closed, so use it soon.
int freePort() {
  const platform::SocketHandle socket = platform::openStreamSocket();
  if (socket == platform::kInvalidSocket) throw std::runtime_error("socket failed");
  const int port = platform::bindLoopback(socket, 0, false) ? platform::localPort(socket) : -1;
  platform::closeSocket(socket);
  if (port <= 0) throw std::runtime_error("bind failed");
  return port;
}

// Empty only when the connection fails. A time limit that runs out or a connection that breaks
// still returns what had come, possibly an empty string, so callers must check that the answer is
// complete.
std::optional<std::string> rawExchange(int port, const std::string& request, int timeoutMs) {
  const platform::SocketHandle socket = connectTo(port, timeoutMs);
  if (socket == platform::kInvalidSocket) return std::nullopt;
  // The result is not looked at: a peer may answer and close before it has taken the whole
  // request, and that answer is still wanted.
  sendAll(socket, request);
  std::string received;
  const std::int64_t deadline = nowMs() + timeoutMs;
  char buffer[65536];
  for (;;) {
    // The deadline covers all reads together: with a limit of 5000 ms and data after 3000 ms, the
    // next wait gets at most 2000 ms.
    const std::int64_t left = deadline - nowMs();
    if (left <= 0) break;
    if (platform::waitReadable(socket, static_cast<int>(left)) <= 0) break;
    const std::int64_t n = platform::recvSome(socket, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  platform::closeSocket(socket);
  return received;
}

// guardMs limits the connect, the send and each single wait for data, not the exchange as a whole,
// so a slow but steady stream may run longer.
StreamingExchange::StreamingExchange(int port, const std::string& request, int guardMs)
    : guardMs_(guardMs) {
  socket_ = connectTo(port, guardMs);
  if (socket_ == platform::kInvalidSocket) return;
  sent_ = sendAll(socket_, request);
}

StreamingExchange::~StreamingExchange() {
  if (socket_ != platform::kInvalidSocket) platform::closeSocket(socket_);
}

bool StreamingExchange::readSome() {
  if (!sent_ || closed_) return false;
  if (platform::waitReadable(socket_, guardMs_) <= 0) return false;
  char buffer[65536];
  const std::int64_t n = platform::recvSome(socket_, buffer, sizeof buffer);
  if (n <= 0) {
    // Only an orderly close by the peer counts as closed. After a reset or another error closed_
    // stays false, and so readToEnd reports failure.
    closed_ = n == 0;
    return false;
  }
  received.append(buffer, static_cast<std::size_t>(n));
  readEnds.push_back(received.size());
  return true;
}
// Searches everything received so far, so text that came earlier counts at once and text split
// over two reads is found.
bool StreamingExchange::readUntil(const std::string& wanted) {
  while (received.find(wanted) == std::string::npos) {
    if (!readSome()) return false;
  }
  return true;
}

bool StreamingExchange::readToEnd() {
  while (readSome()) {
  }
  return closed_;
}

// Gives the index of the read that brought the byte at `offset`. With readEnds of 5 and 12, offset
// 4 gives 0 and offset 5 gives 1; offset 12 gives 2, the number of reads, as that byte has not
// come yet.
std::size_t StreamingExchange::readOf(std::size_t offset) const {
  std::size_t read = 0;
  while (read < readEnds.size() && readEnds[read] <= offset) ++read;
  return read;
}

// An answer without the blank line after its head is rejected. The body is all that follows,
// unchecked against Content-Length, so a body cut short passes through as it is.
std::optional<HttpAnswer> parseAnswer(const std::string& raw) {
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  HttpAnswer answer;
  answer.raw = raw;
  answer.head = raw.substr(0, headEnd);
  answer.body = raw.substr(headEnd + 4);
  std::size_t blank = answer.head.find(' ');
  // The status is the number after the first blank: "HTTP/1.1 200 OK" gives 200.
  if (blank != std::string::npos) answer.status = std::atoi(answer.head.c_str() + blank + 1);
  return answer;
}

std::optional<HttpAnswer> httpRequest(int port, const std::string& method,
                                      const std::string& target, const std::string& body,
                                      const std::vector<std::string>& extraHeaders,
                                      int timeoutMs) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : extraHeaders) request += h + "\r\n";
  // A POST with an empty body still announces its length, as 0.
  if (!body.empty() || method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
  }
  // rawExchange reads until the peer closes, so without this header a connection kept open would
  // use up the whole time limit.
  request += "Connection: close\r\n\r\n" + body;
  auto raw = rawExchange(port, request, timeoutMs);
  if (!raw) return std::nullopt;
  return parseAnswer(*raw);
}

bool waitUntil(const std::function<bool()>& predicate, int timeoutMs) {
  const std::int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    // Tested before the deadline, so the predicate runs at least once even with a limit of 0, and
    // once more after the last sleep.
    if (predicate()) return true;
    if (nowMs() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool waitForBrokerHealth(int port, int timeoutMs) {
  return waitUntil(
      [port] {
        const std::optional<HttpAnswer> answer =
            httpRequest(port, "GET", "/broker/health", "", {}, 2000);
        return answer && answer->status == 200;
      },
      timeoutMs);
}

// A file that cannot be read gives the same empty string as an empty file.
std::string readFile(const std::filesystem::path& path) {
  std::string content;
  return platform::readWholeFile(path, content) ? content : std::string();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  const platform::FileHandle file = platform::openForWriting(path);
  if (!file.valid() || !platform::writeAll(file, content)) {
    throw std::runtime_error("cannot write " + platform::pathToUtf8(path));
  }
}

std::vector<int> processesWithArgument(const std::string& needle) {
  std::vector<int> pids;
  for (const platform::ProcessEntry& entry : platform::listProcesses()) {
    for (const std::string& argument : platform::processArguments(entry.id)) {
      // The whole argument must match, so a marker ending in "-1" does not find the children of
      // one ending in "-11".
      if (argument == needle) {
        // The process may have ended since the table was listed. The break below keeps a process
        // that has the argument twice from being counted twice.
        if (platform::processAlive(entry.id)) pids.push_back(static_cast<int>(entry.id));
        break;
      }
    }
  }
  return pids;
}

// The sign is tested first because the cast would turn -1 into a large, seemingly valid id.
bool processIsAlive(int pid) { return pid > 0 && platform::processAlive(static_cast<std::uint32_t>(pid)); }

std::string jsonQuote(const std::string& text) {
  std::string out = "\"";
  // The bytes must be unsigned: as a signed char, each byte of a multi-byte UTF-8 character would
  // be negative and fall under the control character test below. Such bytes are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string ensureBody(const std::string& modelId, const std::string& backend,
                       const std::string& executable, const std::string& workingDirectory,
                       const std::vector<std::string>& arguments) {
  std::string body = "{\"modelId\":" + jsonQuote(modelId) + ",\"backend\":" + jsonQuote(backend) +
                     ",\"executable\":" + jsonQuote(executable) +
                     ",\"workingDirectory\":" + jsonQuote(workingDirectory) + ",\"arguments\":[";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) body += ",";
    body += jsonQuote(arguments[i]);
  }
  return body + "]}";
}

// Expects valid UTF-8. It can work on the finished JSON text because characters outside ASCII
// occur only within its strings, where an escape means the same.
std::string asciiOnlyJson(const std::string& json) {
  std::string out;
  auto escape = [&out](std::uint32_t unit) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
    out += buf;
  };
  for (std::size_t i = 0; i < json.size();) {
    const auto lead = static_cast<unsigned char>(json[i]);
    if (lead < 0x80) {
      out += json[i++];
      continue;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The mask keeps the payload bits of the lead byte. For the bytes C3 A9 the length is 2, the
    // lead gives 3, and the next byte makes it 0xE9.
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < json.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(json[i + k]) & 0x3F);
    }
    if (code >= 0x10000) {
      // Code points above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
      // upper bits give D83D and whose lower ten give DE00.
      escape(0xD800 + ((code - 0x10000) >> 10));
      escape(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      escape(code);
    }
    i += length;
  }
  return out;
}

}  // namespace corventide::testing
