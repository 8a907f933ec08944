// The start of a llama-server child: the private port search, the start line
// of the debug log, the output reader before the child, the null device as
// standard input and the child created inside the broker's job. Also the two
// text routines of the Windows command line, which stay pure and portable.
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "broker/broker.h"
#include "broker/llama_slot.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace corventide {

namespace {

constexpr std::string_view kSecretOption = "--api-key";
constexpr std::string_view kSecretShown = "********";

std::string codeText(int code) { return std::to_string(static_cast<unsigned>(code)); }

// The first port of the private range that is not reserved for a child of
// this broker and that a plain test socket can bind right now; 0 when none.
int findPrivatePort(const std::set<std::int32_t>& reserved) {
  for (int port = limits::kFirstPrivatePort; port <= limits::kLastPrivatePort; ++port) {
    if (reserved.count(port) != 0) continue;
    const platform::SocketHandle probe = platform::openStreamSocket();
    if (probe == platform::kInvalidSocket) continue;
    const bool bound = platform::bindLoopback(probe, port, false);
    platform::closeSocket(probe);
    if (bound) return port;
  }
  return 0;
}

// "<slot> llama-server starting on port <port>: <executable> <arguments...>",
// everything as configured, the value after "--api-key" hidden.
std::string startLine(const std::string& slotName, int port, const ModelConfig& config) {
  std::string line = slotName + " llama-server starting on port " + std::to_string(port) + ": " +
                     config.executable;
  for (std::size_t i = 0; i < config.arguments.size(); ++i) {
    line += ' ';
    line += shownArgument(config.arguments, i);
  }
  return line;
}

void appendUtf16(std::u16string& out, char32_t codePoint) {
  if (codePoint < 0x10000) {
    out += static_cast<char16_t>(codePoint);
  } else {
    codePoint -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
    out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
  }
}

}  // namespace

std::string_view shownArgument(const std::vector<std::string>& arguments, std::size_t index) {
  if (index > 0 && arguments[index - 1] == kSecretOption) return kSecretShown;
  return arguments[index];
}

bool Broker::startLlamaServer(LlamaSlot& slot, const char* slotName, const ModelConfig& config,
                              std::string& error) {
  std::lock_guard<std::mutex> lock(startMutex);
  const std::string name(slotName);

  const int port = findPrivatePort(reservedPorts);
  if (port == 0) {
    error = name + " llama-server could not find a usable private port.";
    logDebug(error);
    return false;
  }
  logDebug(startLine(name, port, config));

  platform::ProcessSpec spec;
  spec.executable = config.executable;
  spec.arguments = config.arguments;
  spec.arguments.insert(spec.arguments.end(),
                        {"--host", "127.0.0.1", "--port", std::to_string(port)});
  spec.workingDirectory = config.workingDirectory;

  // The reader runs before the child exists; without a pipe (or without a
  // reader) the child starts with no captured output.
  platform::FileHandle output = slot.startOutputReader(slotName);
  platform::FileHandle input;
  if (output.valid()) {
    int code = 0;
    input = platform::openNullDevice(code);
    if (!input.valid()) {
      output.close();
      logDebug(name + " llama-server diagnostic input cannot be opened: " + codeText(code) + ".");
    }
  }
  spec.standardInput = input.native();
  spec.standardOutput = output.native();

  platform::SpawnResult started = job ? job->spawn(spec) : platform::spawnProcess(spec);
  // The broker keeps no copy of the write end: the reader sees the end of the
  // pipe once the child, and whatever inherited the pipe from it, has gone.
  input.close();
  output.close();

  if (!started.process) {
    slot.joinOutputReader();
    error = name + " llama-server start failed: " + codeText(started.errorCode) + ".";
    logDebug(error);
    return false;
  }
  slot.process = std::move(started.process);
  slot.port = port;
  slot.config = config;
  reservedPorts.insert(port);
  slot.releasePort = [this, port] {
    std::lock_guard<std::mutex> releaseLock(startMutex);
    reservedPorts.erase(port);
  };
  return true;
}

std::u16string utf8ToWide(const std::string& text) {
  // Decoding stops at the first NUL byte. Every maximal part of an ill-formed
  // sequence (a stray continuation byte, a cut or overlong sequence, a
  // surrogate, a value above U+10FFFF) becomes one U+FFFD.
  constexpr char32_t kReplacement = 0xFFFD;
  std::u16string out;
  out.reserve(text.size());
  char32_t codePoint = 0;
  int needed = 0;
  int seen = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned byte = static_cast<unsigned char>(text[i]);
    if (needed == 0) {
      if (byte == 0) return out;
      ++i;
      if (byte < 0x80) {
        out += static_cast<char16_t>(byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
        codePoint = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        needed = 2;
        codePoint = byte & 0x0F;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        needed = 3;
        codePoint = byte & 0x07;
      } else {
        out += static_cast<char16_t>(kReplacement);
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      // The byte is looked at again as the start of what follows.
      out += static_cast<char16_t>(kReplacement);
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    codePoint = (codePoint << 6) | (byte & 0x3F);
    if (++seen == needed) {
      appendUtf16(out, codePoint);
      needed = seen = 0;
    }
  }
  if (needed != 0) out += static_cast<char16_t>(kReplacement);
  return out;
}

std::u16string quoteWindowsArgument(const std::string& text) {
  // The parser of a Windows command line reads 2n backslashes before a
  // quotation mark as n backslashes, and 2n + 1 as n and a literal quotation
  // mark; backslashes before anything else stand for themselves.
  const std::u16string wide = utf8ToWide(text);
  std::u16string token(1, u'"');
  std::size_t backslashes = 0;
  for (char16_t unit : wide) {
    if (unit == u'\\') {
      ++backslashes;
      continue;
    }
    if (unit == u'"') {
      token.append(2 * backslashes + 1, u'\\');
    } else {
      token.append(backslashes, u'\\');
    }
    token += unit;
    backslashes = 0;
  }
  token.append(2 * backslashes, u'\\');
  token += u'"';
  return token;
}

}  // namespace corventide
