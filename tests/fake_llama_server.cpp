// fake_llama_server: a stand-in for llama-server in tests and benchmarks.
//
// Command line: the same as llama-server's. The broker runs
//   fake_llama_server --model PATH [further arguments] --host 127.0.0.1 --port N
// The LAST --host and --port count (host defaults to 127.0.0.1; a port is
// required); the FIRST --model names the model path (empty when absent). Every
// other argument that does not begin with "--fake-" is ignored, so real
// llama-server arguments such as "-c 256" or "--embedding" may stand anywhere.
// A "--fake-" option that is unknown or lacks a valid value ends the program
// with exit code 2 and a message on standard error, so a typo in a test fails
// loudly instead of silently testing the default.
//
// Options of its own (all times count from the program's start unless said):
//   --fake-listen-delay-ms N  wait N ms before listening (default 0).
//   --fake-health-503-ms N    answer GET /health with 503 for N ms after it
//                             listens, then with 200 (default 0: 200 at once).
//   --fake-health-silent      accept /health connections, read the request and
//                             never answer; the connection stays open until the
//                             peer closes it.
//   --fake-gpu-lines          print the three GPU lines below on standard output
//                             before listening.
//   --fake-gpu-device NAME    device name in those lines (default "Fake GPU 9000");
//                             implies --fake-gpu-lines.
//   --fake-gpu-layers TEXT    layer text in the offload line (default "12/33",
//                             written as given); implies --fake-gpu-lines.
//   --fake-gpu-stderr         print the GPU lines on standard error instead.
//   --fake-split-writes       write the GPU lines in pieces of 4 bytes with a
//                             5 ms pause after each piece.
//   --fake-flood-bytes N      after the GPU lines and before listening, print
//                             exactly N bytes on standard output as fast as the
//                             pipe takes them: 64-byte lines
//                             "fake flood line 0000000000 xxx...x\n" (the number
//                             is the line's index), the last one cut short.
//   --fake-print TEXT         print TEXT and a line feed on standard output, in
//                             the order given, after the grandchild line and
//                             before the GPU lines; may be given more than once.
//   --fake-exit-after-output  exit with code 0 once everything that comes
//                             before listening (the lines above, the flood) is
//                             written, without listening.
//   --fake-exit-after-ms N    exit with code 0 N ms after the start.
//   --fake-lifetime-s N       exit with code 0 N s after the start whatever
//                             happens (default 600), so nothing runs for ever.
//   --fake-ignore-sigterm     POSIX only: ignore SIGTERM (by default SIGTERM
//                             makes it exit with code 0). Windows has no
//                             SIGTERM: there it is an unknown option.
//   --fake-grandchild         first of all, start a grandchild that keeps
//                             standard input, output and error open and
//                             sleeps; print "fake grandchild pid P\n" on
//                             standard output. The grandchild is this program
//                             started again with only --fake-grandchild-sleep-s
//                             N, given this program's standard handles, outside
//                             its process group (POSIX: in a session of its
//                             own, so a kill of the fake's group misses it).
//   --fake-grandchild-s N     how long the grandchild sleeps (default 120);
//                             implies --fake-grandchild.
//
// Output: only the lines above and, once it listens,
//   "fake llama-server listening on HOST:PORT\n"
// on standard output (and the line of the silent mode below); every write goes straight to the handle (no
// buffering). Order: grandchild line, printed lines, GPU lines, flood, listen
// delay, listening line. A port that cannot be bound ends the program with
// exit code 1.
//
// HTTP: every connection carries one request (head, then a body framed by
// Content-Length or by chunked coding), gets one answer with
// "Connection: close" and is closed. One thread per connection.
//   A request with "Expect: 100-continue" first gets the interim head
//   "HTTP/1.1 100 Continue\r\n\r\n", sent as soon as its head is in.
//   GET /health (also with a query): {"status":"ok"} with 200, or
//   {"status":"loading"} with 503 during the --fake-health-503-ms window,
//   framed by Content-Length.
//   HEAD on any other target: the head of the "length" answer below (its
//   Content-Length included) and no body.
//   Any other target: the answer is chosen by request headers of its own:
//     X-Fake-Mode: length (default) | chunked | close | sse | sse-close | echo
//                  | exit | silent | endless-head
//       length    the JSON document below, framed by Content-Length.
//       chunked   the same document in two chunks, sent one after the other.
//       close     the same document with neither Content-Length nor chunked
//                 coding; the end of the body is the closed connection.
//       sse       Content-Type text/event-stream, chunked; X-Fake-Events
//                 events (default 3), each one chunk
//                 "data: {\"index\":I,\"model\":\"PATH\"}\n\n", I from 0.
//       sse-close the same events, close-delimited.
//       echo      the body is every byte read on the connection until the
//                 request was complete (head, blank line, body exactly as
//                 received), framed by Content-Length,
//                 Content-Type application/octet-stream.
//       exit      the JSON document framed by Content-Length, then the program
//                 exits with code 0.
//       silent    no answer: once the request is in, print
//                 "fake llama-server leaves METHOD TARGET unanswered\n" on
//                 standard output and keep the connection open until the peer
//                 closes it (whatever it sends is read and dropped).
//       endless-head  the status line "HTTP/1.1 200 OK" and then header lines
//                 "X-Fake-Fill: " and 64 'x', one after the other until a send
//                 fails: a head that never ends.
//     X-Fake-Pace-Ms: N   pause between two events of sse / sse-close and
//                         between the two chunks of chunked (default 0).
//     X-Fake-Bytes: B     replaces the JSON document by B filler bytes (byte i
//                         is 'a' + i % 26), sent in 65520-byte pieces; framed
//                         as chunked unless X-Fake-Mode says length or close.
//     X-Fake-Status: N    the status code of the answer (default 200).
//     X-Fake-Read-Bytes: N  read no more of the body than its first N bytes
//                         (and what came with them in the same reads), then
//                         answer and close: a body left unread makes the close
//                         a reset. A bad number makes the request malformed.
//     X-Fake-Hold-Ms: N   after the answer, keep the connection open for N ms
//                         or until the peer closes it, as a server that keeps
//                         idle connections does (default 0). Also for HEAD.
//   The JSON document:
//     {"model":"PATH","target":"TARGET","method":"METHOD","pid":P,"port":N}
//   where TARGET is the request target as received, so a test sees which
//   server answered and what path reached it. A malformed request, an unknown
//   mode or a bad number in one of these headers gets 400 with
//   {"error":"..."}.
//
// Everything it asks of the operating system comes from platform/: sockets,
// standard handles, the process id, the grandchild and the wait for the end
// (SIGTERM on POSIX).
//
// Threads: the main thread only waits for SIGTERM and the deadlines; one
// thread prints the output, listens and accepts; one detached thread serves
// each connection. The options are fixed before the first thread starts.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/socket.h"
#include "platform/system.h"

