// Stream sockets on 127.0.0.1 on every platform: binding, connecting,
// sending and receiving, time limits and waiting for readability.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/socket_test_support.h"

namespace corventide::platform {
namespace {

using namespace sockettest;

TEST(SocketRuntime, IsReady) {
  EXPECT_TRUE(kRuntime.ok());
  // The library counts its starts: a second runtime starts and cleans up
  // without ending the first.
  {
    SocketRuntime second;
    EXPECT_TRUE(second.ok());
  }
  const SocketHandle socket = openStreamSocket();
  EXPECT_NE(socket, kInvalidSocket);
  closeSocket(socket);
}

TEST(Socket, APortHeldByAListenerCannotBeBoundAgain) {
  for (const bool heldAsListener : {false, true}) {
    Listener held(heldAsListener);
    ASSERT_GT(held.port, 0);
    for (const bool asListener : {false, true}) {
      SCOPED_TRACE(std::string("held as listener ") + (heldAsListener ? "yes" : "no") +
                   ", bound as listener " + (asListener ? "yes" : "no"));
      const SocketHandle second = openStreamSocket();
      EXPECT_FALSE(bindLoopback(second, held.port, asListener));
      closeSocket(second);
    }
  }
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

TEST(Socket, ShutdownSendEndsOneDirectionOnly) {
  Connection c;
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(sendSome(c.server, "a", 1), 1);
  ASSERT_TRUE(shutdownSend(c.server));
  // The peer reads what was sent, then the end of the stream...
  char buffer[8];
  EXPECT_EQ(recvSome(c.client, buffer, sizeof buffer), 1);
  EXPECT_EQ(buffer[0], 'a');
  EXPECT_EQ(recvSome(c.client, buffer, sizeof buffer), 0);
  // ...while its own bytes still come in.
  EXPECT_EQ(sendSome(c.client, "b", 1), 1);
  EXPECT_EQ(recvSome(c.server, buffer, sizeof buffer), 1);
  EXPECT_EQ(buffer[0], 'b');
  EXPECT_LT(sendSome(c.server, "c", 1), 0);
  EXPECT_FALSE(shutdownSend(kInvalidSocket));
}

TEST(Socket, SendToAPeerThatWentAwayFailsWithoutEndingTheProgram) {
  Connection c;
  ASSERT_TRUE(c.ok());
  closeSocket(c.server);
  c.server = kInvalidSocket;
  // The first send may still be taken; the peer's reset makes a later one
  // fail. On POSIX, with SIGPIPE at its default action, the test process
  // would end here.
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

// Each of two connections in turn, and both, made readable by data or by the
// peer's close; the wait names exactly the ready ones.
TEST(Socket, WaitEitherReadableNamesTheReadyOnes) {
  enum class Event { Nothing, Data, Close };
  struct Case {
    Event first;
    Event second;
  };
  const Case cases[] = {
      {Event::Nothing, Event::Nothing}, {Event::Data, Event::Nothing},
      {Event::Nothing, Event::Data},    {Event::Close, Event::Nothing},
      {Event::Nothing, Event::Close},   {Event::Data, Event::Close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.first)) + "," +
                 std::to_string(static_cast<int>(c.second)));
    Connection one;
    Connection two;
    ASSERT_TRUE(one.ok());
    ASSERT_TRUE(two.ok());
    ReadableSockets ready;
    EXPECT_EQ(waitEitherReadable(one.server, two.server, 0, ready), 0);
    EXPECT_FALSE(ready.first);
    EXPECT_FALSE(ready.second);
    for (const auto& [event, connection] : {std::pair{c.first, &one}, std::pair{c.second, &two}}) {
      if (event == Event::Data) {
        EXPECT_EQ(sendSome(connection->client, "a", 1), 1);
      }
      if (event == Event::Close) {
        closeSocket(connection->client);
        connection->client = kInvalidSocket;
      }
    }
    // Once each event has arrived, as the single wait tells, the wait on
    // both names exactly those sockets.
    if (c.first != Event::Nothing) {
      ASSERT_GT(waitReadable(one.server, 5000), 0);
    }
    if (c.second != Event::Nothing) {
      ASSERT_GT(waitReadable(two.server, 5000), 0);
    }
    const bool any = c.first != Event::Nothing || c.second != Event::Nothing;
    EXPECT_EQ(waitEitherReadable(one.server, two.server, any ? 5000 : 20, ready) > 0, any);
    EXPECT_EQ(ready.first, c.first != Event::Nothing);
    EXPECT_EQ(ready.second, c.second != Event::Nothing);
    char byte;
    if (c.first == Event::Close) {
      EXPECT_EQ(recvSome(one.server, &byte, 1), 0);
    }
    if (c.second == Event::Close) {
      EXPECT_EQ(recvSome(two.server, &byte, 1), 0);
    }
  }
  // A connection that its peer closed with data unread (a reset, where the
  // system sends one) is readable too, and its recv gives no data.
  Connection reset;
  Connection quiet;
  ASSERT_TRUE(reset.ok());
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(sendSome(reset.server, "unread", 6), 6);
  EXPECT_GT(waitReadable(reset.client, 5000), 0);
  closeSocket(reset.client);
  reset.client = kInvalidSocket;
  ReadableSockets ready;
  EXPECT_GT(waitEitherReadable(quiet.server, reset.server, 5000, ready), 0);
  EXPECT_FALSE(ready.first);
  EXPECT_TRUE(ready.second);
  char byte;
  EXPECT_LE(recvSome(reset.server, &byte, 1), 0);
  EXPECT_EQ(waitEitherReadable(kInvalidSocket, quiet.server, 0, ready), -1);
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

TEST(Socket, LocalPortOfABoundSocket) {
  Listener listener;
  EXPECT_GT(listener.port, 0);
  EXPECT_LE(listener.port, 65535);
  // An unbound socket has no port (POSIX reports 0, Windows a failure).
  const SocketHandle unbound = openStreamSocket();
  EXPECT_LE(localPort(unbound), 0);
  closeSocket(unbound);
}

TEST(Socket, RestartedListenerBindsOverTimeWait) {
  const int port = portInTimeWait();
  ASSERT_GT(port, 0);
  const SocketHandle restarted = openStreamSocket();
  EXPECT_TRUE(bindLoopback(restarted, port, true));
  EXPECT_TRUE(listenSocket(restarted));
  closeSocket(restarted);
}

TEST(Socket, BoundedConnectReachesAListenerAndFailsWhereNoneListens) {
  Listener listener;
  ASSERT_GT(listener.port, 0);
  const SocketHandle client = openStreamSocket();
  EXPECT_TRUE(connectLoopbackSocket(client, listener.port, 5000));
  // The socket is usable as a blocking one afterwards.
  const SocketHandle accepted = acceptConnection(listener.socket);
  ASSERT_NE(accepted, kInvalidSocket);
  EXPECT_EQ(sendSome(accepted, "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(recvSome(client, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  closeSocket(accepted);
  closeSocket(client);

  // A bound socket that does not listen refuses the connection.
  const SocketHandle bound = openStreamSocket();
  ASSERT_TRUE(bindLoopback(bound, 0, false));
  const SocketHandle refused = openStreamSocket();
  EXPECT_FALSE(connectLoopbackSocket(refused, localPort(bound), 5000));
  closeSocket(refused);
  closeSocket(bound);
}

}  // namespace
}  // namespace corventide::platform
