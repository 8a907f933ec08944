/*
 * Drives a TextScheduler against a scripted FakeServer and checks the statuses it returns, the
 * exact order of the calls it makes and the lines it logs. The fixture hands that one fake to the
 * scheduler as three of its interfaces and as its logger, so server calls, clock readings,
 * forwards and log lines land in a single event list that can be compared as a whole. Scripted
 * steps and gates hold the scheduler inside a chosen call while the test queues more requests from
 * other threads. TearDown depends on order: gates open first, then the scheduler stops, then the
 * calling threads are joined.
 */
#include "scheduler/text_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scheduler_fakes.h"

namespace corventide {
namespace {

using namespace testing;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Status = TextScheduler::Status;

// Expected detail of a failed load that carries no text of its own: a failure with an empty
// message, an exception with an empty what(), or a thrown value that is not a std::exception.
const char kDefaultLoadError[] = "llama-server could not be loaded";
const char kEmptyField[] = "text model configuration contains an empty required field";
const char kNoModelArgument[] = "text model configuration has no matching --model argument";
const char kConflict[] = "modelId is already registered with a different configuration";
// This one is a log line, not a result detail. It appears when an inference is completed while
// none is in flight.
const char kUnderflow[] = "text scheduler invariant violation: inFlight underflow.";

// Drops the first `from` entries, so a test can compare only what happened after its setup. The
// min keeps the start iterator inside the vector: with 3 entries and from 5 the result is empty.
std::vector<std::string> tail(const std::vector<std::string>& all, std::size_t from) {
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

// Returns the position of the given occurrence, counted from 1, or all.size() when there are
// fewer. An absent event therefore compares as later than everything recorded.
std::size_t indexOf(const std::vector<std::string>& all, const std::string& event, std::size_t occurrence = 1) {
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The && lowers the counter on matching entries only. With occurrence 3, two matches bring it
    // to 1 and the third returns its index.
    if (all[i] == event && --occurrence == 0) return i;
  }
  return all.size();
}

// Fixture that owns the fake, the scheduler and every thread started through its helpers. Tests
// queue work with the Async helpers, hold it with gates, and read the outcome through await.
class TextSchedulerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Must come first: a call held on a gate would keep the worker or a forwarding thread blocked,
    // and the waits below would not end.
    server.openAllGates();
    for (const auto& stopped : stops) stopped.wait();  // stop runs on one thread at a time
    // Stopping before the waiters run ends requests that are still queued with Stopping. Waiting
    // first could hang on a request that nothing will serve any more.
    scheduler->stop();
    for (const auto& waiter : waiters) waiter();
    waiters.clear();
    // The threads use the scheduler through `this`, so it may be destroyed only after all of them
    // have returned.
    scheduler.reset();
    // Read last, when neither the scheduler nor a calling thread is left to add a violation.
    EXPECT_THAT(server.violations(), IsEmpty());
  }

  // Each call runs on a thread of its own; TearDown waits for all of them.
  // `entered`, when given, opens just before the call is made: the test then
  // knows that the call is about to queue, though not that it has.
  std::shared_future<TextScheduler::Result> ensureAsync(const ModelConfig& config,
                                                        std::shared_ptr<Gate> entered = nullptr) {
    // launch::async forces a real thread; the default policy could defer the call until get() and
    // nothing would be queued meanwhile. The config is captured by copy because callers often pass
    // a temporary.
    auto future = std::async(std::launch::async, [this, config, entered] {
                    if (entered) entered->open();
                    return scheduler->ensureModel(config);
                  }).share();
    waiters.push_back([future] { future.wait(); });
    return future;
  }
  // A non-empty label replaces the model id in the recorded events, which tells inferences of one
  // model apart: label A1 under generation 1 shows as "forward A1 1", no label as "forward A 1".
  std::shared_future<Status> inferAsync(const std::string& modelId, Step step = {}, const std::string& label = {},
                                       std::shared_ptr<Gate> entered = nullptr) {
    auto proxy = std::make_shared<FakeProxy>(server, modelId, std::move(step), label);
    // Keeps the proxy reachable after the call, in the order of the inferAsync calls, so that a
    // test can check proxies[0]->calls().
    proxies.push_back(proxy);
    auto future = std::async(std::launch::async, [this, modelId, proxy, entered] {
                    if (entered) entered->open();
                    return scheduler->runInference(modelId, *proxy);
                  }).share();
    // Uses wait, not get: a forward may throw on purpose, and get would throw that exception again
    // in the middle of TearDown.
    waiters.push_back([future] { future.wait(); });
    return future;
  }
  // The future goes into `stops`, which lets TearDown wait for this stop before it makes its own.
  std::shared_future<void> stopAsync() {
    auto future = std::async(std::launch::async, [this] { scheduler->stop(); }).share();
    stops.push_back(future);
    return future;
  }

  // The result of a call; a call that hangs fails the test and is ended by
  // opening every gate and stopping the scheduler.
  template <class T>
  T await(const std::shared_future<T>& future) {
    if (future.wait_for(kHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "a call did not return";
      server.openAllGates();
      scheduler->stop();
    }
    // Throws again whatever the call threw, which the test of throwing forwards relies on. After a
    // hang it blocks until the opened gates and the stop have ended the call.
    return future.get();
  }
  // Only reports the hang and leaves the clean-up to TearDown. It does not call stop itself, since
  // the future it watches is usually a stop still running.
  bool returnedWithinGuard(const std::shared_future<void>& future) {
    return future.wait_for(kHangGuard) == std::future_status::ready;
  }

  // These two look synchronous but still run the call on another thread, so a call that hangs
  // becomes a test failure instead of blocking the whole run.
  TextScheduler::Result ensure(const ModelConfig& config) { return await(ensureAsync(config)); }
  Status infer(const std::string& modelId) { return await(inferAsync(modelId)); }

  // For a model that is already loaded and healthy this adds just an isHealthy call. The ASSERT
  // leaves this helper only: the test that called it goes on with the failure recorded.
  void load(const std::string& modelId) {
    const TextScheduler::Result result = ensure(modelConfig(modelId));
    ASSERT_EQ(result.status, Status::Ok) << result.detail;
  }

  // Waits until an ensure of `modelId` has been queued: ensureModel makes its
  // id the last ensured model in the same hold of the mutex in which it
  // queues its request.
  void awaitLastEnsured(const std::string& modelId) {
    // The id must differ from the model ensured before it. Otherwise the first look already
    // matches and the loop returns before the new request is queued.
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (scheduler->resolveModel(std::nullopt).detail != modelId) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "ensure of " << modelId << " was not queued";
      std::this_thread::yield();
    }
  }

