// Stream sockets on POSIX: close-on-exec, SO_REUSEADDR, the kernel's time
// limits and signals that interrupt blocking calls.
#include "platform/socket.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/socket_test_support.h"
#include "tests/support/interrupting_signal.h"

namespace corventide::platform {
namespace {

// F_GETFD reads the descriptor's own flags. The sign check matters because a failed fcntl gives
// -1, whose set bits would include FD_CLOEXEC.
bool closeOnExec(SocketHandle socket) {
  const int flags = fcntl(static_cast<int>(socket), F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

int intOption(SocketHandle socket, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(static_cast<int>(socket), SOL_SOCKET, option, &value, &length) != 0) return -1;
  return value;
}

// Undoes the split that setTimeout makes: 1500 ms is stored as 1 s and 500000 us, and comes back
// as 1 * 1000 + 500000 / 1000. A failed query gives -1.
int timeoutMilliseconds(SocketHandle socket, int option) {
  timeval limit{};
  socklen_t length = sizeof limit;
  if (getsockopt(static_cast<int>(socket), SOL_SOCKET, option, &limit, &length) != 0) return -1;
  return static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
}

using namespace sockettest;
using corventide::testing::InterruptingSignal;

// Covers both ways a descriptor is made: openStreamSocket for the listener and the client, accept4
// for the server end, which does not inherit the flag from its listener.
TEST(Socket, EveryDescriptorIsCloseOnExec) {
  Connection c;
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(closeOnExec(c.listener.socket));
  EXPECT_TRUE(closeOnExec(c.client));
  EXPECT_TRUE(closeOnExec(c.server));
}

TEST(Socket, ReuseAddressOnlyWhenAsked) {
  const SocketHandle plain = openStreamSocket();
  const SocketHandle reusing = openStreamSocket();
  ASSERT_TRUE(bindLoopback(plain, 0, false));
  ASSERT_TRUE(bindLoopback(reusing, 0, true));
  EXPECT_EQ(intOption(plain, SO_REUSEADDR), 0);
  EXPECT_NE(intOption(reusing, SO_REUSEADDR), 0);
  // Both sockets are still open here, so the system had to pick two different free ports.
  EXPECT_NE(localPort(plain), localPort(reusing));
  closeSocket(plain);
  closeSocket(reusing);
}

TEST(Socket, OnlyAListenerBindsOverTimeWait) {
  // Linux needs SO_REUSEADDR for what Windows does by itself.
  const int port = portInTimeWait();
  ASSERT_GT(port, 0);
  const SocketHandle plain = openStreamSocket();
  // RestartedListenerBindsOverTimeWait binds such a port with `listener` true; without it
  // SO_REUSEADDR stays off and the bind is refused.
  EXPECT_FALSE(bindLoopback(plain, port, false));
  closeSocket(plain);
}

TEST(Socket, TimeOutSettings) {
  Connection c;
  ASSERT_TRUE(c.ok());
  // The kernel keeps the limit in clock ticks, so it may round up a little.
  EXPECT_TRUE(setReceiveTimeout(c.server, 1500));
  EXPECT_NEAR(timeoutMilliseconds(c.server, SO_RCVTIMEO), 1500, 10);
  EXPECT_TRUE(setSendTimeout(c.server, 2250));
  EXPECT_NEAR(timeoutMilliseconds(c.server, SO_SNDTIMEO), 2250, 10);
  // Zero removes the limit set above, while a negative value is refused before it reaches the
  // kernel.
  EXPECT_TRUE(setReceiveTimeout(c.server, 0));
  EXPECT_EQ(timeoutMilliseconds(c.server, SO_RCVTIMEO), 0);
  EXPECT_FALSE(setReceiveTimeout(c.server, -1));
  EXPECT_FALSE(setSendTimeout(c.server, -5));
}

TEST(Socket, SignalsDoNotBreakBlockingCalls) {
  Connection c;
  ASSERT_TRUE(c.ok());
  InterruptingSignal signal;
  // Neither call returns -2 (they give -1, 0 or a positive count), so it means "not returned yet".
  std::atomic<std::int64_t> received{-2};
  std::atomic<int> waited{-2};
  char byte = 0;
  std::thread waiter([&] {
    waited = waitReadable(c.server, -1);
    received = recvSome(c.server, &byte, 1);
  });
  // Interrupt the wait (and, if it already returned, the receive) a few times
  // before any data arrives.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Aimed at the waiting thread, since a signal sent to the whole process could be handled by
    // another one and leave the poll undisturbed.
    pthread_kill(waiter.native_handle(), SIGUSR1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(waited.load(), -2) << "the wait ended before data arrived";
  EXPECT_EQ(sendSome(c.client, "s", 1), 1);
  // `byte` is not atomic: only the join makes it ready to read here.
  waiter.join();
  EXPECT_GT(waited.load(), 0);
  EXPECT_EQ(received.load(), 1);
  EXPECT_EQ(byte, 's');
}

}  // namespace
}  // namespace corventide::platform
