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

#include "tests/support/interrupting_signal.h"

namespace corventide::platform {
namespace {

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

int timeoutMilliseconds(SocketHandle socket, int option) {
  timeval limit{};
  socklen_t length = sizeof limit;
  if (getsockopt(static_cast<int>(socket), SOL_SOCKET, option, &limit, &length) != 0) return -1;
  return static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
}

// A socket listening on a free loopback port.
struct Listener {
  explicit Listener(bool reuseAddress = false) {
    socket = openStreamSocket();
    if (bindLoopback(socket, 0, reuseAddress) && listenSocket(socket)) port = localPort(socket);
  }
  ~Listener() { closeSocket(socket); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  SocketHandle socket = kInvalidSocket;
  int port = -1;
};

// A connected pair made with the calls under test.
struct Connection {
  explicit Connection(bool reuseAddress = false) : listener(reuseAddress) {
    client = openStreamSocket();
    if (listener.port > 0 && connectLoopbackSocket(client, listener.port)) {
      server = acceptConnection(listener.socket);
    }
  }
  ~Connection() {
    closeSocket(client);
    closeSocket(server);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return client != kInvalidSocket && server != kInvalidSocket; }

  Listener listener;
  SocketHandle client = kInvalidSocket;
  SocketHandle server = kInvalidSocket;
};

using corventide::testing::InterruptingSignal;

TEST(SocketRuntime, IsReady) {
  SocketRuntime runtime;
  EXPECT_TRUE(runtime.ok());
}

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
  EXPECT_NE(localPort(plain), localPort(reusing));
  closeSocket(plain);
  closeSocket(reusing);
}

TEST(Socket, APortHeldByAListenerCannotBeBoundAgain) {
  Listener held;
  ASSERT_GT(held.port, 0);
  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse);
    const SocketHandle second = openStreamSocket();
    EXPECT_FALSE(bindLoopback(second, held.port, reuse));
    closeSocket(second);
  }
}

TEST(Socket, RestartedListenerBindsOverTimeWait) {
  int port = -1;
  {
    Connection c(true);
    ASSERT_TRUE(c.ok());
    port = c.listener.port;
    // The server end closes first, so its side of the connection stays in
    // TIME_WAIT on the listening port.
    closeSocket(c.server);
    c.server = kInvalidSocket;
    char byte;
    EXPECT_EQ(recvSome(c.client, &byte, 1), 0);
  }
  const SocketHandle plain = openStreamSocket();
  EXPECT_FALSE(bindLoopback(plain, port, false));
  closeSocket(plain);
  const SocketHandle restarted = openStreamSocket();
  EXPECT_TRUE(bindLoopback(restarted, port, true));
  EXPECT_TRUE(listenSocket(restarted));
  closeSocket(restarted);
}

TEST(Socket, PortsOutsideTheirRangeAreRefused) {
  const SocketHandle socket = openStreamSocket();
  for (const int port : {-1, 65536, 1 << 20}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(bindLoopback(socket, port, false));
  }
  for (const int port : {-1, 0, 65536, 65536 + 80}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(connectLoopbackSocket(socket, port));
  }
  closeSocket(socket);
}

TEST(Socket, ConnectToAPortWithoutListenerFails) {
  const SocketHandle probe = openStreamSocket();
  ASSERT_TRUE(bindLoopback(probe, 0, false));
  const int port = localPort(probe);
  closeSocket(probe);
  const SocketHandle socket = openStreamSocket();
  EXPECT_FALSE(connectLoopbackSocket(socket, port));
  closeSocket(socket);
}

TEST(Socket, InvalidHandlesFail) {
  char byte = 'x';
  EXPECT_EQ(localPort(kInvalidSocket), -1);
  EXPECT_LT(sendSome(kInvalidSocket, &byte, 1), 0);
  EXPECT_LT(recvSome(kInvalidSocket, &byte, 1), 0);
  EXPECT_LT(waitReadable(kInvalidSocket, 0), 0);
  EXPECT_EQ(acceptConnection(kInvalidSocket), kInvalidSocket);
  EXPECT_FALSE(bindLoopback(kInvalidSocket, 0, false));
  EXPECT_FALSE(listenSocket(kInvalidSocket));
  EXPECT_FALSE(setReceiveTimeout(kInvalidSocket, 10));
  closeSocket(kInvalidSocket);  // harmless
}