  // Blocks the next `call` on a gate (it then takes `outcome`), ensures
  // `modelId` and waits until `event` shows the worker inside the call. Then
  // stops on another thread: the ensure must end with Stopping before the call
  // returns, and the stop must return once the gate opens.
  void stopWhileAnEnsureWaitsIn(Call call, Outcome outcome, const std::string& modelId, const std::string& event,
                                std::size_t occurrence) {
    auto blocked = server.gate();
    // Scripted before the ensure is made, so that the worker cannot pass through the call before
    // the gate is in place.
    server.script(call, {outcome, "", blocked});
    auto waiting = ensureAsync(modelConfig(modelId));
    // Stopping before the worker is inside the call could end it without the call being made at
    // all, which is a different case.
    ASSERT_TRUE(server.waitFor(event, occurrence));
    auto stopped = stopAsync();
    // Awaited while the gate is still shut. Opening it first would let the ensure end through the
    // call's own result and show nothing about the stop.
    const TextScheduler::Result result = await(waiting);
    EXPECT_EQ(result.status, Status::Stopping);
    EXPECT_EQ(result.detail, "");
    blocked->open();
    EXPECT_TRUE(returnedWithinGuard(stopped));
  }

  // A loaded, an inference A1 held in its forward, and an ensure of B queued
  // behind it: the worker waits for A1 before it may switch.
  struct Draining {
    std::shared_ptr<Gate> holdA1;
    std::shared_future<Status> a1;
    std::shared_future<TextScheduler::Result> b;
  };
  // Fills an out-parameter because a function that uses ASSERT must return void. Callers wrap it
  // in ASSERT_NO_FATAL_FAILURE so that they do not go on with empty futures.
  void drainBehindA1(Draining& draining) {
    load("A");
    draining.holdA1 = server.gate();
    draining.a1 = inferAsync("A", {Outcome::Succeed, "", draining.holdA1}, "A1");
    // A1 has to be inside its forward before B is queued; only then is there something in flight
    // for the worker to wait for.
    ASSERT_TRUE(server.waitFor("forward A1 1"));
    draining.b = ensureAsync(modelConfig("B"));
    awaitLastEnsured("B");
  }

  FakeServer server;
  // Declared after `server` because members are initialised in order and the scheduler is built
  // from the fake.
  std::unique_ptr<TextScheduler> scheduler =
      std::make_unique<TextScheduler>(server, server, server, server.logger());
  std::vector<std::shared_ptr<FakeProxy>> proxies;
  // Stored as plain functions because the futures of ensure and inference calls have different
  // types.
  std::vector<std::function<void()>> waiters;
  std::vector<std::shared_future<void>> stops;
};

// --- Validation, conflicts and model resolution ---

struct InvalidCase {
  // Names the case in failure output through SCOPED_TRACE.
  const char* name;
  std::function<void(ModelConfig&)> change;
  const char* message;
};

// Z is loaded first so that a change would show: a rejected ensure of A must neither become the
// last ensured model nor register A.
TEST_F(TextSchedulerTest, RejectsInvalidConfigurationsAndChangesNothing) {
  load("Z");
  // The last group fixes the argument rule: some entry must be exactly "--model" and the entry
  // right after it must equal modelPath. {"--model", path} fits, while {path, "--model"},
  // "--Model" and "-m" do not.
  const std::vector<InvalidCase> cases = {
      {"empty model id", [](ModelConfig& c) { c.modelId.clear(); }, kEmptyField},
      {"empty model path", [](ModelConfig& c) { c.modelPath.clear(); }, kEmptyField},
      {"empty backend", [](ModelConfig& c) { c.backend.clear(); }, kEmptyField},
      {"empty executable", [](ModelConfig& c) { c.executable.clear(); }, kEmptyField},
      {"empty working directory", [](ModelConfig& c) { c.workingDirectory.clear(); }, kEmptyField},
      {"no arguments", [](ModelConfig& c) { c.arguments.clear(); }, kEmptyField},
      {"a lone --model", [](ModelConfig& c) { c.arguments = {"--model"}; }, kNoModelArgument},
      {"the path alone", [](ModelConfig& c) { c.arguments = {c.modelPath}; }, kNoModelArgument},
      {"--model names another file",
       [](ModelConfig& c) { c.arguments = {"--model", "/models/other.gguf", "-c", "4096"}; },
       kNoModelArgument},
      {"path before --model", [](ModelConfig& c) { c.arguments = {c.modelPath, "--model"}; }, kNoModelArgument},
      {"--Model in other letter case",
       [](ModelConfig& c) { c.arguments = {"--Model", c.modelPath}; },
       kNoModelArgument},
      {"path behind another option", [](ModelConfig& c) { c.arguments = {"-m", c.modelPath}; }, kNoModelArgument},
  };
  for (const InvalidCase& each : cases) {
    SCOPED_TRACE(each.name);
    // A fresh valid configuration for each case, so that the one change made to it is the only
    // reason for the rejection.
    ModelConfig config = modelConfig("A");
    each.change(config);
    const TextScheduler::Result result = ensure(config);
    EXPECT_EQ(result.status, Status::InvalidConfiguration);
    EXPECT_EQ(result.detail, each.message);
    EXPECT_EQ(scheduler->resolveModel(std::nullopt).detail, "Z");
    EXPECT_EQ(scheduler->resolveModel(std::string("A")).status, Status::UnknownModel);
  }
  // Nothing was queued: the next ensure is served at once, and the only calls
  // are those of the two loads.
  load("Y");
  EXPECT_THAT(server.calls(), ElementsAre("start Z", "wait", "stop", "start Y", "wait"));
}

TEST_F(TextSchedulerTest, AcceptsAnyModelPairThatNamesThePath) {
  ModelConfig config = modelConfig("A");
  // The first --model pair names a different file and the second names modelPath. The
  // configuration passes because any matching pair is enough, not just the first.
  config.arguments = {"--model", "/models/draft.gguf", "-c", "4096", "--model", config.modelPath};
  const TextScheduler::Result result = ensure(config);
  EXPECT_EQ(result.status, Status::Ok);
  EXPECT_EQ(result.detail, "");
  ASSERT_EQ(server.startedConfigs().size(), 1u);
  // The server is started with the argument list exactly as given, both --model pairs included.
  EXPECT_EQ(server.startedConfigs()[0].arguments, config.arguments);
}

TEST_F(TextSchedulerTest, ConflictingEnsureIsRefusedAndChangesNothing) {
  load("A");
  load("B");
  // Backend, argument order, an argument value and an extra flag all count as part of a model's
  // identity.
  const std::vector<std::function<void(ModelConfig&)>> changes = {
      [](ModelConfig& c) { c.backend = "Vulkan"; },
      [](ModelConfig& c) { c.arguments = {"--model", c.modelPath, "4096", "--ctx-size"}; },
      [](ModelConfig& c) { c.arguments.back() = "8192"; },
      [](ModelConfig& c) { c.arguments.push_back("--flash-attn"); },
  };
  const std::vector<std::string> callsBefore = server.calls();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    ModelConfig config = modelConfig("A");
    changes[i](config);
    const TextScheduler::Result result = ensure(config);
    EXPECT_EQ(result.status, Status::ConflictingConfiguration);
    EXPECT_EQ(result.detail, kConflict);
    // B was ensured last, so a refused ensure of A that still counted as an ensure would show here
    // as "A".
    EXPECT_EQ(scheduler->resolveModel(std::nullopt).detail, "B");
  }
  // Nothing was queued: an ensure of the loaded model finds it alone.
  load("B");
  std::vector<std::string> expected = callsBefore;
  // Had a refused ensure of A been queued, a stop and a start of A would stand before this one
  // health check.
  expected.push_back("isHealthy");
  EXPECT_EQ(server.calls(), expected);
}

