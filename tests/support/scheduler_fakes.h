// Fakes of the text scheduler's interfaces, for the scheduler's own tests.
//
// One FakeServer stands for the clock, the text process and its health check
// at once. It records every call, with the logger's lines, in one ordered list
// of events; it checks the rules that the scheduler promises its interfaces
// (worker calls one at a time, no start, stop or readiness wait while a
// forward runs, no start while a server runs, every forward against the ready
// server of its model under the generation of the latest load) and keeps each
// breach as a violation; and it can block, fail or throw on command.
//
// Threads: every member may be called from any thread. Scripted steps, the
// probe and the throwing logger may be set at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/text_scheduler.h"

namespace corventide::testing {

constexpr std::int64_t kMs = 1000000;  // one millisecond in clock units

// How long a test waits for something that must happen before it calls it a
// hang. Only a guard: nothing is timed against it.
constexpr std::chrono::seconds kHangGuard{30};

// A latch: wait() blocks until open() has been called, for good.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      opened = true;
    }
    condition.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return opened; });
  }

 private:
  std::mutex mutex;
  std::condition_variable condition;
  bool opened = false;
};

enum class Outcome { Succeed, Fail, ThrowStd, ThrowOther };

// What one call of a fake does: blocks on the gate when there is one, then
// succeeds, fails leaving `text` as the error text, or throws (a
// std::runtime_error with `text`, or an int).
struct Step {
  Step() = default;
  Step(Outcome outcome, std::string text = {}, std::shared_ptr<Gate> gate = {})
      : outcome(outcome), text(std::move(text)), gate(std::move(gate)) {}

  Outcome outcome = Outcome::Succeed;
  std::string text;
  std::shared_ptr<Gate> gate;
};

enum class Call { Start, Stop, IsHealthy, Wait };

class FakeServer : public TextClock, public TextProcess, public TextHealth {
 public:
  // --- commands ---

  // The next calls of `call` take these steps, in order; later ones succeed
  // (or take what the policy gives).
  void script(Call call, Step step) {
    std::lock_guard<std::mutex> hold(mutex);
    steps[call].push_back(std::move(step));
  }
  // The step of a call whose script is empty; the model is the one of the
  // server (for Start: the one to start).
  void setPolicy(std::function<Step(Call, const std::string& model)> policy) {
    std::lock_guard<std::mutex> hold(mutex);
    this->policy = std::move(policy);
  }
  // Clock readings in nanoseconds, taken in order; an empty optional makes
  // that reading throw. Once they are used up the last value repeats.
  void readings(std::initializer_list<std::optional<std::int64_t>> values) {
    std::lock_guard<std::mutex> hold(mutex);
    for (const auto& value : values) clockReadings.push_back(value);
  }
  // Runs at the start of every interface and logger call, on the calling
  // thread, with no lock of the fake held.
  void setProbe(std::function<void()> probe) {
    std::lock_guard<std::mutex> hold(mutex);
    this->probe = std::move(probe);
  }
  void setLoggerThrows(bool throws) { loggerThrows = throws; }

  // A closed gate that openAllGates opens too.
  std::shared_ptr<Gate> gate() {
    auto created = std::make_shared<Gate>();
    std::lock_guard<std::mutex> hold(mutex);
    gates.push_back(created);
    return created;
  }
  void openAllGates() {
    std::vector<std::shared_ptr<Gate>> all;
    {
      std::lock_guard<std::mutex> hold(mutex);
      all = gates;
    }
    for (const auto& each : all) each->open();
  }

  // Records each line as "line: " and the text, then throws when told to.
  TextScheduler::Logger logger() {
    return [this](const std::string& line) {
      runProbe();
      record("line: " + line);
      if (loggerThrows) throw std::runtime_error("logger failed");
    };
  }

