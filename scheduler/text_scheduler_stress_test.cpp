// Many callers at once against fakes that check the scheduler's promises on
// every call: no start, stop or readiness wait while a forward runs, no start
// while a server runs, worker calls one at a time, every forward against the
// ready server of its model under the generation of the latest load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scheduler_fakes.h"
#include "scheduler/text_scheduler.h"

namespace corventide {
namespace {

using namespace testing;

using ::testing::IsEmpty;
using Status = TextScheduler::Status;

constexpr int kCallers = 8;
constexpr int kOperationsPerCaller = 300;
const std::vector<std::string> kModels = {"m0", "m1", "m2"};
const char kStartError[] = "m2 could not be started";
const char kReadyError[] = "m1 did not become ready";

// Deterministic failures: every third start of m2 fails, every fourth
// readiness wait of m1 fails, every third health check fails. Called on the
// worker thread only.
std::function<Step(Call, const std::string&)> failingNowAndThen() {
  auto counts = std::make_shared<std::map<std::pair<Call, std::string>, int>>();
  return [counts](Call call, const std::string& model) {
    const int n = ++(*counts)[{call, model}];
    if (call == Call::Start && model == "m2" && n % 3 == 0) return Step(Outcome::Fail, kStartError);
    if (call == Call::Wait && model == "m1" && n % 4 == 0) return Step(Outcome::Fail, kReadyError);
    if (call == Call::IsHealthy && n % 3 == 0) return Step(Outcome::Fail);
    return Step();
  };
}

struct Tally {
  std::atomic<int> operations{0};
  std::atomic<int> admitted{0};
  std::atomic<int> ensured{0};
  std::atomic<int> failed{0};
  std::atomic<int> stopped{0};
};

// One caller: a fixed pseudo-random mix of ensures and inferences. Checks
// each result; `stopRequested` tells which results are allowed only after the
// stop began. `afterEach`, when set, runs after every operation.
void runCaller(int seed, TextScheduler& scheduler, FakeServer& server, Tally& tally,
               const std::atomic<bool>& stopRequested, const std::function<void()>& afterEach) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(seed + 1);
  for (int i = 0; i < kOperationsPerCaller; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const std::string& model = kModels[(state >> 33) % kModels.size()];
    const bool isEnsure = (state >> 40) % 10 < 3;
    if (isEnsure) {
      const TextScheduler::Result result = scheduler.ensureModel(modelConfig(model));
      switch (result.status) {
        case Status::Ok:
          EXPECT_EQ(result.detail, "");
          ++tally.ensured;
          break;
        case Status::LoadFailed:
          EXPECT_EQ(result.detail, model == "m2" ? kStartError : kReadyError) << model;
          ++tally.failed;
          break;
        case Status::Stopping:
          EXPECT_TRUE(stopRequested.load());
          EXPECT_TRUE(result.detail.empty() || result.detail == "text scheduler is stopping") << result.detail;
          ++tally.stopped;
          break;
        default:
          ADD_FAILURE() << "ensure of " << model << " gave status " << static_cast<int>(result.status);
      }
    } else {
      FakeProxy proxy(server, model);
      const Status status = scheduler.runInference(model, proxy);
      EXPECT_EQ(proxy.calls(), status == Status::Ok ? 1 : 0) << model;
      switch (status) {
        case Status::Ok:
          ++tally.admitted;
          break;
        case Status::LoadFailed:
          ++tally.failed;
          break;
        case Status::Stopping:
        case Status::UnknownModel:  // every model is registered before the callers start
          EXPECT_TRUE(stopRequested.load());
          ++tally.stopped;
          break;
        default:
          ADD_FAILURE() << "inference for " << model << " gave status " << static_cast<int>(status);
      }
    }
    ++tally.operations;
    if (afterEach) afterEach();
  }
}

std::size_t countForwards(const std::vector<std::string>& events) {
  std::size_t forwards = 0;
  for (const auto& event : events) forwards += event.rfind("forward ", 0) == 0 ? 1 : 0;
  return forwards;
}

bool isWorkerCall(const std::string& event) {
  return event == "now" || event == "stop" || event == "wait" || event == "isHealthy" ||
         event.rfind("start ", 0) == 0;
}

class TextSchedulerStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.setPolicy(failingNowAndThen());
    for (const auto& model : kModels) scheduler.ensureModel(modelConfig(model));
  }

  void TearDown() override {
    scheduler.stop();
    EXPECT_THAT(server.violations(), IsEmpty());
    for (const auto& line : server.lines()) EXPECT_EQ(line.find("invariant violation"), std::string::npos) << line;
  }

  FakeServer server;
  TextScheduler scheduler{server, server, server, server.logger()};
  Tally tally;
  std::atomic<bool> stopRequested{false};
};

TEST_F(TextSchedulerStressTest, EveryCallerIsServedAndNothingIsLost) {
  std::vector<std::thread> callers;
  for (int seed = 0; seed < kCallers; ++seed) {
    callers.emplace_back([&, seed] { runCaller(seed, scheduler, server, tally, stopRequested, nullptr); });
  }
  for (auto& caller : callers) caller.join();

  EXPECT_EQ(tally.operations.load(), kCallers * kOperationsPerCaller);
  EXPECT_EQ(tally.admitted + tally.ensured + tally.failed, kCallers * kOperationsPerCaller);
  EXPECT_EQ(tally.stopped.load(), 0);
  EXPECT_EQ(countForwards(server.events()), static_cast<std::size_t>(tally.admitted.load()));
  // The mix really switched, reloaded and failed.
  EXPECT_GT(server.count("stop"), 10u);
  EXPECT_GT(server.count("isHealthy"), 10u);
  EXPECT_GT(tally.failed.load(), 0);
  EXPECT_GT(tally.admitted.load(), 0);
}

TEST_F(TextSchedulerStressTest, StopAmidManyCallersReturnsEveryone) {
  std::mutex progressMutex;
  std::condition_variable progress;
  const std::function<void()> reportProgress = [&] {
    std::lock_guard<std::mutex> hold(progressMutex);
    progress.notify_all();
  };
  std::vector<std::thread> callers;
  for (int seed = 0; seed < kCallers; ++seed) {
    callers.emplace_back([&, seed] { runCaller(seed + 100, scheduler, server, tally, stopRequested, reportProgress); });
  }
  // Stop once about a third of the work is done.
  {
    std::unique_lock<std::mutex> lock(progressMutex);
    progress.wait_for(lock, kHangGuard,
                      [&] { return tally.operations.load() >= kCallers * kOperationsPerCaller / 3; });
  }
  stopRequested = true;
  scheduler.stop();
  const std::size_t eventsAtStop = server.events().size();
  for (auto& caller : callers) caller.join();

  EXPECT_EQ(tally.operations.load(), kCallers * kOperationsPerCaller);
  EXPECT_EQ(tally.admitted + tally.ensured + tally.failed + tally.stopped, kCallers * kOperationsPerCaller);
  EXPECT_GT(tally.stopped.load(), 0);
  EXPECT_EQ(countForwards(server.events()), static_cast<std::size_t>(tally.admitted.load()));
  // The worker is gone: after the stop only admitted forwards ran.
  const std::vector<std::string> events = server.events();
  for (std::size_t i = eventsAtStop; i < events.size(); ++i) {
    EXPECT_FALSE(isWorkerCall(events[i])) << events[i];
  }
}

}  // namespace
}  // namespace corventide