TEST_F(TextSchedulerTest, ConflictingEnsureLeavesTheLoadErrorInPlace) {
  server.script(Call::Start, {Outcome::Fail, "no such file"});
  EXPECT_EQ(ensure(modelConfig("A")).status, Status::LoadFailed);
  ModelConfig conflicting = modelConfig("A");
  conflicting.backend = "cpu";
  EXPECT_EQ(ensure(conflicting).status, Status::ConflictingConfiguration);
  // A fresh ensure would clear the load error and an inference could then start A again. The
  // refused one must not, so the call list below still holds a single start.
  EXPECT_EQ(infer("A"), Status::LoadFailed);
  EXPECT_THAT(server.calls(), ElementsAre("start A"));
}

TEST_F(TextSchedulerTest, TheFirstRegistrationStaysAndIsTheOneLoaded) {
  const ModelConfig first = modelConfig("A", {"-c", "4096"});
  ASSERT_EQ(ensure(first).status, Status::Ok);
  // Differences that do not make a conflict: the model path together with its argument, the
  // executable, the working directory, and --no-ui at any position. Without its two --no-ui
  // entries the last list reads --model, path, -c, 4096, the same order as the first registration
  // asks for.
  const std::vector<std::function<void(ModelConfig&)>> sameChanges = {
      [](ModelConfig& c) {
        c.modelPath = "/elsewhere/A-q8.gguf";
        // The argument has to follow the path, or the configuration would be rejected as invalid
        // before it is compared with the registered one.
        c.arguments[1] = c.modelPath;
      },
      [](ModelConfig& c) { c.executable = "/usr/local/bin/llama-server"; },
      [](ModelConfig& c) { c.workingDirectory = "/srv"; },
      [](ModelConfig& c) { c.arguments = {"--no-ui", "--model", c.modelPath, "-c", "--no-ui", "4096"}; },
  };
  for (std::size_t i = 0; i < sameChanges.size(); ++i) {
    SCOPED_TRACE(i);
    ModelConfig offered = first;
    sameChanges[i](offered);
    const TextScheduler::Result result = ensure(offered);
    EXPECT_EQ(result.status, Status::Ok);
    EXPECT_EQ(result.detail, "");
  }
  // A failed check reloads the model, with the stored configuration.
  server.script(Call::IsHealthy, {Outcome::Fail});
  ModelConfig offered = first;
  offered.executable = "/somewhere/else";
  ASSERT_EQ(ensure(offered).status, Status::Ok);
  const std::vector<ModelConfig> started = server.startedConfigs();
  // One start from the first ensure and one from the reload. A third would mean that an accepted
  // variant in the loop had caused a load.
  ASSERT_EQ(started.size(), 2u);
  for (const ModelConfig& config : started) {
    EXPECT_EQ(config.modelPath, first.modelPath);
    EXPECT_EQ(config.executable, first.executable);
    EXPECT_EQ(config.workingDirectory, first.workingDirectory);
    EXPECT_EQ(config.arguments, first.arguments);
  }
}

TEST_F(TextSchedulerTest, ResolvesRequestedOrLastEnsuredModel) {
  EXPECT_EQ(scheduler->resolveModel(std::nullopt).status, Status::UnknownModel);
  EXPECT_EQ(scheduler->resolveModel(std::string("A")).status, Status::UnknownModel);
  load("A");
  // B's load fails, yet B stays registered and becomes the last ensured model; the cases below
  // depend on both.
  server.script(Call::Start, {Outcome::Fail, "broken"});
  EXPECT_EQ(ensure(modelConfig("B")).status, Status::LoadFailed);

  struct ResolveCase {
    std::optional<std::string> requested;
    Status status;
    std::string detail;
  };
  const std::vector<ResolveCase> cases = {
      {std::nullopt, Status::Ok, "B"},  // the last ensure, failed as it is
      {std::string("A"), Status::Ok, "A"},
      {std::string("B"), Status::Ok, "B"},
      {std::string(""), Status::UnknownModel, ""},  // present and empty: no fallback
      {std::string("a"), Status::UnknownModel, ""},
      {std::string("C"), Status::UnknownModel, ""},
  };
  for (const ResolveCase& each : cases) {
    SCOPED_TRACE(each.requested.value_or("(absent)"));
    const TextScheduler::Result result = scheduler->resolveModel(each.requested);
    EXPECT_EQ(result.status, each.status);
    EXPECT_EQ(result.detail, each.detail);
  }
  // The failed model still resolves, but its inferences fail at once.
  EXPECT_EQ(infer("B"), Status::LoadFailed);
  // "start B" appears once: the inference for B was answered from the stored load error without a
  // new attempt.
  EXPECT_THAT(server.calls(), ElementsAre("start A", "wait", "stop", "start B"));
}

TEST_F(TextSchedulerTest, InferenceForAnUnregisteredModelIsRefusedUntouched) {
  FakeProxy proxy(server, "A");
  // Called on the test's own thread, because an unknown model is refused at once and nothing
  // waits.
  EXPECT_EQ(scheduler->runInference("A", proxy), Status::UnknownModel);
  EXPECT_EQ(proxy.calls(), 0);
  load("B");
  // Repeated with another model loaded: the refusal depends on the registration of A, not on
  // whether a server is running.
  EXPECT_EQ(scheduler->runInference("A", proxy), Status::UnknownModel);
  EXPECT_EQ(proxy.calls(), 0);
  EXPECT_THAT(server.calls(), ElementsAre("start B", "wait"));
}

// --- Loads, switches and their lines ---

TEST_F(TextSchedulerTest, ColdStartLogsItsPhasesAndAdmitsUnderGenerationOne) {
  // t0, t3, t4, t5, t6
  server.readings({100 * kMs, 101 * kMs, 121 * kMs, 151 * kMs, 156 * kMs});
  const TextScheduler::Result result = ensure(modelConfig("A"));
  EXPECT_EQ(result.status, Status::Ok);
  EXPECT_EQ(result.detail, "");
  EXPECT_EQ(infer("A"), Status::Ok);
  // Creation is t4 - t3 = 121 - 101 = 20, creation to health is t5 - t4 = 151 - 121 = 30, and the
  // total is t6 - t0 = 156 - 100 = 56. A cold start has nothing to stop, so t1 and t2 are not
  // read. The number after "forward A" is the generation.
  EXPECT_THAT(server.events(),
              ElementsAre("now", "now", "start A", "now", "line: text model process creation <none> -> A: 20 ms.",
                          "wait", "now", "line: text model creation-to-health <none> -> A: 30 ms.", "now",
                          "line: text model cold start total <none> -> A: 56 ms.", "forward A 1", "forward-end A"));
}