namespace {

using corventide::platform::SocketHandle;
namespace platform = corventide::platform;

using Clock = std::chrono::steady_clock;

struct Options {
  std::string model;
  std::string host = "127.0.0.1";
  int port = -1;
  long long listenDelayMs = 0;
  long long health503Ms = 0;
  bool healthSilent = false;
  bool gpuLines = false;
  std::string gpuDevice = "Fake GPU 9000";
  std::string gpuLayers = "12/33";
  bool gpuStderr = false;
  bool splitWrites = false;
  long long floodBytes = 0;
  long long exitAfterMs = -1;
  long long lifetimeS = 600;
  bool ignoreSigterm = false;
  bool grandchild = false;
  long long grandchildS = 120;
  std::vector<std::string> printed;
  bool exitAfterOutput = false;
};

// Written by main before any thread starts, read-only afterwards.
Options options;
// Written by the server thread before it starts the first connection thread.
Clock::time_point listenTime;

void sleepMs(long long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::optional<long long> parseNumber(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "fake llama-server: %s\n", message.c_str());
  std::exit(2);
}

void parseArguments(int argc, const char* const* argv) {
  const std::pair<std::string_view, bool*> flags[] = {
      {"--fake-health-silent", &options.healthSilent},
      {"--fake-gpu-lines", &options.gpuLines},
      {"--fake-gpu-stderr", &options.gpuStderr},
      {"--fake-split-writes", &options.splitWrites},
      // Only where a program can be asked to end by a signal (not on Windows).
      {platform::terminationRequestsExist() ? "--fake-ignore-sigterm" : "", &options.ignoreSigterm},
      {"--fake-grandchild", &options.grandchild},
      {"--fake-exit-after-output", &options.exitAfterOutput},
  };
  const std::pair<std::string_view, long long*> numbers[] = {
      {"--fake-listen-delay-ms", &options.listenDelayMs},
      {"--fake-health-503-ms", &options.health503Ms},
      {"--fake-flood-bytes", &options.floodBytes},
      {"--fake-exit-after-ms", &options.exitAfterMs},
      {"--fake-lifetime-s", &options.lifetimeS},
      {"--fake-grandchild-s", &options.grandchildS},
  };
  const std::pair<std::string_view, std::string*> texts[] = {
      {"--fake-gpu-device", &options.gpuDevice},
      {"--fake-gpu-layers", &options.gpuLayers},
      {"--host", &options.host},
  };
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) usageError(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  bool modelSeen = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto named = [&](const auto& entry) { return !entry.first.empty() && entry.first == arg; };
    if (auto flag = std::find_if(std::begin(flags), std::end(flags), named);
        flag != std::end(flags)) {
      *flag->second = true;
    } else if (auto number = std::find_if(std::begin(numbers), std::end(numbers), named);
               number != std::end(numbers)) {
      std::optional<long long> n = parseNumber(value(i));
      if (!n) usageError(std::string(arg) + " needs a non-negative number");
      *number->second = *n;
    } else if (auto text = std::find_if(std::begin(texts), std::end(texts), named);
               text != std::end(texts)) {
      *text->second = value(i);
    } else if (arg == "--fake-print") {
      options.printed.push_back(value(i));
    } else if (arg == "--port") {
      std::optional<long long> port = parseNumber(value(i));
      if (!port || *port > 65535) usageError(std::string("bad --port ") + argv[i]);
      options.port = static_cast<int>(*port);
    } else if (arg == "--model") {
      std::string path = value(i);
      if (!modelSeen) options.model = path;
      modelSeen = true;
    } else if (arg.starts_with("--fake-")) {
      usageError("unknown option " + std::string(arg));
    }
    if (arg == "--fake-gpu-device" || arg == "--fake-gpu-layers") options.gpuLines = true;
    if (arg == "--fake-grandchild-s") options.grandchild = true;
  }
  if (options.port < 0) usageError("no --port given");
}

