// Whether a llama-server child is ready: one health probe, the readiness wait
// after a start, and the ensure of a slot that reuses a ready server.
#include <optional>
#include <string>
#include <string_view>

#include "broker/broker.h"
#include "broker/llama_slot.h"
#include "broker/protocol/http.h"
#include "broker/protocol/json.h"
#include "platform/socket.h"
#include "platform/system.h"

namespace corventide {

namespace {

constexpr std::string_view kHealthRequest =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
constexpr std::size_t kHealthAnswerBytes = 64;
constexpr std::int64_t kShortestReadyAnswer = 12;
constexpr std::string_view kReadyMarker = " 200 ";

}  // namespace

bool probeLlamaHealth(std::int32_t port, int timeoutMs) {
  // Every step is bounded: a server that accepts and never answers is not
  // ready for this probe, and the caller's deadline still holds.
  const platform::SocketHandle socket = platform::openStreamSocket();
  if (socket == platform::kInvalidSocket) return false;
  if (!platform::setSendTimeout(socket, timeoutMs) ||
      !platform::setReceiveTimeout(socket, timeoutMs) ||
      !platform::connectLoopbackSocket(socket, port, timeoutMs)) {
    platform::closeSocket(socket);
    return false;
  }
  // A send that fails ends the sending without a verdict; the answer decides.
  sendAll(socket, kHealthRequest);
  char answer[kHealthAnswerBytes];
  const std::int64_t received = platform::recvSome(socket, answer, sizeof answer);
  platform::closeSocket(socket);
  return received >= kShortestReadyAnswer &&
         std::string_view(answer, static_cast<std::size_t>(received)).find(kReadyMarker) !=
             std::string_view::npos;
}

bool Broker::waitForLlamaServer(LlamaSlot& slot, const char* slotName, std::string& error,
                                std::int64_t deadlineNs, int probeTimeoutMs) {
  const std::string name(slotName);
  const std::int64_t begin = platform::steadyNowNanoseconds();
  const std::int64_t deadline = begin + deadlineNs;
  for (;;) {
    if (platform::steadyNowNanoseconds() >= deadline) {
      error = name + " llama-server startup timed out.";
      logDebug(error);
      return false;
    }
    if (!slot.running()) {
      error = name + " llama-server exited during startup.";
      logDebug(error);
      return false;
    }
    if (!probeLlamaHealth(slot.port, probeTimeoutMs)) {
      platform::sleepMilliseconds(limits::kProbePauseMs);
      continue;
    }
    slot.parseGpuInfo();
    slot.configured = true;
    const std::int64_t ms = (platform::steadyNowNanoseconds() - begin) / 1'000'000;
    logDebug(name + " llama-server is ready in " + std::to_string(ms) + " ms.");
    return true;
  }
}

bool Broker::ensureSlot(LlamaSlot& slot, const char* slotName, const std::string& request) {
  const std::string name(slotName);
  if (slot.configured && slot.running() && probeLlamaHealth(slot.port)) {
    logDebug(name + " llama-server is reused on port " + std::to_string(slot.port) + ".");
    return true;
  }
  slot.reset();
  const std::optional<ModelConfig> config = parseModelConfig(requestBody(request));
  if (!config || config->modelPath.empty()) return false;
  // Only sound text is started, stored and shown; the client's answer gives
  // no reason, so the debug log does.
  if (const std::string fault = configurationTextFault(*config); !fault.empty()) {
    logDebug(name + " model configuration " + fault + ".");
    return false;
  }
  std::string error;  // logged by the routine that sets it
  if (!startLlamaServer(slot, slotName, *config, error)) return false;
  if (waitForLlamaServer(slot, slotName, error, runLimits.readinessDeadlineNs)) return true;
  slot.reset();
  return false;
}

}  // namespace corventide