TEST_F(TextSchedulerTest, SwitchStopsTheOldServerAndReadsTheClockInOrder) {
  load("A");
  // Marks the end of the events of A's own load, so that the comparison below covers the switch
  // alone.
  const std::size_t before = server.events().size();
  // t0, t1, t2, t3, t4, t5, t6
  server.readings({1000 * kMs, 1001 * kMs, 1011 * kMs, 1012 * kMs, 1032 * kMs, 1062 * kMs, 1070 * kMs});
  ASSERT_EQ(ensure(modelConfig("B")).status, Status::Ok);
  EXPECT_EQ(infer("B"), Status::Ok);
  // Stop is t2 - t1 = 1011 - 1001 = 10, creation is t4 - t3 = 1032 - 1012 = 20, creation to health
  // is t5 - t4 = 1062 - 1032 = 30, and the total is t6 - t0 = 1070 - 1000 = 70. Each line is
  // logged after the reading that ends its phase and before the next reading.
  EXPECT_THAT(tail(server.events(), before),
              ElementsAre("now", "now", "stop", "now", "line: text model stop A -> B: 10 ms.", "now", "start B",
                          "now", "line: text model process creation A -> B: 20 ms.", "wait", "now",
                          "line: text model creation-to-health A -> B: 30 ms.", "now",
                          "line: text model switch total A -> B: 70 ms.", "forward B 2", "forward-end B"));
}

TEST_F(TextSchedulerTest, HealthyRecheckCompletesOneEnsureWithoutALoad) {
  load("A");
  const std::size_t before = server.events().size();
  // An ensure behind one under check gets a check of its own.
  auto check = server.gate();
  server.script(Call::IsHealthy, {Outcome::Succeed, "", check});
  auto first = ensureAsync(modelConfig("A"));
  ASSERT_TRUE(server.waitFor("isHealthy"));
  auto entered = server.gate();
  auto second = ensureAsync(modelConfig("A"), entered);
  // Shows only that the second call is about to be made. The outcome is the same whether it queues
  // before or after the first check ends: it gets its own check.
  entered->wait();
  check->open();
  EXPECT_EQ(await(first).status, Status::Ok);
  EXPECT_EQ(await(second).status, Status::Ok);
  EXPECT_EQ(infer("A"), Status::Ok);
  // No clock reading and no log line, since a healthy check is not a transition, and the
  // generation stays at 1.
  EXPECT_THAT(tail(server.events(), before), ElementsAre("isHealthy", "isHealthy", "forward A 1", "forward-end A"));
}

TEST_F(TextSchedulerTest, FailedRecheckReloadsTheSameModel) {
  load("A");
  const std::size_t before = server.events().size();
  server.script(Call::IsHealthy, {Outcome::Fail});
  // t0 to t6 in order: stop 4 - 1 = 3, creation 9 - 4 = 5, creation to health 15 - 9 = 6, total 16
  // - 0 = 16. A reload counts as a switch from the model to itself and raises the generation to 2.
  server.readings({0, 1 * kMs, 4 * kMs, 4 * kMs, 9 * kMs, 15 * kMs, 16 * kMs});
  ASSERT_EQ(ensure(modelConfig("A")).status, Status::Ok);
  EXPECT_EQ(infer("A"), Status::Ok);
  EXPECT_THAT(tail(server.events(), before),
              ElementsAre("isHealthy", "now", "now", "stop", "now", "line: text model stop A -> A: 3 ms.", "now",
                          "start A", "now", "line: text model process creation A -> A: 5 ms.", "wait", "now",
                          "line: text model creation-to-health A -> A: 6 ms.", "now",
                          "line: text model switch total A -> A: 16 ms.", "forward A 2", "forward-end A"));
}

// Covers both a std::exception and another thrown type. Each leads to the same stop and start as a
// check that returns false, and the ensure still ends with Ok.
TEST_F(TextSchedulerTest, ThrowingHealthCheckCountsAsUnhealthy) {
  load("A");
  server.script(Call::IsHealthy, {Outcome::ThrowStd, "probe threw"});
  ASSERT_EQ(ensure(modelConfig("A")).status, Status::Ok);
  server.script(Call::IsHealthy, {Outcome::ThrowOther});
  ASSERT_EQ(ensure(modelConfig("A")).status, Status::Ok);
  EXPECT_THAT(server.calls(), ElementsAre("start A", "wait", "isHealthy", "stop", "start A", "wait", "isHealthy",
                                          "stop", "start A", "wait"));
}

struct FailedLoadCase {
  const char* name;
  // The call that the step is scripted for: Start or Wait. It also decides which calls the test
  // expects.
  Call failing;
  Step step;
  std::string expectedError;
};

// Test listings show the case's name instead of its bytes.
void PrintTo(const FailedLoadCase& each, std::ostream* out) { *out << each.name; }

class FailedLoadTest : public TextSchedulerTest, public ::testing::WithParamInterface<FailedLoadCase> {};

// Runs one load that fails in the given way, then shows that the error sticks to the model until a
// new ensure loads it.
TEST_P(FailedLoadTest, FailsEveryRequestOfTheModelWithTheLoadError) {
  const FailedLoadCase& each = GetParam();
  server.script(each.failing, each.step);
  const TextScheduler::Result result = ensure(modelConfig("A"));
  EXPECT_EQ(result.status, Status::LoadFailed);
  EXPECT_EQ(result.detail, each.expectedError);
  if (each.failing == Call::Start) {
    // Nothing runs after a failed start: no readiness wait, no stop.
    EXPECT_THAT(server.calls(), ElementsAre("start A"));
  } else {
    // After a failed readiness wait a process has already been started, so it is stopped before
    // the load is reported as failed.
    EXPECT_THAT(server.calls(), ElementsAre("start A", "wait", "stop"));
  }
  // A failed load still logs its creation phase and its total, whichever of the two calls failed,
  // but no creation-to-health line.
  EXPECT_THAT(server.lines(), ElementsAre("text model process creation <none> -> A: 0 ms.",
                                          "text model cold start total <none> -> A: 0 ms."));
  // The error holds until the model is ensured again; the id still resolves.
  FakeProxy proxy(server, "A");
  EXPECT_EQ(scheduler->runInference("A", proxy), Status::LoadFailed);
  EXPECT_EQ(proxy.calls(), 0);
  EXPECT_EQ(scheduler->resolveModel(std::nullopt).detail, "A");
  // The scripted failure was used up by the first load, so this start succeeds and replaces the
  // stored error.
  ASSERT_EQ(ensure(modelConfig("A")).status, Status::Ok);
  EXPECT_EQ(infer("A"), Status::Ok);
  // The first successful load is generation 1, which shows that the failed one was not counted.
  EXPECT_EQ(server.count("forward A 1"), 1u);
}

