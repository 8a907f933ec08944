#include "scheduler/text_scheduler.h"

#include <exception>
#include <utility>

namespace corventide {
namespace {

const char kEmptyFieldMessage[] = "text model configuration contains an empty required field";
const char kNoModelArgumentMessage[] = "text model configuration has no matching --model argument";
const char kConflictMessage[] = "modelId is already registered with a different configuration";
const char kStoppingMessage[] = "text scheduler is stopping";
const char kLoadFailedMessage[] = "llama-server could not be loaded";
const char kUnderflowLine[] = "text scheduler invariant violation: inFlight underflow.";

constexpr std::int64_t kTransitionThresholdMs = 1000;
constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;

// Milliseconds from one clock reading to a later one, truncated toward zero
// (negative when the clock ran backwards). The difference wraps around
// instead of overflowing, whatever the readings are.
std::int64_t millisecondsBetween(std::int64_t from, std::int64_t to) {
  const auto difference =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from));
  return difference / kNanosecondsPerMillisecond;
}

const std::string& modelOrNone(const std::optional<std::string>& model) {
  static const std::string none = "<none>";
  return model ? *model : none;
}

bool hasEmptyRequiredField(const ModelConfig& config) {
  return config.modelId.empty() || config.modelPath.empty() || config.backend.empty() ||
         config.executable.empty() || config.workingDirectory.empty() || config.arguments.empty();
}

// True when some "--model" is directly followed by the configuration's model
// path; any such pair counts, not only the first "--model".
bool namesModelPath(const ModelConfig& config) {
  for (std::size_t i = 1; i < config.arguments.size(); ++i) {
    if (config.arguments[i - 1] == "--model" && config.arguments[i] == config.modelPath) return true;
  }
  return false;
}

// The text of a caught exception, empty when it carries none.
std::string exceptionText(std::exception_ptr caught) noexcept {
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& error) {
    try {
      return error.what();
    } catch (...) {
    }
  } catch (...) {
  }
  return std::string();
}

// Completes one admitted inference when it leaves scope, also when the forward
// ends with an exception.
class InferenceCompletionGuard {
 public:
  InferenceCompletionGuard(TextScheduler& scheduler, std::uint64_t generation)
      : scheduler(scheduler), generation(generation) {}
  ~InferenceCompletionGuard() { scheduler.completeInference(generation); }

  InferenceCompletionGuard(const InferenceCompletionGuard&) = delete;
  InferenceCompletionGuard& operator=(const InferenceCompletionGuard&) = delete;

 private:
  TextScheduler& scheduler;
  std::uint64_t generation;
};

}  // namespace

TextScheduler::TextScheduler(TextProcess& process, TextHealth& health, TextClock& clock, Logger logger)
    : process(process), health(health), clock(clock), logger(std::move(logger)) {
  // Last: the worker sees a fully built scheduler. When the thread cannot be
  // created, std::thread throws std::system_error and every member built so
  // far is released.
  worker = std::thread(&TextScheduler::workerLoop, this);
}

TextScheduler::~TextScheduler() { stop(); }

TextScheduler::Result TextScheduler::ensureModel(const ModelConfig& config) {
  if (hasEmptyRequiredField(config)) return {Status::InvalidConfiguration, kEmptyFieldMessage};
  if (!namesModelPath(config)) return {Status::InvalidConfiguration, kNoModelArgumentMessage};

  std::unique_lock<std::mutex> lock(mutex);
  const auto registered = configs.find(config.modelId);
  if (registered != configs.end() && !sameConfiguration(registered->second, config)) {
    return {Status::ConflictingConfiguration, kConflictMessage};
  }
  // The first registration of an id stays: later loads use the stored copy.
  if (registered == configs.end()) configs.emplace(config.modelId, config);
  lastEnsuredModel = config.modelId;
  loadErrors.erase(config.modelId);

  auto request = std::make_shared<Request>();
  request->kind = RequestKind::Ensure;
  request->modelId = config.modelId;
  queue.push_back(request);
  condition.notify_all();

  for (;;) {
    if (request->done) return {request->status, request->message};
    // Only a call that queued after the stop gets here: the stop ends every
    // request that is queued when it runs.
    if (stopping) return {Status::Stopping, kStoppingMessage};
    condition.wait(lock);
  }
}