  // --- observations ---

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> hold(mutex);
    return recorded;
  }
  // The interface calls only: no clock readings, no lines.
  std::vector<std::string> calls() const {
    std::vector<std::string> kept;
    for (const auto& event : events()) {
      if (event != "now" && event.rfind("line: ", 0) != 0) kept.push_back(event);
    }
    return kept;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> kept;
    for (const auto& event : events()) {
      if (event.rfind("line: ", 0) == 0) kept.push_back(event.substr(6));
    }
    return kept;
  }
  std::size_t count(const std::string& event) const {
    std::lock_guard<std::mutex> hold(mutex);
    return countLocked(event);
  }
  // Waits until `event` has been recorded `occurrences` times; false when that
  // did not happen within the hang guard.
  bool waitFor(const std::string& event, std::size_t occurrences = 1) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kHangGuard, [&] { return countLocked(event) >= occurrences; });
  }
  std::vector<std::string> violations() const {
    std::lock_guard<std::mutex> hold(mutex);
    return breaches;
  }
  std::vector<ModelConfig> startedConfigs() const {
    std::lock_guard<std::mutex> hold(mutex);
    return started;
  }

  // --- TextClock, TextProcess, TextHealth ---

  std::int64_t now() override {
    WorkerCall call(*this, "now", false);
    std::lock_guard<std::mutex> hold(mutex);
    if (!clockReadings.empty()) {
      const std::optional<std::int64_t> reading = clockReadings.front();
      clockReadings.pop_front();
      if (!reading) throw std::runtime_error("clock failed");
      lastReading = *reading;
    }
    return lastReading;
  }

  bool start(const ModelConfig& config, std::string& error) override {
    WorkerCall call(*this, "start " + config.modelId, true);
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (server.running) breach("start while a server runs");
      if (!error.empty()) breach("start given a non-empty error text");
      started.push_back(config);
    }
    const Step step = nextStep(Call::Start, config.modelId);
    if (step.outcome != Outcome::Succeed) return failOrThrow(step, error);
    std::lock_guard<std::mutex> hold(mutex);
    server.running = true;
    server.ready = false;
    server.model = config.modelId;
    return true;
  }

  void stop() override {
    WorkerCall call(*this, "stop", true);
    const Step step = nextStep(Call::Stop, currentModel());
    {
      std::lock_guard<std::mutex> hold(mutex);
      server.running = false;
      server.ready = false;
      server.model.clear();
    }
    if (step.outcome == Outcome::ThrowStd) throw std::runtime_error(step.text);
    if (step.outcome == Outcome::ThrowOther) throw 7;
  }

  bool isHealthy() override {
    WorkerCall call(*this, "isHealthy", false);
    const Step step = nextStep(Call::IsHealthy, currentModel());
    std::string unused;
    if (step.outcome != Outcome::Succeed) return failOrThrow(step, unused);
    return true;
  }

  bool waitUntilReady(std::string& error) override {
    WorkerCall call(*this, "wait", true);
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (!server.running) breach("readiness wait without a started server");
    }
    const Step step = nextStep(Call::Wait, currentModel());
    if (step.outcome != Outcome::Succeed) return failOrThrow(step, error);
    std::lock_guard<std::mutex> hold(mutex);
    server.ready = true;
    ++server.loads;
    return true;
  }

  // --- used by FakeProxy ---

  void forwardBegins(const std::string& modelId, const std::string& label, std::uint64_t generation) {
    runProbe();
    std::lock_guard<std::mutex> hold(mutex);
    ++forwards;
    if (!server.ready || server.model != modelId) breach("forward of " + label + " to another or no server");
    if (generation != server.loads) {
      breach("forward of " + label + " under generation " + std::to_string(generation) + " after " +
             std::to_string(server.loads) + " loads");
    }
    recordLocked("forward " + label + " " + std::to_string(generation));
  }
  void forwardEnds(const std::string& label) {
    std::lock_guard<std::mutex> hold(mutex);
    --forwards;
    recordLocked("forward-end " + label);
  }

  Step nextStep(Call call, const std::string& model) {
    std::function<Step(Call, const std::string&)> fallback;
    Step step;
    {
      std::lock_guard<std::mutex> hold(mutex);
      auto& queued = steps[call];
      if (!queued.empty()) {
        step = std::move(queued.front());
        queued.pop_front();
      } else {
        fallback = policy;
      }
    }
    if (fallback) step = fallback(call, model);
    if (step.gate) step.gate->wait();
    return step;
  }

 private:
  struct Server {
    bool running = false;
    bool ready = false;
    std::string model;
    std::uint64_t loads = 0;  // successful readiness waits
  };

  // Marks one call that only the worker makes: records it, checks that no
  // other such call runs and, for start, stop and the readiness wait, that no
  // forward runs.
  class WorkerCall {
   public:
    WorkerCall(FakeServer& fake, const std::string& event, bool exclusive) : fake(fake) {
      fake.runProbe();
      std::lock_guard<std::mutex> hold(fake.mutex);
      if (++fake.workerCalls > 1) fake.breach("two worker calls at once: " + event);
      if (exclusive && fake.forwards > 0) fake.breach(event + " while a forward runs");
      fake.recordLocked(event);
    }
    ~WorkerCall() {
      std::lock_guard<std::mutex> hold(fake.mutex);
      --fake.workerCalls;
    }
    WorkerCall(const WorkerCall&) = delete;
    WorkerCall& operator=(const WorkerCall&) = delete;

   private:
    FakeServer& fake;
  };

  static bool failOrThrow(const Step& step, std::string& error) {
    if (step.outcome == Outcome::ThrowStd) throw std::runtime_error(step.text);
    if (step.outcome == Outcome::ThrowOther) throw 7;
    error = step.text;
    return false;
  }

  std::string currentModel() const {
    std::lock_guard<std::mutex> hold(mutex);
    return server.model;
  }
  void runProbe() {
    std::function<void()> copy;
    {
      std::lock_guard<std::mutex> hold(mutex);
      copy = probe;
    }
    if (copy) copy();
  }
  void record(const std::string& event) {
    std::lock_guard<std::mutex> hold(mutex);
    recordLocked(event);
  }
  void recordLocked(const std::string& event) {
    recorded.push_back(event);
    changed.notify_all();
  }
  std::size_t countLocked(const std::string& event) const {
    std::size_t found = 0;
    for (const auto& each : recorded) found += each == event ? 1 : 0;
    return found;
  }
  void breach(const std::string& what) { breaches.push_back(what); }

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> recorded;
  std::vector<std::string> breaches;
  std::vector<ModelConfig> started;
  std::map<Call, std::deque<Step>> steps;
  std::function<Step(Call, const std::string&)> policy;
  std::deque<std::optional<std::int64_t>> clockReadings;
  std::int64_t lastReading = 0;
  std::function<void()> probe;
  std::vector<std::shared_ptr<Gate>> gates;
  std::atomic<bool> loggerThrows{false};
  Server server;
  int workerCalls = 0;
  int forwards = 0;
};