// Pairs each way to fail with the detail it must produce: the message where there is one, the
// default text where it is empty or the thrown value is not a std::exception.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedLoadTest,
    ::testing::Values(FailedLoadCase{"StartFailsWithText", Call::Start, {Outcome::Fail, "bind failed"}, "bind failed"},
                      FailedLoadCase{"StartFailsSilently", Call::Start, {Outcome::Fail, ""}, kDefaultLoadError},
                      FailedLoadCase{"StartThrows", Call::Start, {Outcome::ThrowStd, "spawn threw"}, "spawn threw"},
                      FailedLoadCase{"StartThrowsNoText", Call::Start, {Outcome::ThrowStd, ""}, kDefaultLoadError},
                      FailedLoadCase{"StartThrowsNonStd", Call::Start, {Outcome::ThrowOther}, kDefaultLoadError},
                      FailedLoadCase{"WaitFailsWithText", Call::Wait, {Outcome::Fail, "exited early"}, "exited early"},
                      FailedLoadCase{"WaitFailsSilently", Call::Wait, {Outcome::Fail, ""}, kDefaultLoadError},
                      FailedLoadCase{"WaitThrows", Call::Wait, {Outcome::ThrowStd, "wait threw"}, "wait threw"},
                      FailedLoadCase{"WaitThrowsNonStd", Call::Wait, {Outcome::ThrowOther}, kDefaultLoadError}),
    [](const ::testing::TestParamInfo<FailedLoadCase>& info) { return std::string(info.param.name); });

TEST_F(TextSchedulerTest, FailedLoadFailsQueuedRequestsOfItsModelOnly) {
  auto gate = server.gate();
  // Holds the failing start open, so that the requests below can be queued while the load is still
  // running.
  server.script(Call::Start, {Outcome::Fail, "out of memory", gate});
  auto first = ensureAsync(modelConfig("A"));
  ASSERT_TRUE(server.waitFor("start A"));
  // Its queueing is not waited for, because both orders end alike: queued before the failure it
  // fails with the load, and after it the stored error refuses it.
  auto inference = inferAsync("A");
  auto other = ensureAsync(modelConfig("B"));
  // Waiting for B and then for A fixes their queue order. It also makes the second wait
  // meaningful, since A was already the last ensured model before B.
  awaitLastEnsured("B");
  auto second = ensureAsync(modelConfig("A"));
  awaitLastEnsured("A");
  gate->open();
  for (const auto& result : {await(first), await(second)}) {
    EXPECT_EQ(result.status, Status::LoadFailed);
    EXPECT_EQ(result.detail, "out of memory");
  }
  EXPECT_EQ(await(inference), Status::LoadFailed);
  EXPECT_EQ(proxies[0]->calls(), 0);
  // B stood between the requests of A in the queue and is not touched by their failure.
  EXPECT_EQ(await(other).status, Status::Ok);
  // The second ensure of A was queued before the failure: no second load.
  EXPECT_THAT(server.calls(), ElementsAre("start A", "start B", "wait"));
}

TEST_F(TextSchedulerTest, FailedSwitchLeavesNothingLoadedAndAnInferenceLoadsAnew) {
  load("A");
  server.script(Call::Start, {Outcome::Fail, "port in use"});
  const TextScheduler::Result result = ensure(modelConfig("B"));
  EXPECT_EQ(result.status, Status::LoadFailed);
  EXPECT_EQ(result.detail, "port in use");
  // A was stopped for the switch and is not started again by itself; the
  // next inference for it loads it as a cold start.
  EXPECT_EQ(infer("A"), Status::Ok);
  // Skips "start A" and "wait" of the first load. The forward runs under generation 2, since the
  // failed load of B did not count.
  EXPECT_THAT(tail(server.calls(), 2), ElementsAre("stop", "start B", "start A", "wait", "forward A 2", "forward-end A"));
  EXPECT_THAT(tail(server.lines(), 3), ElementsAre("text model stop A -> B: 0 ms.",
                                                   "text model process creation A -> B: 0 ms.",
                                                   "text model switch total A -> B: 0 ms.",
                                                   "text model process creation <none> -> A: 0 ms.",
                                                   "text model creation-to-health <none> -> A: 0 ms.",
                                                   "text model cold start total <none> -> A: 0 ms."));
}

struct ThresholdCase {
  const char* name;
  bool switching;
  bool fails;
  std::int64_t total;  // nanoseconds from t0 to t6
  // The lines expected at the very end of the log; earlier ones are not compared.
  std::vector<std::string> lines;
};

void PrintTo(const ThresholdCase& each, std::ostream* out) { *out << each.name; }

class ThresholdTest : public TextSchedulerTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(ThresholdTest, ThresholdLineFollowsTheTotalOnlyAbove1000Ms) {
  const ThresholdCase& each = GetParam();
  if (each.switching) load("A");
  const std::size_t before = server.lines().size();
  if (each.fails) server.script(Call::Start, {Outcome::Fail, "failed"});
  // Every reading but the last is 0: t6 alone sets the total.
  // t0, then t1 and t2 of a switch, t3 and t4, and t5 of a load that succeeds.
  const std::size_t readingsBeforeLast = 1u + (each.switching ? 2u : 0u) + 2u + (each.fails ? 0u : 1u);
  for (std::size_t i = 0; i < readingsBeforeLast; ++i) server.readings({0});
  server.readings({each.total});
  EXPECT_EQ(ensure(modelConfig("B")).status, each.fails ? Status::LoadFailed : Status::Ok);
  const std::vector<std::string> lines = tail(server.lines(), before);
  // Keeps the subtraction below from wrapping around when fewer lines were logged than expected.
  ASSERT_GE(lines.size(), each.lines.size());
  // Comparing the end of the log also proves absence: where only the total line is expected, a
  // threshold line after it would fail the case.
  EXPECT_EQ(tail(lines, lines.size() - each.lines.size()), each.lines);
}

// The limit is compared with whole milliseconds: 1001 ms less one nanosecond is cut to 1000 and
// stays silent, while a full 1001 ms adds the line. Switches and failed loads follow the same
// rule.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThresholdTest,
    ::testing::Values(
        ThresholdCase{"Exactly1000", false, false, 1000 * kMs, {"text model cold start total <none> -> B: 1000 ms."}},
        ThresholdCase{"JustShortOf1001",
                      false,
                      false,
                      1001 * kMs - 1,
                      {"text model cold start total <none> -> B: 1000 ms."}},
        ThresholdCase{"Over1000",
                      false,
                      false,
                      1001 * kMs,
                      {"text model cold start total <none> -> B: 1001 ms.",
                       "text model transition <none> -> B exceeded the 1000 ms UX analysis threshold: 1001 ms."}},
        ThresholdCase{"SwitchOver1000",
                      true,
                      false,
                      1001 * kMs,
                      {"text model switch total A -> B: 1001 ms.",
                       "text model transition A -> B exceeded the 1000 ms UX analysis threshold: 1001 ms."}},
        ThresholdCase{"FailedLoadOver1000",
                      false,
                      true,
                      2500 * kMs,
                      {"text model process creation <none> -> B: 0 ms.",
                       "text model cold start total <none> -> B: 2500 ms.",
                       "text model transition <none> -> B exceeded the 1000 ms UX analysis threshold: 2500 ms."}}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) { return std::string(info.param.name); });