TEST(Socket, SendsAndReceivesBytes) {
  Connection c;
  ASSERT_TRUE(c.ok());
  const std::string data = "hello\0world";
  EXPECT_EQ(sendSome(c.client, data.data(), data.size()), static_cast<std::int64_t>(data.size()));
  char buffer[64];
  EXPECT_EQ(recvSome(c.server, buffer, sizeof buffer), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(std::string(buffer, data.size()), data);
  closeSocket(c.client);
  c.client = kInvalidSocket;
  EXPECT_EQ(recvSome(c.server, buffer, sizeof buffer), 0);
}

TEST(Socket, SendToAPeerThatWentAwayFailsWithoutSigpipe) {
  Connection c;
  ASSERT_TRUE(c.ok());
  closeSocket(c.server);
  c.server = kInvalidSocket;
  // The first send may still be taken; the peer's reset makes a later one
  // fail. With SIGPIPE at its default action the test process would end here.
  const std::string data(4096, 'x');
  std::int64_t result = 0;
  for (int i = 0; i < 200 && result >= 0; ++i) {
    result = sendSome(c.client, data.data(), data.size());
    if (result >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(result, 0);
}

TEST(Socket, ReceiveTimeOutGivesANegativeResult) {
  Connection c;
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(setReceiveTimeout(c.server, 30));
  char byte;
  EXPECT_LT(recvSome(c.server, &byte, 1), 0);
  // Data that arrives later is still received whole.
  EXPECT_EQ(sendSome(c.client, "k", 1), 1);
  EXPECT_EQ(recvSome(c.server, &byte, 1), 1);
  EXPECT_EQ(byte, 'k');
}

TEST(Socket, SendTimeOutGivesANegativeResult) {
  Connection c;
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(setSendTimeout(c.client, 20));
  // The peer never reads: once its buffers are full a send times out.
  const std::string data(64 * 1024, 'x');
  std::int64_t result = 0;
  for (int i = 0; i < 4096 && result >= 0; ++i) result = sendSome(c.client, data.data(), data.size());
  EXPECT_LT(result, 0);
}

TEST(Socket, TimeOutSettings) {
  Connection c;
  ASSERT_TRUE(c.ok());
  // The kernel keeps the limit in clock ticks, so it may round up a little.
  EXPECT_TRUE(setReceiveTimeout(c.server, 1500));
  EXPECT_NEAR(timeoutMilliseconds(c.server, SO_RCVTIMEO), 1500, 10);
  EXPECT_TRUE(setSendTimeout(c.server, 2250));
  EXPECT_NEAR(timeoutMilliseconds(c.server, SO_SNDTIMEO), 2250, 10);
  EXPECT_TRUE(setReceiveTimeout(c.server, 0));
  EXPECT_EQ(timeoutMilliseconds(c.server, SO_RCVTIMEO), 0);
  EXPECT_FALSE(setReceiveTimeout(c.server, -1));
  EXPECT_FALSE(setSendTimeout(c.server, -5));
}

TEST(Socket, WaitReadable) {
  Connection c;
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(waitReadable(c.server, 0), 0);
  EXPECT_EQ(waitReadable(c.server, 20), 0);
  EXPECT_EQ(sendSome(c.client, "a", 1), 1);
  EXPECT_GT(waitReadable(c.server, 5000), 0);
  char byte;
  EXPECT_EQ(recvSome(c.server, &byte, 1), 1);
  EXPECT_EQ(waitReadable(c.server, 0), 0);
  // A peer that closed makes the socket readable: the next recv gives 0.
  closeSocket(c.client);
  c.client = kInvalidSocket;
  EXPECT_GT(waitReadable(c.server, 5000), 0);
  EXPECT_EQ(recvSome(c.server, &byte, 1), 0);
}

TEST(Socket, WaitReadableOnAListenerMeansAPendingConnection) {
  Listener listener;
  ASSERT_GT(listener.port, 0);
  EXPECT_EQ(waitReadable(listener.socket, 10), 0);
  const SocketHandle client = openStreamSocket();
  ASSERT_TRUE(connectLoopbackSocket(client, listener.port));
  EXPECT_GT(waitReadable(listener.socket, 5000), 0);
  const SocketHandle accepted = acceptConnection(listener.socket);
  EXPECT_NE(accepted, kInvalidSocket);
  closeSocket(accepted);
  closeSocket(client);
}

TEST(Socket, SignalsDoNotBreakBlockingCalls) {
  Connection c;
  ASSERT_TRUE(c.ok());
  InterruptingSignal signal;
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
    pthread_kill(waiter.native_handle(), SIGUSR1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(waited.load(), -2) << "the wait ended before data arrived";
  EXPECT_EQ(sendSome(c.client, "s", 1), 1);
  waiter.join();
  EXPECT_GT(waited.load(), 0);
  EXPECT_EQ(received.load(), 1);
  EXPECT_EQ(byte, 's');
}

TEST(Socket, LocalPortOfABoundSocket) {
  Listener listener;
  EXPECT_GT(listener.port, 0);
  EXPECT_LE(listener.port, 65535);
  const SocketHandle unbound = openStreamSocket();
  EXPECT_EQ(localPort(unbound), 0);
  closeSocket(unbound);
}

}  // namespace
}  // namespace corventide::platform