// One request's proxy: reports the forward to the FakeServer, then takes its
// step (blocks on its gate, throws when told to).
class FakeProxy : public TextProxy {
 public:
  FakeProxy(FakeServer& server, std::string modelId, Step step = {}, std::string label = {})
      : server(server), modelId(std::move(modelId)), label(label.empty() ? this->modelId : std::move(label)),
        step(std::move(step)) {}

  void forward(std::uint64_t generation) override {
    ++forwardCalls;
    server.forwardBegins(modelId, label, generation);
    struct Ending {
      FakeServer& server;
      const std::string& label;
      ~Ending() { server.forwardEnds(label); }
    } ending{server, label};
    if (step.gate) step.gate->wait();
    if (step.outcome == Outcome::ThrowStd) throw std::runtime_error(step.text);
    if (step.outcome == Outcome::ThrowOther) throw 7;
  }

  int calls() const { return forwardCalls; }

 private:
  FakeServer& server;
  std::string modelId;
  std::string label;
  Step step;
  std::atomic<int> forwardCalls{0};
};

// A configuration that the scheduler accepts, for model `id`.
inline ModelConfig modelConfig(const std::string& id,
                               std::vector<std::string> extra = {"--ctx-size", "4096"}) {
  ModelConfig config;
  config.modelId = id;
  config.modelPath = "/models/" + id + ".gguf";
  config.backend = "vulkan";
  config.executable = "/opt/llama/llama-server";
  config.workingDirectory = "/opt/llama";
  config.arguments = {"--model", config.modelPath};
  for (auto& argument : extra) config.arguments.push_back(std::move(argument));
  return config;
}

}  // namespace corventide::testing