struct MillisecondsCase {
  const char* name;
  // Clock readings in nanoseconds; `to` may be smaller than `from`.
  std::int64_t from;
  std::int64_t to;
  const char* shown;
};

// Division cuts toward zero on both sides: 1999999 ns shows as 1, -1500000 ns as -1 and -999999 ns
// as 0. A difference that does not fit in 64 bits is shown as 0.
TEST_F(TextSchedulerTest, MillisecondsAreTruncatedTowardZero) {
  const std::vector<MillisecondsCase> cases = {
      {"zero", 0, 0, "0"},
      {"just short of two", 0, 2 * kMs - 1, "1"},
      {"exactly one", 5, 5 + kMs, "1"},
      {"backwards by one and a half", 10 * kMs, 10 * kMs - 3 * kMs / 2, "-1"},
      {"backwards by less than one", 10 * kMs, 10 * kMs - (kMs - 1), "0"},
      {"readings whose difference overflows", std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::min(), "0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const MillisecondsCase& each = cases[i];
    SCOPED_TRACE(each.name);
    const std::string id = "M" + std::to_string(i);
    // A cold start whose readings all but t4 are `from`: both the creation
    // phase and the total show the difference.
    server.script(Call::Start, {Outcome::Fail, "x"});
    // A failed start has no t5, so the four readings are t0, t3, t4 and t6. Creation is t4 - t3
    // and the total is t6 - t0, both equal to `to` minus `from`.
    server.readings({each.from, each.from, each.to, each.to});
    const std::size_t before = server.lines().size();
    ensure(modelConfig(id));
    EXPECT_THAT(tail(server.lines(), before),
                ElementsAre("text model process creation <none> -> " + id + ": " + each.shown + " ms.",
                            "text model cold start total <none> -> " + id + ": " + each.shown + " ms."));
  }
}

TEST_F(TextSchedulerTest, ThrowingClockReadingTakesTheLastGoodOne) {
  // t0, t3, t4 (throws: t3 again), t5, t6
  server.readings({0, 5 * kMs, std::nullopt, 9 * kMs, 10 * kMs});
  ASSERT_EQ(ensure(modelConfig("A")).status, Status::Ok);
  // With t4 replaced by t3 = 5, creation is 5 - 5 = 0 and creation to health is 9 - 5 = 4. The
  // total, 10 - 0, is not affected.
  EXPECT_THAT(server.lines(), ElementsAre("text model process creation <none> -> A: 0 ms.",
                                          "text model creation-to-health <none> -> A: 4 ms.",
                                          "text model cold start total <none> -> A: 10 ms."));
  // The first reading of the next transition throws: the last one stands in.
  server.readings({std::nullopt, 11 * kMs, 12 * kMs, 13 * kMs, 14 * kMs, 15 * kMs, 16 * kMs});
  ASSERT_EQ(ensure(modelConfig("B")).status, Status::Ok);
  // t0 falls back to 10, the t6 of the load before, and t6 is 16, which gives 6. The last good
  // reading is thus kept from one transition to the next.
  EXPECT_EQ(server.lines().back(), "text model switch total A -> B: 6 ms.");
  EXPECT_EQ(infer("B"), Status::Ok);
  EXPECT_EQ(server.count("forward B 2"), 1u);
}

TEST_F(TextSchedulerTest, ThrowingStopIsIgnored) {
  load("A");
  server.script(Call::Stop, {Outcome::ThrowStd, "kill failed"});
  ASSERT_EQ(ensure(modelConfig("B")).status, Status::Ok);
  server.script(Call::Stop, {Outcome::ThrowOther});
  ASSERT_EQ(ensure(modelConfig("A")).status, Status::Ok);
  // After a failed readiness wait the stop throws too; the load fails as usual.
  server.script(Call::Wait, {Outcome::Fail, "not ready"});
  // The ensure of C stops twice: once to take A down for the switch and once after the failed
  // wait. This harmless step uses up the first stop so that the exception hits the second.
  server.script(Call::Stop, {Outcome::Succeed});
  server.script(Call::Stop, {Outcome::ThrowStd, "kill failed"});
  const TextScheduler::Result failed = ensure(modelConfig("C"));
  EXPECT_EQ(failed.status, Status::LoadFailed);
  EXPECT_EQ(failed.detail, "not ready");
  // C's load failed and did not count, so this load of B is generation 4.
  EXPECT_EQ(infer("B"), Status::Ok);  // loads: A, B, A, then B again
  EXPECT_EQ(server.count("forward B 4"), 1u);
}

TEST_F(TextSchedulerTest, ThrowingLoggerIsIgnoredEverywhere) {
  server.setLoggerThrows(true);
  load("A");
  load("B");
  EXPECT_EQ(infer("B"), Status::Ok);
  // With nothing in flight this logs the underflow line, so the throwing logger is also met on a
  // path outside the worker.
  EXPECT_NO_THROW(scheduler->completeInference(1));
  // The lines were offered to the logger all the same.
  EXPECT_EQ(server.lines().size(), 3u + 4u + 1u);
  EXPECT_EQ(server.lines().back(), kUnderflow);
  // The underflow call left the count at 0: a switch is not held up.
  load("A");
}

TEST_F(TextSchedulerTest, EmptyLoggerLosesLinesOnly) {
  // A second scheduler on the same fake; the fixture's own one stays idle during this test.
  TextScheduler quiet(server, server, server, TextScheduler::Logger());
  EXPECT_EQ(quiet.ensureModel(modelConfig("A")).status, Status::Ok);
  // This would log the underflow line, so it meets the empty logger directly on the calling
  // thread.
  EXPECT_NO_THROW(quiet.completeInference(4));
  // TearDown stops only the fixture's scheduler, so this one is stopped here.
  quiet.stop();
}

// --- Queue order, admission, inFlight and generation ---

TEST_F(TextSchedulerTest, RequestForAnotherModelDrainsSwitchesAndSwitchesBack) {
  Draining draining;
  ASSERT_NO_FATAL_FAILURE(drainBehindA1(draining));
  // Behind B while A is still loaded: it must wait for B's switch.
  auto entered = server.gate();
  auto a2 = inferAsync("A", {}, "A2", entered);
  // A2 may still be on its way into the queue when the gate opens. That does not matter, because B
  // is already queued and A2 ends up behind it either way.
  entered->wait();
  draining.holdA1->open();
  EXPECT_EQ(await(draining.a1), Status::Ok);
  EXPECT_EQ(await(draining.b).status, Status::Ok);
  EXPECT_EQ(await(a2), Status::Ok);
  // The first two calls are those of A's first load. A1 ends before the stop, and A2 runs under
  // generation 3 after the loads of A, B and A again.
  EXPECT_THAT(tail(server.calls(), 2), ElementsAre("forward A1 1", "forward-end A1", "stop", "start B", "wait", "stop",
                                                   "start A", "wait", "forward A2 3", "forward-end A2"));
}

TEST_F(TextSchedulerTest, AnEnsureEndsTheLeadingRunAndIsCheckedWhileOthersForward) {
  load("A");
  load("B");
  // A1 heads the queue and loads A (generation 3); the ensure queues behind it.
  auto starting = server.gate();
  // Holds the worker inside the load of A while the ensure and A4 are queued behind A1.
  server.script(Call::Start, {Outcome::Succeed, "", starting});
  auto hold1 = server.gate();
  auto a1 = inferAsync("A", {Outcome::Succeed, "", hold1}, "A1");
  // The second start of A; the first one came from load("A") above.
  ASSERT_TRUE(server.waitFor("start A", 2));
  auto ensure3 = ensureAsync(modelConfig("A"));
  awaitLastEnsured("A");
  auto check = server.gate();
  // Must be scripted before the start is released, or the check could finish before the test looks
  // at A4.
  server.script(Call::IsHealthy, {Outcome::Succeed, "", check});
  auto entered = server.gate();
  auto a4 = inferAsync("A", {}, "A4", entered);
  entered->wait();
  starting->open();

  // A1 is admitted alone; the ensure is checked while A1 still forwards, and
  // A4 behind it waits for the check.
  ASSERT_TRUE(server.waitFor("forward A1 3"));
  ASSERT_TRUE(server.waitFor("isHealthy"));
  // The check is still held at this point, so an A4 admitted together with A1 would already be
  // visible here.
  EXPECT_EQ(server.count("forward A4 3"), 0u);
  check->open();
  EXPECT_EQ(await(ensure3).status, Status::Ok);
  EXPECT_EQ(await(a4), Status::Ok);
  const std::vector<std::string> calls = server.calls();
  EXPECT_GT(indexOf(calls, "forward A4 3"), indexOf(calls, "isHealthy"));

  // A5 is admitted while A1 still forwards: two in flight, and a switch
  // waits for both.
  auto hold5 = server.gate();
  // Nothing stands ahead of A5 in the queue and A is loaded, so it is admitted without waiting for
  // A1 to end.
  auto a5 = inferAsync("A", {Outcome::Succeed, "", hold5}, "A5");
  ASSERT_TRUE(server.waitFor("forward A5 3"));
  auto b = ensureAsync(modelConfig("B"));
  awaitLastEnsured("B");
  // The two forwards are ended one after the other, so a switch that waited for the first alone
  // would stop the server before A5 ends.
  hold1->open();
  EXPECT_EQ(await(a1), Status::Ok);
  hold5->open();
  EXPECT_EQ(await(a5), Status::Ok);
  EXPECT_EQ(await(b).status, Status::Ok);
  const std::vector<std::string> after = server.calls();
  // Stops one and two belong to the switches A to B and B to A in the setup; the third is the one
  // under test.
  const std::size_t stopAt = indexOf(after, "stop", 3);
  EXPECT_GT(stopAt, indexOf(after, "forward-end A1"));
  EXPECT_GT(stopAt, indexOf(after, "forward-end A5"));
  EXPECT_THAT(tail(after, stopAt), ElementsAre("stop", "start B", "wait"));
}

TEST_F(TextSchedulerTest, GenerationCountsSuccessfulLoadsOnly) {
  load("A");
  EXPECT_EQ(infer("A"), Status::Ok);  // cold start: 1
  load("A");
  EXPECT_EQ(infer("A"), Status::Ok);  // healthy check: still 1
  load("B");
  EXPECT_EQ(infer("B"), Status::Ok);  // switch: 2
  server.script(Call::Start, {Outcome::Fail, "x"});
  EXPECT_EQ(ensure(modelConfig("C")).status, Status::LoadFailed);
  EXPECT_EQ(infer("B"), Status::Ok);  // failed load, then a cold start: 3
  server.script(Call::IsHealthy, {Outcome::Fail});
  load("B");
  EXPECT_EQ(infer("B"), Status::Ok);  // reload after a failed check: 4
  std::vector<std::string> forwards;
  for (const auto& call : server.calls()) {
    // The space after "forward" leaves out the "forward-end" events. rfind with position 0 tests
    // for a prefix.
    if (call.rfind("forward ", 0) == 0) forwards.push_back(call);
  }
  EXPECT_THAT(forwards, ElementsAre("forward A 1", "forward A 1", "forward B 2", "forward B 3", "forward B 4"));
}

TEST_F(TextSchedulerTest, CompletionWithAnotherGenerationOrNothingInFlightIsLogged) {
  // No inference is in flight, so only the underflow is reported, although 7 is not the generation
  // of any load.
  scheduler->completeInference(7);
  EXPECT_THAT(server.lines(), ElementsAre(kUnderflow));

  load("A");
  auto hold = server.gate();
  auto a1 = inferAsync("A", {Outcome::Succeed, "", hold}, "A1");
  ASSERT_TRUE(server.waitFor("forward A1 1"));
  const std::size_t before = server.lines().size();
  // A wrong generation is logged but the count still goes down. The completion of A1 itself then
  // finds 0 and logs the underflow, which gives the two lines in this order.
  scheduler->completeInference(5);  // takes the count of A1 down to 0
  hold->open();
  EXPECT_EQ(await(a1), Status::Ok);
  EXPECT_THAT(tail(server.lines(), before),
              ElementsAre("text scheduler invariant violation: inference generation 5 completed during generation 1.",
                          kUnderflow));
}

TEST_F(TextSchedulerTest, ThrowingForwardStillCompletesTheInference) {
  load("A");
  auto failing = inferAsync("A", {Outcome::ThrowStd, "client went away"});
  try {
    // The exception travels from the forward through runInference and the future to this thread.
    await(failing);
    ADD_FAILURE() << "the exception of the forward did not reach the caller";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "client went away");
  }
  auto other = inferAsync("A", {Outcome::ThrowOther});
  EXPECT_THROW(await(other), int);
  // Both completions ran: nothing is in flight, so the switch goes ahead and
  // an extra completion underflows.
  load("B");
  scheduler->completeInference(2);
  // Exactly one underflow, the one provoked above: had a throwing forward been completed twice,
  // there would be more.
  EXPECT_THAT(server.lines(), ::testing::Contains(kUnderflow).Times(1));
  EXPECT_EQ(server.lines().back(), kUnderflow);
}

