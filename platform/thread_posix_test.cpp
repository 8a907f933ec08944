// Detached threads on POSIX: the detached state and the stack size that
// pthread reports.
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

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

}  // namespace
}  // namespace corventide::platform
