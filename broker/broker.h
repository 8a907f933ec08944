// The record of one broker run and the operations that work on it: the two
// llama-server slots, the job that ties every child to the broker's life, the
// stop flag, the connection count, the activity time and the debug log.
//
// Threads: the record lives on runBroker's stack and outlives every thread
// that holds its address. Lock order across the program: a LlamaSlot's mutex,
// then startMutex, then logMutex, then the SessionLog's own mutex. The two
// slots' mutexes are never held together; the scheduler's mutex and
// activityMutex are never held together with another lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "broker/llama_slot.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "scheduler/model_config.h"

namespace corventide {

class TextScheduler;
namespace platform {
class Job;
}

// Fixed figures of the broker, in one place. Internal entry points take them
// as parameters with these defaults so tests can shorten them; the command
// line offers no way to change them.
namespace limits {
inline constexpr std::int64_t kReadinessDeadlineNs = 180'000'000'000;
inline constexpr int kProbePauseMs = 250;
inline constexpr int kStopWaitMs = 5000;
inline constexpr int kReaderWakeWaitMs = 2000;
inline constexpr std::int64_t kIdleLimitNs = 600'000'000'000;
inline constexpr int kAcceptWaitMs = 1000;
inline constexpr int kAcceptRetryPauseMs = 50;  // after a failed wait or accept
inline constexpr int kDrainPauseMs = 50;
inline constexpr int kFirstPrivatePort = 30000;
inline constexpr int kLastPrivatePort = 30099;
inline constexpr int kProbeTimeoutMs = 5000;
inline constexpr int kClientReadStallMs = 30000;
inline constexpr int kClientRequestLimitMs = 30000;  // head and body, from the connection's start
inline constexpr int kClientSendStallMs = 60000;  // also toward llama-server
// The longest request head, and the longest request body (declared or
// received), that a client may send.
inline constexpr std::uint64_t kClientRequestMaxBytes = 134'217'728;
// After a refusal sent before the request was read to its end: how long what
// the client still sends is read and dropped, so that the close does not
// reset the connection under the answer.
inline constexpr int kClientDrainMs = 2000;
// The most bytes of heads (interim ones included) before a llama-server
// answer's final head ends.
inline constexpr std::size_t kAnswerHeadLimitBytes = 64 * 1024;
}  // namespace limits

// The answer body for a forwarded request that no llama-server takes.
inline constexpr std::string_view kUnavailableBody = "{\"error\":\"llama-server is unavailable\"}";

// The limits one run uses; runBroker sets them before any thread starts.
struct RunLimits {
  std::int64_t idleLimitNs = limits::kIdleLimitNs;
  std::int64_t readinessDeadlineNs = limits::kReadinessDeadlineNs;
  int clientReadStallMs = limits::kClientReadStallMs;
  int clientRequestLimitMs = limits::kClientRequestLimitMs;
  int clientSendStallMs = limits::kClientSendStallMs;
  std::uint64_t clientRequestMaxBytes = limits::kClientRequestMaxBytes;
};

class Broker {
 public:
  Broker(std::int32_t port, bool debug);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Stamps, formats and appends one line to the "llm-broker" log; does
  // nothing (one atomic read) without -debug.
  void logDebug(const std::string& message);

  // Starts one llama-server child for `slot`. Caller holds slot.mutex and the
  // slot is empty. False: `error` holds the (logged) message, the slot is
  // empty and nothing runs.
  bool startLlamaServer(LlamaSlot& slot, const char* slotName, const ModelConfig& config,
                        std::string& error);

  // Polls the just-started child until it answers ready, exits, or the
  // deadline passes. Caller holds slot.mutex.
  bool waitForLlamaServer(LlamaSlot& slot, const char* slotName, std::string& error,
                          std::int64_t deadlineNs = limits::kReadinessDeadlineNs,
                          int probeTimeoutMs = limits::kProbeTimeoutMs);

  // Reuses a configured, running, answering server, or starts one from the
  // configuration in the body of `request` and waits for it
  // (runLimits.readinessDeadlineNs).
  // Caller holds slot.mutex.
  bool ensureSlot(LlamaSlot& slot, const char* slotName, const std::string& request);

  // Forwards one client request, without the lines of header
  // `removedHeader` (none when empty), to the slot's server and relays its
  // answer; writes the client's answer itself in every case. While it waits
  // for the server it watches the client too: a client that closes its
  // connection ends the request.
  void proxyToLlamaServer(platform::SocketHandle client, LlamaSlot& slot, const char* slotName,
                          std::string_view request, const std::string& routePrefix,
                          bool resetOnFailure, std::string_view removedHeader = {});

  // The status document of GET "/broker/status".
  std::string statusJson();

  // Serves one accepted connection: reads one request, answers it, closes the
  // socket and lowers activeConnections.
  void handleClient(platform::SocketHandle client);

  const std::int32_t port;
  LlamaSlot textSlot;
  LlamaSlot embeddingSlot;
  std::unique_ptr<platform::Job> job;
  std::atomic<bool> stopRequested{false};
  std::atomic<std::int32_t> activeConnections{0};
  std::mutex activityMutex;
  std::int64_t lastActivity;  // steady clock, nanoseconds
  std::mutex startMutex;
  std::set<std::int32_t> reservedPorts;  // ports of this broker's children; under startMutex
  std::mutex logMutex;
  std::atomic<bool> debug{false};
  TextScheduler* scheduler = nullptr;
  RunLimits runLimits;  // written before other threads start, then read-only
};

// One line of the "llm-broker" log: UTC time stamp, process id, " DEBUG ",
// the message unchanged and a line feed.
std::string formatDebugLine(const platform::UtcTime& time, std::uint32_t processId,
                            std::string_view message);

// How a configured argument is shown in the broker's log and status: as it
// stands, except the value that follows "--api-key", which is "********".
std::string_view shownArgument(const std::vector<std::string>& arguments, std::size_t index);

// One health probe of the server on 127.0.0.1:port: true when it answered
// ready (" 200 " within the first read of at least 12 bytes).
bool probeLlamaHealth(std::int32_t port, int timeoutMs = limits::kProbeTimeoutMs);

}  // namespace corventide