// Writes all of `data` to standard output (1) or error (2); a failure (the
// reader is gone) drops the rest.
void writeAll(int stream, std::string_view data) {
  platform::FileHandle handle(stream == 2 ? platform::standardErrorHandle()
                                          : platform::standardOutputHandle());
  if (handle.valid()) platform::writeAll(handle, data);
  handle.release();  // the process's own handle: never closed here
}

// The grandchild is this program again, told to sleep while it holds the
// fake's output open.
constexpr std::string_view kGrandchildOption = "--fake-grandchild-sleep-s";

bool runAsGrandchild(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2 || arguments[0] != kGrandchildOption) return false;
  long long seconds = 0;
  for (const char c : arguments[1]) {
    if (c < '0' || c > '9') return false;
    seconds = seconds * 10 + (c - '0');
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return true;
}

void startGrandchild() {
  const std::uint32_t pid = platform::startCopyOfThisProgram(
      {std::string(kGrandchildOption), std::to_string(options.grandchildS)});
  if (pid == 0) {
    std::fprintf(stderr, "fake llama-server: the grandchild could not be started\n");
    std::exit(1);
  }
  writeAll(1, "fake grandchild pid " + std::to_string(pid) + "\n");
}

void printGpuLines() {
  const std::string& device = options.gpuDevice;
  std::string text = "ggml_vulkan: 0 = " + device + " (Fake Driver) | uma: 0 | fp16: 1\n" +
                     "llama_model_load: using device - Vulkan0: " + device + " (Fake Driver)\n" +
                     "load_tensors: offloaded " + options.gpuLayers + " layers to GPU\n";
  int stream = options.gpuStderr ? 2 : 1;
  if (!options.splitWrites) return writeAll(stream, text);
  for (size_t at = 0; at < text.size(); at += 4) {
    writeAll(stream, std::string_view(text).substr(at, 4));
    sleepMs(5);
  }
}

