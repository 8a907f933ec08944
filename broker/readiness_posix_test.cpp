// The health probe against a listener whose queue is full, made with a
// backlog of 0, which fills after one connection on Linux.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>

#include "broker/broker.h"
#include "platform/socket.h"

namespace corventide {
namespace {

using Clock = std::chrono::steady_clock;

TEST(HealthProbe, ConnectToAListenerWithAFullQueueIsBounded) {
  const platform::SocketHandle listener = platform::openStreamSocket();
  ASSERT_TRUE(platform::bindLoopback(listener, 0, false));
  ASSERT_EQ(::listen(static_cast<int>(listener), 0), 0);
  const int port = platform::localPort(listener);
  // One connection that is never accepted fills the queue: the next connect
  // hears nothing back and would keep retrying for minutes.
  const platform::SocketHandle queued = platform::openStreamSocket();
  ASSERT_TRUE(platform::connectLoopbackSocket(queued, port));
  const auto begin = Clock::now();
  EXPECT_FALSE(probeLlamaHealth(port, 300));
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
  platform::closeSocket(queued);
  platform::closeSocket(listener);
}

}  // namespace
}  // namespace corventide