TextScheduler::Result TextScheduler::resolveModel(const std::optional<std::string>& requested) {
  std::lock_guard<std::mutex> hold(mutex);
  const std::optional<std::string>& candidate = requested ? requested : lastEnsuredModel;
  if (candidate && configs.count(*candidate) != 0) return {Status::Ok, *candidate};
  return {Status::UnknownModel, std::string()};
}

TextScheduler::Status TextScheduler::runInference(const std::string& modelId, TextProxy& proxy) {
  std::unique_lock<std::mutex> lock(mutex);
  if (stopping || configs.count(modelId) == 0) return Status::UnknownModel;
  // Only a new ensure of the id clears its load error.
  if (loadErrors.count(modelId) != 0) return Status::LoadFailed;

  auto request = std::make_shared<Request>();
  request->kind = RequestKind::Inference;
  request->modelId = modelId;
  queue.push_back(request);
  condition.notify_all();

  for (;;) {
    if (request->done) {
      if (request->status != Status::Ok) return request->status;
      const std::uint64_t admittedGeneration = request->generation;
      request.reset();
      lock.unlock();
      InferenceCompletionGuard completion(*this, admittedGeneration);
      proxy.forward(admittedGeneration);
      return Status::Ok;
    }
    if (stopping) return Status::Stopping;
    condition.wait(lock);
  }
}

void TextScheduler::completeInference(std::uint64_t completed) {
  bool underflow = false;
  bool otherGeneration = false;
  std::uint64_t current = 0;
  {
    std::lock_guard<std::mutex> hold(mutex);
    current = generation;
    otherGeneration = completed != current;
    if (inFlight > 0) {
      --inFlight;
    } else {
      underflow = true;
    }
    condition.notify_all();
  }
  // At most one line, and the underflow line wins. It is built and logged
  // outside the mutex, after the count is settled, so that nothing here can
  // undo the bookkeeping.
  if (underflow) {
    log(kUnderflowLine);
  } else if (otherGeneration) {
    try {
      log("text scheduler invariant violation: inference generation " + std::to_string(completed) +
          " completed during generation " + std::to_string(current) + ".");
    } catch (...) {
    }
  }
}

void TextScheduler::stop() {
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (!stopping) {
      stopping = true;
      for (const auto& request : queue) {
        request->done = true;
        request->status = Status::Stopping;
      }
      queue.clear();
    }
    condition.notify_all();
  }
  if (worker.joinable()) worker.join();
}

void TextScheduler::workerLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (stopping) return;
    if (queue.empty()) {
      condition.wait(lock);
      continue;
    }
    const std::string modelId = queue.front()->modelId;

    if (state == State::Ready && loadedModel == modelId) {
      if (queue.front()->kind == RequestKind::Inference) {
        // Admit the leading run of inferences for the loaded model, all in
        // this one hold of the mutex.
        while (!queue.empty() && queue.front()->kind == RequestKind::Inference &&
               queue.front()->modelId == modelId) {
          const std::shared_ptr<Request> admitted = std::move(queue.front());
          queue.pop_front();
          admitted->generation = generation;
          admitted->done = true;
          ++inFlight;
        }
        condition.notify_all();
        continue;
      }

      // An ensure of the loaded model: check that its server still answers.
      // Admitted inferences may go on forwarding meanwhile.
      state = State::Loading;
      lock.unlock();
      const bool healthy = checkHealth();
      lock.lock();
      if (stopping) return;
      if (healthy) {
        const std::shared_ptr<Request> completed = std::move(queue.front());
        queue.pop_front();
        completed->done = true;
        state = State::Ready;
        condition.notify_all();
        continue;
      }
      // Not healthy: reload it, as a switch from the model to itself.
    }

    const std::optional<std::string> previous = loadedModel;
    state = previous ? State::Switching : State::Loading;
    // Drain: no transition begins while an admitted inference is forwarding.
    for (;;) {
      if (stopping) return;
      if (inFlight == 0) break;
      condition.wait(lock);
    }
    lock.unlock();
    transitionTo(modelId, previous);
    lock.lock();
  }
}

