// The broker's implementations of the text scheduler's interfaces, bound to
// the broker's text slot:
//   SteadyTextClock      the monotonic clock the broker measures every interval with
//   WindowsTextProcess   starts and stops the text llama-server
//   WindowsTextHealth    probes the text llama-server and waits for its readiness
//   SocketTextProxy      forwards one admitted "/text/" request and relays its answer
//   schedulerLogCallback hands each scheduler line to Broker::logDebug
// The names are kept on every platform; the classes are thin and add no failure
// handling of their own: they take the text slot's mutex where the routine they
// call needs it and call one broker routine with the slot name "text".
//
// Lifetime: every pointer is borrowed. The Broker record and its slots outlive
// every adapter (all live in one run of runBroker); no adapter frees or closes
// what it points to. SocketTextProxy does not own the client socket.
//
// Threads: WindowsTextProcess and WindowsTextHealth are called on the scheduler
// worker only, one call at a time. SocketTextProxy::forward runs on the
// connection thread that asked for the inference. schedulerLogCallback and
// SteadyTextClock may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "broker/broker.h"
#include "platform/socket.h"
#include "scheduler/model_config.h"
#include "scheduler/text_scheduler.h"

namespace corventide {

class SteadyTextClock : public TextClock {
 public:
  // Nanoseconds of the platform's steady clock.
  std::int64_t now() override;
};

class WindowsTextProcess : public TextProcess {
 public:
  WindowsTextProcess(Broker* broker, LlamaSlot* slot) : broker(broker), slot(slot) {}

  // Starts the text llama-server under the slot's mutex; passes back the
  // start's result and error text unchanged.
  bool start(const ModelConfig& config, std::string& error) override;
  // Resets the slot (ends the child, joins its reader) under the slot's mutex.
  void stop() override;

  Broker* broker;
  LlamaSlot* slot;
};

class WindowsTextHealth : public TextHealth {
 public:
  WindowsTextHealth(Broker* broker, LlamaSlot* slot) : broker(broker), slot(slot) {}

  // False without a probe unless the slot is configured and its child runs;
  // otherwise the result of one health probe, made without the slot's mutex.
  bool isHealthy() override;
  // Holds the slot's mutex for the whole readiness wait, whose deadline is
  // broker->runLimits.readinessDeadlineNs.
  bool waitUntilReady(std::string& error) override;

  Broker* broker;
  LlamaSlot* slot;
};

class SocketTextProxy : public TextProxy {
 public:
  // `request` is the client's request without its model-id header lines.
  SocketTextProxy(Broker* broker, platform::SocketHandle client, std::string request)
      : broker(broker), client(client), request(std::move(request)) {}

  // Forwards `request` to the text slot's server with "/text" cut from its
  // target and relays the answer to `client`; never resets the text slot.
  // The generation is not used.
  void forward(std::uint64_t generation) override;

  Broker* broker;
  platform::SocketHandle client;
  std::string request;
};

// The bookkeeping of one relayed llama-server answer, as
// Broker::proxyToLlamaServer runs it over both slots. Interim heads (1xx
// other than 101, such as "100 Continue") go to the client unchanged as soon
// as each is complete. The final answer is held back until its head is
// complete, then "\r\nConnection: close" is inserted after the head's last
// line, and after every read the relay decides whether the answer is
// complete: its length reached head end + 4 + Content-Length, or a chunked
// body showed "\r\n0\r\n\r\n" at or after its first byte; the answer to a HEAD
// request ends with its head. Once the head has gone out it keeps only the
// head, a byte count and the last few body bytes, so a long streamed answer
// costs flat memory and time linear in its length.
//
// Threads: one relay belongs to one call; not shared.
class AnswerRelay {
 public:
  // `headRequest`: the request was HEAD, whose answer has no body whatever
  // its head says.
  explicit AnswerRelay(bool headRequest = false) : headRequest_(headRequest) {}

  // Takes the bytes of one read and returns what goes to the client now:
  // interim heads as they complete; nothing more while the final head is
  // incomplete, then the held bytes with the inserted line, then each read
  // as it is. The view stays valid until the next call.
  std::string_view take(std::string_view received);

  // True once the final head has been seen (and handed out by take).
  bool headSeen() const { return headEnd_ != std::string::npos; }
  // The verdict of the end tests after the last take.
  bool complete() const { return complete_; }
  // Bytes received, plus the 19 inserted once the final head was seen.
  std::uint64_t answerBytes() const { return answerBytes_; }
  // The bytes before the final answer's first "\r\n", or "no HTTP response"
  // when no line end of it has arrived.
  std::string statusLine() const;

 private:
  bool headRequest_;
  std::string held_;  // the final answer until its head is seen; then the head only
  std::string out_;   // what one take hands out when interim heads are among it
  std::size_t headEnd_ = std::string::npos;  // in the changed text
  std::uint64_t answerBytes_ = 0;
  std::uint64_t interimBytes_ = 0;  // bytes of the interim heads before the final answer
  std::uint64_t expectedSize_ = 0;  // of the final answer, from its first byte
  bool hasExpectedSize_ = false;
  bool chunked_ = false;
  bool complete_ = false;
  std::string bodyTail_;  // the last body bytes, fewer than the end marker
};

// The scheduler's logger: holds the Broker pointer and nothing else.
struct schedulerLogCallback {
  schedulerLogCallback(Broker* broker) : broker(broker) {}  // NOLINT: converts on purpose
  void operator()(const std::string& line) const;

  Broker* broker;
};

}  // namespace corventide
