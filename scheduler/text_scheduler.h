// The text model scheduler: decides which registered text model the one text
// llama-server serves, and when that server is stopped, started or probed.
//
// Every ensure and every inference becomes a request in one first-in-first-out
// queue, served by one worker thread that loads and switches models through the
// TextProcess, TextHealth and TextClock interfaces and admits inferences only
// for the loaded model. Admitted inferences are carried out through a TextProxy
// on the thread that asked for them.
//
// Threads: ensureModel, resolveModel and runInference may be called from any
// number of threads at once. The constructor, stop and the destructor run on
// one thread, and the destructor only once no client operation still runs.
// The scheduler never holds its mutex while it calls an interface or the logger.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "scheduler/model_config.h"

namespace corventide {

// A monotonic clock in nanoseconds.
class TextClock {
 public:
  virtual ~TextClock() = default;
  virtual std::int64_t now() = 0;
};

// Starts and stops the text llama-server. Called only on the worker thread.
class TextProcess {
 public:
  virtual ~TextProcess() = default;
  // True once a process for `config` exists (it need not be ready yet). False:
  // nothing is left running and the reason may be left in `error`.
  virtual bool start(const ModelConfig& config, std::string& error) = 0;
  // Ends whatever runs and waits for it; harmless when nothing runs.
  virtual void stop() = 0;
};

// Checks the text llama-server. Called only on the worker thread.
class TextHealth {
 public:
  virtual ~TextHealth() = default;
  // A quick check that the loaded server still runs and answers.
  virtual bool isHealthy() = 0;
  // Blocks until the server just started is ready (true) or has failed
  // (false, the reason possibly left in `error`).
  virtual bool waitUntilReady(std::string& error) = 0;
};

// Carries out one admitted request on the calling thread and writes the
// client's answer itself. May throw; the inference is completed regardless.
class TextProxy {
 public:
  virtual ~TextProxy() = default;
  virtual void forward(std::uint64_t generation) = 0;
};

class TextScheduler {
 public:
  // Takes one line of text, without time stamp or line end. Called from the
  // worker and from inference callers, possibly at once; must hold a target.
  using Logger = std::function<void(const std::string& line)>;

  enum class Status : std::int32_t {
    Ok = 0,
    UnknownModel = 1,
    InvalidConfiguration = 2,
    ConflictingConfiguration = 3,
    LoadFailed = 4,
    Stopping = 5,
  };

  struct Result {
    Status status = Status::Ok;
    std::string detail;  // message, or the resolved model id
  };

  // Starts the worker thread last; throws std::system_error when it cannot.
  TextScheduler(TextProcess& process, TextHealth& health, TextClock& clock, Logger logger);
  ~TextScheduler();

  TextScheduler(const TextScheduler&) = delete;
  TextScheduler& operator=(const TextScheduler&) = delete;

  // Validates and registers `config`, then blocks until its model is loaded and
  // ready (or found healthy), its load failed, or the scheduler stops.
  Result ensureModel(const ModelConfig& config);

  // The requested id when present (even when empty), else the last ensured
  // model; Ok with the id when it is registered, else UnknownModel.
  Result resolveModel(const std::optional<std::string>& requested);

  // Queues one inference and blocks until it is admitted, failed or ended.
  // Once admitted, calls proxy.forward on this thread and completes the
  // inference afterwards, also when forward throws.
  Status runInference(const std::string& modelId, TextProxy& proxy);

  // Ends one admitted inference; runInference calls it exactly once for each.
  void completeInference(std::uint64_t generation);

  // Ends every queued request with Stopping and joins the worker. Safe to call
  // more than once.
  void stop();

 private:
  enum class State : std::int32_t { Idle = 0, Loading = 1, Ready = 2, Switching = 3 };
  enum class RequestKind : std::int32_t { Ensure = 0, Inference = 1 };

  struct Request {
    RequestKind kind = RequestKind::Ensure;
    std::string modelId;
    bool done = false;
    Status status = Status::Ok;
    std::string message;
    std::uint64_t generation = 0;
  };

  void workerLoop();
  void transitionTo(const std::string& modelId, const std::optional<std::string>& previous);
  void failQueuedRequests(const std::string& modelId, const std::string& error);
  void logPhase(const std::string& phase, const std::optional<std::string>& from,
                const std::string& to, std::int64_t milliseconds);

  // The calls out of the scheduler, each called with the mutex released. An
  // exception from an interface or the logger is caught here, so that it can
  // end neither the worker nor a caller's bookkeeping: a throwing start or
  // readiness wait is a failed load (its what() as the error text), a throwing
  // health check is a failed check, and a throwing stop, clock or logger is
  // ignored.
  void log(const std::string& line) noexcept;
  std::int64_t readClock() noexcept;  // the last good reading when now() throws
  bool startProcess(const ModelConfig& config, std::string& error) noexcept;
  void stopProcess() noexcept;
  bool checkHealth() noexcept;
  bool waitForReadiness(std::string& error) noexcept;

  TextProcess& process;
  TextHealth& health;
  TextClock& clock;
  Logger logger;
  std::mutex mutex;
  std::condition_variable condition;
  std::map<std::string, ModelConfig> configs;
  std::map<std::string, std::string> loadErrors;
  std::optional<std::string> lastEnsuredModel;
  State state = State::Idle;
  std::optional<std::string> loadedModel;
  std::uint64_t generation = 0;
  std::uint64_t inFlight = 0;
  std::deque<std::shared_ptr<Request>> queue;
  bool stopping = false;
  std::int64_t lastClockReading = 0;  // worker thread only; 0 before the first reading
  std::thread worker;
};

}  // namespace corventide