TEST_F(TextSchedulerTest, InterfacesAndLoggerRunWithTheMutexReleased) {
  // Each call of a fake or the logger takes the scheduler's mutex through
  // resolveModel on its own thread; with the mutex held it would deadlock.
  server.setProbe([this] { scheduler->resolveModel(std::nullopt); });
  // The steps from here on reach start, wait, stop, healthy and failed checks, a forward, a failed
  // load and the underflow line, so the probe runs from each kind of call.
  load("A");
  EXPECT_EQ(infer("A"), Status::Ok);
  load("A");
  load("B");
  server.script(Call::Wait, {Outcome::Fail, "x"});
  EXPECT_EQ(ensure(modelConfig("C")).status, Status::LoadFailed);
  // C's first load failed, so this is a new cold start of C and the error stored for it is
  // dropped.
  load("C");
  server.script(Call::IsHealthy, {Outcome::Fail});
  load("C");
  server.readings({0, 2000 * kMs});
  load("A");
  scheduler->completeInference(1);
  // Removed before TearDown, because the probe uses the scheduler that TearDown destroys.
  server.setProbe(nullptr);
  EXPECT_EQ(server.lines().back(), kUnderflow);
}

// --- Stop ---

TEST_F(TextSchedulerTest, StopWhileIdleCallsNothing) {
  load("A");
  const std::vector<std::string> before = server.events();
  // TearDown stops the scheduler again, so this test also needs a second stop to do no harm.
  scheduler->stop();
  // The loaded server is left to the owner of the slot.
  EXPECT_EQ(server.events(), before);
}

