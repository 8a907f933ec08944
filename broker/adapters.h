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

// The scheduler's logger: holds the Broker pointer and nothing else.
struct schedulerLogCallback {
  schedulerLogCallback(Broker* broker) : broker(broker) {}  // NOLINT: converts on purpose
  void operator()(const std::string& line) const;

  Broker* broker;
};

}  // namespace corventide