void printFlood() {
  std::string block;
  long long written = 0;
  for (long long line = 0; written < options.floodBytes; ++line) {
    char head[48];
    std::snprintf(head, sizeof head, "fake flood line %010lld ", line);
    std::string text = head;
    text.resize(63, 'x');
    text += '\n';
    long long take = std::min<long long>(64, options.floodBytes - written);
    block.append(text, 0, static_cast<size_t>(take));
    written += take;
    if (block.size() >= 65536) {
      writeAll(1, block);
      block.clear();
    }
  }
  writeAll(1, block);
}

// ---- HTTP ----------------------------------------------------------------

struct Request {
  std::string raw;  // every byte read until the request was complete
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::optional<std::string> header(const Request& request, const std::string& name) {
  std::string wanted = lowerCase(name);
  for (const auto& [key, value] : request.headers)
    if (lowerCase(key) == wanted) return value;
  return std::nullopt;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// End of a chunked body that starts at `pos`: the offset after its last byte,
// 0 while incomplete, -1 when malformed.
long long chunkedBodyEnd(const std::string& s, size_t pos) {
  for (;;) {
    size_t lineEnd = s.find("\r\n", pos);
    if (lineEnd == std::string::npos) return 0;
    size_t size = 0, digits = 0;
    for (size_t i = pos; i < lineEnd && s[i] != ';'; ++i, ++digits) {
      int d = std::isxdigit(static_cast<unsigned char>(s[i]))
                  ? (std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0'
                                                                   : (s[i] | 0x20) - 'a' + 10)
                  : -1;
      if (d < 0 || size > (size_t{1} << 32)) return -1;
      size = size * 16 + static_cast<size_t>(d);
    }
    if (digits == 0) return -1;
    pos = lineEnd + 2;
    if (size == 0) {  // trailer lines up to an empty one
      for (;;) {
        size_t end = s.find("\r\n", pos);
        if (end == std::string::npos) return 0;
        if (end == pos) return static_cast<long long>(end + 2);
        pos = end + 2;
      }
    }
    if (s.size() < pos + size + 2) return 0;
    if (s.compare(pos + size, 2, "\r\n") != 0) return -1;
    pos += size + 2;
  }
}

bool sendAll(SocketHandle fd, std::string_view data);

enum class ReadResult { Complete, Malformed, Closed };

// Reads one request from `fd` into `request`.
ReadResult readRequest(SocketHandle fd, Request& request) {
  std::string& raw = request.raw;
  size_t headEnd = std::string::npos;
  std::optional<size_t> contentLength;
  std::optional<size_t> readLimit;  // X-Fake-Read-Bytes
  bool chunked = false;
  char buffer[8192];
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = raw.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        size_t lineEnd = raw.find("\r\n");
        std::string_view line(raw.data(), lineEnd);
        size_t firstBlank = line.find(' ');
        size_t secondBlank = line.find(' ', firstBlank + 1);
        if (firstBlank == std::string::npos || secondBlank == std::string::npos)
          return ReadResult::Malformed;
        request.method = std::string(line.substr(0, firstBlank));
        request.target = std::string(line.substr(firstBlank + 1, secondBlank - firstBlank - 1));
        for (size_t at = lineEnd + 2; at < headEnd + 2;) {
          size_t end = raw.find("\r\n", at);
          size_t colon = raw.find(':', at);
          if (colon == std::string::npos || colon > end) return ReadResult::Malformed;
          request.headers.emplace_back(trim(std::string_view(raw).substr(at, colon - at)),
                                       trim(std::string_view(raw).substr(colon + 1, end - colon - 1)));
          at = end + 2;
        }
        if (auto length = header(request, "Content-Length")) {
          std::optional<long long> n = parseNumber(*length);
          if (!n) return ReadResult::Malformed;
          contentLength = static_cast<size_t>(*n);
        }
        if (auto coding = header(request, "Transfer-Encoding"))
          chunked = lowerCase(*coding).find("chunked") != std::string::npos;
        if (auto expect = header(request, "Expect"); expect && lowerCase(*expect) == "100-continue")
          sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        if (auto limit = header(request, "X-Fake-Read-Bytes")) {
          std::optional<long long> n = parseNumber(*limit);
          if (!n) return ReadResult::Malformed;
          readLimit = static_cast<size_t>(*n);
        }
      } else if (raw.size() > (1u << 20)) {
        return ReadResult::Malformed;
      }
    }
    if (headEnd != std::string::npos) {
      size_t bodyStart = headEnd + 4;
      if (readLimit && raw.size() >= bodyStart + *readLimit) return ReadResult::Complete;
      if (chunked) {
        long long end = chunkedBodyEnd(raw, bodyStart);
        if (end < 0) return ReadResult::Malformed;
        if (end > 0) return ReadResult::Complete;
      } else if (raw.size() >= bodyStart + contentLength.value_or(0)) {
        return ReadResult::Complete;
      }
    }
    const std::int64_t n = platform::recvSome(fd, buffer, sizeof buffer);
    if (n <= 0) return ReadResult::Closed;
    raw.append(buffer, static_cast<size_t>(n));
  }
}