void TextScheduler::transitionTo(const std::string& modelId, const std::optional<std::string>& previous) {
  ModelConfig config;
  {
    std::lock_guard<std::mutex> hold(mutex);
    config = configs.at(modelId);  // every queued request names a registered model
  }

  const std::int64_t t0 = readClock();
  if (previous) {
    const std::int64_t t1 = readClock();
    stopProcess();
    const std::int64_t t2 = readClock();
    logPhase("stop", previous, modelId, millisecondsBetween(t1, t2));
    std::lock_guard<std::mutex> hold(mutex);
    loadedModel.reset();
  }

  std::string error;
  const std::int64_t t3 = readClock();
  const bool started = startProcess(config, error);
  const std::int64_t t4 = readClock();
  logPhase("process creation", previous, modelId, millisecondsBetween(t3, t4));

  // After a failed start nothing runs: no readiness wait and no stop.
  bool ready = false;
  if (started) {
    ready = waitForReadiness(error);
    if (ready) {
      const std::int64_t t5 = readClock();
      logPhase("creation-to-health", previous, modelId, millisecondsBetween(t4, t5));
    } else {
      stopProcess();
    }
  }

  const std::int64_t t6 = readClock();
  const std::int64_t total = millisecondsBetween(t0, t6);
  logPhase(previous ? "switch total" : "cold start total", previous, modelId, total);
  if (total > kTransitionThresholdMs) {
    try {
      log("text model transition " + modelOrNone(previous) + " -> " + modelId +
          " exceeded the 1000 ms UX analysis threshold: " + std::to_string(total) + " ms.");
    } catch (...) {
    }
  }

  std::lock_guard<std::mutex> hold(mutex);
  if (ready) {
    loadedModel = modelId;
    state = State::Ready;
    ++generation;
    // The ensures waiting at the head for this model are served by this load;
    // inferences are admitted by the next pass.
    while (!queue.empty() && queue.front()->kind == RequestKind::Ensure &&
           queue.front()->modelId == modelId) {
      queue.front()->done = true;
      queue.pop_front();
    }
  } else {
    if (error.empty()) error = kLoadFailedMessage;
    loadErrors[modelId] = error;
    state = State::Idle;
    failQueuedRequests(modelId, error);
  }
  condition.notify_all();
}

void TextScheduler::failQueuedRequests(const std::string& modelId, const std::string& error) {
  std::deque<std::shared_ptr<Request>> kept;
  for (auto& request : queue) {
    if (request->modelId == modelId) {
      request->done = true;
      request->status = Status::LoadFailed;
      request->message = error;
    } else {
      kept.push_back(std::move(request));
    }
  }
  queue = std::move(kept);
  condition.notify_all();
}

void TextScheduler::logPhase(const std::string& phase, const std::optional<std::string>& from,
                             const std::string& to, std::int64_t milliseconds) {
  try {
    log("text model " + phase + " " + modelOrNone(from) + " -> " + to + ": " +
        std::to_string(milliseconds) + " ms.");
  } catch (...) {
  }
}

void TextScheduler::log(const std::string& line) noexcept {
  try {
    if (logger) logger(line);
  } catch (...) {
  }
}

std::int64_t TextScheduler::readClock() noexcept {
  try {
    lastClockReading = clock.now();
  } catch (...) {
  }
  return lastClockReading;
}

bool TextScheduler::startProcess(const ModelConfig& config, std::string& error) noexcept {
  try {
    return process.start(config, error);
  } catch (...) {
    error = exceptionText(std::current_exception());
    return false;
  }
}

void TextScheduler::stopProcess() noexcept {
  try {
    process.stop();
  } catch (...) {
  }
}

bool TextScheduler::checkHealth() noexcept {
  try {
    return health.isHealthy();
  } catch (...) {
    return false;
  }
}

bool TextScheduler::waitForReadiness(std::string& error) noexcept {
  try {
    return health.waitUntilReady(error);
  } catch (...) {
    error = exceptionText(std::current_exception());
    return false;
  }
}

}  // namespace corventide
