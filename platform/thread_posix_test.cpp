#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corventide::platform {
namespace {

using namespace std::chrono_literals;

// Below the usual default thread stack of 8 MiB with room for rounding.
constexpr std::size_t kNotSmallBytes = 2 * 1024 * 1024;

struct ThreadFacts {
  bool otherThread = false;
  int detachState = -1;
  std::size_t stackSize = 0;
};

// Starts a thread that reports what it sees of itself.
ThreadFacts factsOfThreadWithStack(std::size_t stackBytes) {
  auto facts = std::make_shared<std::promise<ThreadFacts>>();
  std::future<ThreadFacts> result = facts->get_future();
  const pthread_t starter = pthread_self();
  EXPECT_TRUE(startDetachedThread(
      [facts, starter] {
        ThreadFacts seen;
        seen.otherThread = pthread_equal(pthread_self(), starter) == 0;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
          pthread_attr_getdetachstate(&attributes, &seen.detachState);
          pthread_attr_getstacksize(&attributes, &seen.stackSize);
          pthread_attr_destroy(&attributes);
        }
        facts->set_value(seen);
      },
      stackBytes));
  EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
  return result.get();
}

TEST(DetachedThread, RunsBodyOnADetachedThreadWithTheRequestedStack) {
  const std::size_t requested = 256 * 1024;
  ThreadFacts facts = factsOfThreadWithStack(requested);
  EXPECT_TRUE(facts.otherThread);
  EXPECT_EQ(facts.detachState, PTHREAD_CREATE_DETACHED);
  // The platform may round up (a sanitizer raises small stacks to fit its own
  // thread data), never down, and the default stack of several megabytes
  // must not have been used instead.
  EXPECT_GE(facts.stackSize, requested);
  EXPECT_LT(facts.stackSize, kNotSmallBytes);
}

TEST(DetachedThread, DefaultStackIsSmall) {
  ThreadFacts facts = factsOfThreadWithStack(kSmallThreadStackBytes);
  EXPECT_GE(facts.stackSize, kSmallThreadStackBytes);
  EXPECT_LE(kSmallThreadStackBytes, std::size_t{1024 * 1024});
  EXPECT_LT(facts.stackSize, kNotSmallBytes);
}

TEST(DetachedThread, StackBelowThePlatformMinimumIsRaisedToIt) {
  ThreadFacts facts = factsOfThreadWithStack(1);
  EXPECT_GE(facts.stackSize, static_cast<std::size_t>(PTHREAD_STACK_MIN));
}

TEST(DetachedThread, FailureRunsNothingAndReleasesTheBody) {
  auto captured = std::make_shared<int>(7);
  std::atomic<bool> ran{false};
  // No machine can map a stack of this size.
  const std::size_t impossible = std::size_t{1} << 60;
  EXPECT_FALSE(startDetachedThread([captured, &ran] { ran = true; }, impossible));
  EXPECT_EQ(captured.use_count(), 1) << "the body was not destroyed";
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran.load());
}

TEST(DetachedThread, EmptyBodyIsRefused) {
  EXPECT_FALSE(startDetachedThread(std::function<void()>()));
}

TEST(DetachedThread, BodyIsDestroyedWhenItHasRun) {
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  ASSERT_TRUE(startDetachedThread([captured = std::move(captured), ran] { ran->set_value(); }));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // The thread destroys its body right after the call returns.
  bool released = false;
  for (int i = 0; i < 5000 && !released; ++i) {
    released = watch.expired();
    if (!released) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(released);
}

TEST(DetachedThread, ManyThreadsRunAtOnce) {
  constexpr int kThreads = 200;
  // Shared with the threads, which may still hold it after the test's last
  // look at it.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    int finished = 0;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(startDetachedThread([gate] {
      std::unique_lock<std::mutex> lock(gate->mutex);
      ++gate->waiting;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->release; });
      ++gate->finished;
      gate->changed.notify_all();
    }));
  }
  std::unique_lock<std::mutex> lock(gate->mutex);
  // Every thread is alive at the same moment: none waits for another to end.
  EXPECT_TRUE(gate->changed.wait_for(lock, 20s, [&] { return gate->waiting == kThreads; }));
  gate->release = true;
  gate->changed.notify_all();
  EXPECT_TRUE(gate->changed.wait_for(lock, 20s, [&] { return gate->finished == gate->waiting; }));
}

}  // namespace
}  // namespace corventide::platform
