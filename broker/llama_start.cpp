// The start of a llama-server child: the private port search, the start line
// of the debug log, the output reader before the child, the null device as
// standard input and the child created inside the broker's job (on Windows
// it runs only once it is in the job).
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

std::string codeText(std::uint32_t code) { return std::to_string(code); }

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
  // The broker's own options always come last, also when the configured
  // arguments hold a "--host" or "--port" of their own.
  spec.trailingArguments = {"--host", "127.0.0.1", "--port", std::to_string(port)};
  // As configured, also when empty: the system refuses an empty directory,
  // and the start fails with its code rather than run in the broker's own.
  spec.workingDirectory = config.workingDirectory;

  // The reader runs before the child exists; without a pipe (or without a
  // reader) the child starts with no captured output.
  platform::FileHandle output = slot.startOutputReader(slotName);
  platform::FileHandle input;
  if (output.valid()) {
    std::uint32_t code = 0;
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
    // Nothing runs: a child that could not be placed in its jobs was ended
    // by the start before it ran. Its port was never reserved.
    slot.joinOutputReader();
    error = name +
            (started.jobAssignmentFailed ? " llama-server job assignment failed: "
                                         : " llama-server start failed: ") +
            codeText(started.errorCode) + ".";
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

}  // namespace corventide