// The worker is waiting for A1 when the stop arrives. B ends with Stopping, and the switch it
// waited for does not begin.
TEST_F(TextSchedulerTest, StopWhileDrainingEndsTheWorkerWithoutATransition) {
  Draining draining;
  ASSERT_NO_FATAL_FAILURE(drainBehindA1(draining));
  auto stopped = stopAsync();
  // The stop returns while A1 still forwards.
  EXPECT_TRUE(returnedWithinGuard(stopped));
  const TextScheduler::Result result = await(draining.b);
  EXPECT_EQ(result.status, Status::Stopping);
  EXPECT_EQ(result.detail, "");
  draining.holdA1->open();
  EXPECT_EQ(await(draining.a1), Status::Ok);
  EXPECT_THAT(server.calls(), ElementsAre("start A", "wait", "forward A1 1", "forward-end A1"));
  // A1 completes after the stop and must still find itself counted, so the stop may not reset the
  // count.
  EXPECT_THAT(server.lines(), ::testing::Not(::testing::Contains(kUnderflow)));
}

class StopDuringHealthCheckTest : public TextSchedulerTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(StopDuringHealthCheckTest, EndsTheWorkerWhenTheCheckReturns) {
  load("A");
  // A failed or throwing check would normally lead to a stop and a start, which is why each
  // outcome is tried.
  stopWhileAnEnsureWaitsIn(Call::IsHealthy, GetParam(), "A", "isHealthy", 1);
  // Whatever the check said: no reload and nothing else after the stop.
  EXPECT_THAT(server.calls(), ElementsAre("start A", "wait", "isHealthy"));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, StopDuringHealthCheckTest,
                         ::testing::Values(Outcome::Succeed, Outcome::Fail, Outcome::ThrowStd));

TEST_F(TextSchedulerTest, StopDuringATransitionLetsItFinish) {
  load("A");
  load("B");
  // Makes A the loaded model again, so that the inference for B below has to bring about a switch
  // by itself.
  load("A");  // B is registered and not loaded
  const std::size_t before = server.events().size();
  auto starting = server.gate();
  server.script(Call::Start, {Outcome::Succeed, "", starting});
  auto waitingInference = inferAsync("B");
  ASSERT_TRUE(server.waitFor("start B", 2));
  auto stopped = stopAsync();
  // The caller is released while the start of B is still held, and its proxy is not touched.
  EXPECT_EQ(await(waitingInference), Status::Stopping);
  EXPECT_EQ(proxies[0]->calls(), 0);
  starting->open();
  EXPECT_TRUE(returnedWithinGuard(stopped));
  // The three loads before made 2 + 3 + 3 = 8 calls. What follows is one full transition with no
  // forward after it.
  EXPECT_THAT(tail(server.calls(), 8), ElementsAre("stop", "start B", "wait"));
  const std::vector<std::string> events = tail(server.events(), before);
  // The total line is the last event, so the transition ran to its end and nothing followed it.
  EXPECT_EQ(events.back(), "line: text model switch total A -> B: 0 ms.");
  EXPECT_THAT(events, ::testing::Contains("wait"));
}

TEST_F(TextSchedulerTest, CallsAfterTheStop) {
  // E gets a stored load error before the stop; the loop further down uses it.
  server.script(Call::Start, {Outcome::Fail, "x"});
  ASSERT_EQ(ensure(modelConfig("E")).status, Status::LoadFailed);
  load("A");
  scheduler->stop();
  const std::vector<std::string> before = server.events();

  const TextScheduler::Result late = scheduler->ensureModel(modelConfig("C"));
  EXPECT_EQ(late.status, Status::Stopping);
  // An ensure made after the stop carries this text, while one that was already waiting when the
  // stop came has an empty detail.
  EXPECT_EQ(late.detail, "text scheduler is stopping");
  // The late ensure is refused but still registers C and makes it the last ensured model.
  EXPECT_EQ(scheduler->resolveModel(std::nullopt).detail, "C");
  EXPECT_EQ(scheduler->resolveModel(std::string("C")).status, Status::Ok);

  ModelConfig invalid = modelConfig("D");
  invalid.backend.clear();
  // Validation and the conflict check come before the stop is looked at, so these calls keep their
  // own statuses.
  EXPECT_EQ(scheduler->ensureModel(invalid).status, Status::InvalidConfiguration);
  ModelConfig conflicting = modelConfig("A");
  conflicting.backend = "cpu";
  EXPECT_EQ(scheduler->ensureModel(conflicting).status, Status::ConflictingConfiguration);

  // Refused as unknown after the stop, even the model with a load error.
  for (const std::string id : {"A", "E"}) {
    FakeProxy proxy(server, id);
    EXPECT_EQ(scheduler->runInference(id, proxy), Status::UnknownModel) << id;
    EXPECT_EQ(proxy.calls(), 0);
  }

  EXPECT_NO_THROW(scheduler->stop());
  // None of the calls after the stop reached the server, the clock or the logger.
  EXPECT_EQ(server.events(), before);
}

// The start is held while the stop arrives. Once released, the load still goes through its
// readiness wait and logs its lines, though nobody waits for the result any more.
TEST_F(TextSchedulerTest, EnsureWaitingForALoadGetsStoppingAndTheLoadFinishes) {
  stopWhileAnEnsureWaitsIn(Call::Start, Outcome::Succeed, "A", "start A", 1);
  EXPECT_THAT(server.calls(), ElementsAre("start A", "wait"));
  EXPECT_THAT(server.lines(), ElementsAre("text model process creation <none> -> A: 0 ms.",
                                          "text model creation-to-health <none> -> A: 0 ms.",
                                          "text model cold start total <none> -> A: 0 ms."));
}

}  // namespace
}  // namespace corventide