bool sendAll(SocketHandle fd, std::string_view data) {
  while (!data.empty()) {
    const std::int64_t n = platform::sendSome(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool sendChunk(SocketHandle fd, std::string_view data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return sendAll(fd, std::string(size) + std::string(data) + "\r\n");
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Status line and headers up to and including the blank line. `framing` is a
// complete header line with its CR LF, or empty for a close-delimited body.
std::string head(int status, const std::string& contentType, const std::string& framing) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
         "\r\nContent-Type: " + contentType + "\r\n" + framing + "Connection: close\r\n\r\n";
}

std::string lengthLine(size_t length) {
  return "Content-Length: " + std::to_string(length) + "\r\n";
}

void sendWithLength(SocketHandle fd, int status, const std::string& contentType, const std::string& body) {
  sendAll(fd, head(status, contentType, lengthLine(body.size())) + body);
}

void sendError(SocketHandle fd, const std::string& message) {
  sendWithLength(fd, 400, "application/json", "{\"error\":\"" + message + "\"}");
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Waits until the peer closes the connection (or it fails), answering nothing.
void holdOpen(SocketHandle fd) {
  char buffer[512];
  for (;;) {
    // Waiting first keeps the receive time limit from ending the hold.
    if (platform::waitReadable(fd, -1) < 0) return;
    if (platform::recvSome(fd, buffer, sizeof buffer) <= 0) return;
  }
}

void answerHealth(SocketHandle fd) {
  if (options.healthSilent) return holdOpen(fd);
  bool loading = Clock::now() - listenTime < std::chrono::milliseconds(options.health503Ms);
  if (loading)
    sendWithLength(fd, 503, "application/json", "{\"status\":\"loading\"}");
  else
    sendWithLength(fd, 200, "application/json", "{\"status\":\"ok\"}");
}

// Streams `size` filler bytes in the given framing.
void sendFiller(SocketHandle fd, int status, const std::string& mode, long long size) {
  // A whole number of alphabets, so that every piece starts at 'a'.
  const long long pieceSize = 26 * 2520;
  std::string piece(static_cast<size_t>(pieceSize), ' ');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
  bool chunked = mode != "length" && mode != "close";
  std::string framing = chunked ? "Transfer-Encoding: chunked\r\n"
                        : mode == "length" ? lengthLine(static_cast<size_t>(size))
                                           : "";
  if (!sendAll(fd, head(status, "text/plain", framing))) return;
  for (long long sent = 0; sent < size;) {
    std::string_view part(piece.data(), static_cast<size_t>(std::min(pieceSize, size - sent)));
    if (!(chunked ? sendChunk(fd, part) : sendAll(fd, part))) return;
    sent += static_cast<long long>(part.size());
  }
  if (chunked) sendAll(fd, "0\r\n\r\n");
}

void answerRequest(SocketHandle fd, const Request& request) {
  std::string mode = header(request, "X-Fake-Mode").value_or("length");
  auto numberHeader = [&](const char* name, long long fallback) -> std::optional<long long> {
    std::optional<std::string> text = header(request, name);
    return text ? parseNumber(*text) : fallback;
  };
  std::optional<long long> status = numberHeader("X-Fake-Status", 200);
  std::optional<long long> events = numberHeader("X-Fake-Events", 3);
  std::optional<long long> paceMs = numberHeader("X-Fake-Pace-Ms", 0);
  std::optional<long long> bytes = numberHeader("X-Fake-Bytes", -1);
  std::optional<long long> holdMs = numberHeader("X-Fake-Hold-Ms", 0);
  if (!status || *status < 100 || *status > 999) return sendError(fd, "bad X-Fake-Status");
  if (!holdMs) return sendError(fd, "bad X-Fake-Hold-Ms");
  if (!events) return sendError(fd, "bad X-Fake-Events");
  if (!paceMs) return sendError(fd, "bad X-Fake-Pace-Ms");
  if (!bytes) return sendError(fd, "bad X-Fake-Bytes");
  int code = static_cast<int>(*status);

  std::string json = "{\"model\":" + jsonString(options.model) +
                     ",\"target\":" + jsonString(request.target) +
                     ",\"method\":" + jsonString(request.method) +
                     ",\"pid\":" + std::to_string(platform::currentProcessId()) +
                     ",\"port\":" + std::to_string(options.port) + "}";
  if (request.method == "HEAD") {
    sendAll(fd, head(code, "application/json", lengthLine(json.size())));
    return;
  }
  if (*bytes >= 0 && (mode == "length" || mode == "chunked" || mode == "close")) {
    bool explicitMode = header(request, "X-Fake-Mode").has_value();
    return sendFiller(fd, code, explicitMode ? mode : "chunked", *bytes);
  }
  if (mode == "length") return sendWithLength(fd, code, "application/json", json);
  if (mode == "exit") {
    sendWithLength(fd, code, "application/json", json);
    platform::closeSocket(fd);  // the answer is complete before the exit
    std::_Exit(0);
  }
  if (mode == "echo") return sendWithLength(fd, code, "application/octet-stream", request.raw);
  if (mode == "silent") {
    writeAll(1, "fake llama-server leaves " + request.method + " " + request.target +
                    " unanswered\n");
    return holdOpen(fd);
  }
  if (mode == "endless-head") {
    std::string lines;
    while (lines.size() < 65536) lines += "X-Fake-Fill: " + std::string(64, 'x') + "\r\n";
    if (!sendAll(fd, "HTTP/1.1 200 OK\r\n")) return;
    while (sendAll(fd, lines)) {
    }
    return;
  }
  if (mode == "close") {
    sendAll(fd, head(code, "application/json", "") + json);
    return;
  }
  if (mode == "chunked") {
    size_t half = json.size() / 2;
    if (!sendAll(fd, head(code, "application/json", "Transfer-Encoding: chunked\r\n"))) return;
    if (!sendChunk(fd, std::string_view(json).substr(0, half))) return;
    sleepMs(*paceMs);
    if (sendChunk(fd, std::string_view(json).substr(half))) sendAll(fd, "0\r\n\r\n");
    return;
  }
  if (mode == "sse" || mode == "sse-close") {
    bool chunked = mode == "sse";
    if (!sendAll(fd, head(code, "text/event-stream",
                          chunked ? "Transfer-Encoding: chunked\r\n" : "")))
      return;
    for (long long i = 0; i < *events; ++i) {
      if (i > 0) sleepMs(*paceMs);
      std::string event = "data: {\"index\":" + std::to_string(i) +
                          ",\"model\":" + jsonString(options.model) + "}\n\n";
      if (!(chunked ? sendChunk(fd, event) : sendAll(fd, event))) return;
    }
    if (chunked) sendAll(fd, "0\r\n\r\n");
    return;
  }
  sendError(fd, "unknown X-Fake-Mode");
}

void serveConnection(SocketHandle fd) {
  // A stalled client does not hold a thread for ever.
  platform::setReceiveTimeout(fd, 30000);
  platform::setSendTimeout(fd, 30000);
  Request request;
  switch (readRequest(fd, request)) {
    case ReadResult::Closed:
      break;
    case ReadResult::Malformed:
      sendError(fd, "malformed request");
      break;
    case ReadResult::Complete:
      if (request.target == "/health" || request.target.starts_with("/health?")) {
        answerHealth(fd);
      } else {
        answerRequest(fd, request);
        std::optional<std::string> hold = header(request, "X-Fake-Hold-Ms");
        std::optional<long long> holdMs = hold ? parseNumber(*hold) : std::nullopt;
        if (holdMs && *holdMs > 0) {
          // Until the peer sends or closes, or the time is up.
          platform::waitReadable(fd, static_cast<int>(std::min<long long>(*holdMs, 600000)));
        }
      }
      break;
  }
  platform::closeSocket(fd);
}

// The listening socket on 127.0.0.1 (whatever --host says: it is only echoed).
SocketHandle listenOn() {
  const SocketHandle fd = platform::openStreamSocket();
  if (fd == platform::kInvalidSocket || !platform::bindLoopback(fd, options.port, true) ||
      !platform::listenSocket(fd)) {
    writeAll(2, "fake llama-server: cannot listen on " + options.host + ":" +
                    std::to_string(options.port) + "\n");
    std::_Exit(1);
  }
  return fd;
}

// The whole life of the server except its end: output, listen, accept.
void serve() {
  for (const std::string& line : options.printed) writeAll(1, line + "\n");
  if (options.gpuLines) printGpuLines();
  printFlood();
  if (options.exitAfterOutput) std::_Exit(0);
  sleepMs(options.listenDelayMs);
  const SocketHandle listener = listenOn();
  listenTime = Clock::now();
  writeAll(1, "fake llama-server listening on " + options.host + ":" +
                  std::to_string(options.port) + "\n");
  for (;;) {
    const SocketHandle fd = platform::acceptConnection(listener);
    if (fd == platform::kInvalidSocket) {
      sleepMs(10);  // out of descriptors or memory: try again soon
      continue;
    }
    try {
      std::thread(serveConnection, fd).detach();
    } catch (const std::system_error&) {
      platform::closeSocket(fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = platform::commandLineArguments(argc, argv);
  if (runAsGrandchild(arguments)) return 0;
  std::vector<const char*> argumentPointers = {"fake_llama_server"};
  for (const std::string& argument : arguments) argumentPointers.push_back(argument.c_str());
  parseArguments(static_cast<int>(argumentPointers.size()), argumentPointers.data());
  Clock::time_point start = Clock::now();
  platform::SocketRuntime sockets;
  if (!sockets.ok()) return 1;
  if (options.grandchild) startGrandchild();

  // Before any thread exists, so that every thread inherits the choice.
  platform::prepareForTerminationRequests(options.ignoreSigterm);

  std::thread(serve).detach();

  Clock::time_point deadline = start + std::chrono::seconds(options.lifetimeS);
  if (options.exitAfterMs >= 0)
    deadline = std::min(deadline, start + std::chrono::milliseconds(options.exitAfterMs));
  platform::waitForTerminationRequest(deadline, options.ignoreSigterm);
  // Connection threads may still run: leave without running destructors.
  std::_Exit(0);
}
