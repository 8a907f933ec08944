// Detached threads with a small stack on every platform: the body runs on a
// thread of its own and is destroyed, a failed start runs nothing, and many
// threads live at once.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace corventide::platform {
namespace {

using namespace std::chrono_literals;

TEST(DetachedThread, RunsTheBodyOnAnotherThread) {
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> where = ran->get_future();
  ASSERT_TRUE(startDetachedThread([ran] { ran->set_value(std::this_thread::get_id()); }));
  ASSERT_EQ(where.wait_for(10s), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id());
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
