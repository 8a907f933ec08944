// The broker's implementations of the text scheduler's interfaces.
#include "broker/adapters.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "broker/broker.h"
#include "broker/llama_slot.h"
#include "platform/system.h"

namespace corventide {

namespace {
constexpr const char* kTextSlotName = "text";
}  // namespace

std::int64_t SteadyTextClock::now() { return platform::steadyNowNanoseconds(); }

bool WindowsTextProcess::start(const ModelConfig& config, std::string& error) {
  // startLlamaServer expects its caller to hold this mutex.
  std::lock_guard<std::mutex> lock(slot->mutex);
  return broker->startLlamaServer(*slot, kTextSlotName, config, error);
}

void WindowsTextProcess::stop() {
  std::lock_guard<std::mutex> lock(slot->mutex);
  slot->reset();
}

bool WindowsTextHealth::isHealthy() {
  std::int32_t port = 0;
  {
    std::lock_guard<std::mutex> lock(slot->mutex);
    // A slot without a running child is unhealthy at once, without waiting for a probe to time
    // out.
    if (!slot->configured || !slot->running()) return false;
    // Copied under the lock, because the slot may be reset once it is released. The probe may take
    // up to 5 seconds by default, during which others can use the slot.
    port = slot->port;
  }
  // The probe runs without the slot's mutex.
  return probeLlamaHealth(port);
}

bool WindowsTextHealth::waitUntilReady(std::string& error) {
  std::lock_guard<std::mutex> lock(slot->mutex);
  return broker->waitForLlamaServer(*slot, kTextSlotName, error,
                                    broker->runLimits.readinessDeadlineNs);
}

void SocketTextProxy::forward(std::uint64_t /*generation*/) {
  // The `false` is resetOnFailure: a failed relay leaves the text server running, and stopping it
  // stays with WindowsTextProcess. The slot's mutex is not taken here.
  broker->proxyToLlamaServer(client, broker->textSlot, kTextSlotName, request, "/text", false,
                             kModelIdHeader);
}

void schedulerLogCallback::operator()(const std::string& line) const { broker->logDebug(line); }

}  // namespace corventide
