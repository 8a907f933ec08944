// Stream sockets on Windows: no socket is inheritable (an accepted one
// included), a listener holds its port exclusively, the time limits are
// DWORD milliseconds that hold, and the bounded connect.
#include "platform/socket.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/socket_test_support.h"

namespace corventide::platform {
namespace {

using namespace sockettest;
using Clock = std::chrono::steady_clock;

SOCKET native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

bool inheritable(SocketHandle socket) {
  DWORD flags = 0;
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags) &&
         (flags & HANDLE_FLAG_INHERIT) != 0;
}

bool handleExists(SocketHandle socket) {
  DWORD flags = 0;
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags) != 0;
}

int intOption(SocketHandle socket, int option) {
  int value = -1;
  int length = sizeof value;
  if (::getsockopt(native(socket), SOL_SOCKET, option, reinterpret_cast<char*>(&value), &length) !=
      0) {
    return -1;
  }
  return value;
}

TEST(Win32Socket, NoSocketIsInheritableAnAcceptedOneIncluded) {
  Connection c(true);
  ASSERT_TRUE(c.ok());
  for (const SocketHandle socket : {c.listener.socket, c.client, c.server}) {
    ASSERT_TRUE(handleExists(socket));
    EXPECT_FALSE(inheritable(socket)) << "socket " << socket;
  }
}

TEST(Win32Socket, AListenerHoldsItsPortExclusively) {
  Listener listener(true);
  ASSERT_GT(listener.port, 0);
  EXPECT_EQ(intOption(listener.socket, SO_EXCLUSIVEADDRUSE), 1);
  EXPECT_EQ(intOption(listener.socket, SO_REUSEADDR), 0);

  // Another program that asks to share the address does not get the port.
  const SOCKET intruder = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(intruder, INVALID_SOCKET);
  const BOOL on = TRUE;
  ASSERT_EQ(::setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                         sizeof on),
            0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(listener.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(intruder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::closesocket(intruder);

  // The port probe of a child's start is no listener and sets nothing.
  const SocketHandle probe = openStreamSocket();
  ASSERT_TRUE(bindLoopback(probe, 0, false));
  EXPECT_EQ(intOption(probe, SO_EXCLUSIVEADDRUSE), 0);
  closeSocket(probe);
}

TEST(Win32Socket, TimeLimitsAreMilliseconds) {
  Connection c;
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(setReceiveTimeout(c.server, 1500));
  EXPECT_EQ(intOption(c.server, SO_RCVTIMEO), 1500);
  EXPECT_TRUE(setSendTimeout(c.server, 2250));
  EXPECT_EQ(intOption(c.server, SO_SNDTIMEO), 2250);
  EXPECT_TRUE(setReceiveTimeout(c.server, 0));
  EXPECT_EQ(intOption(c.server, SO_RCVTIMEO), 0);
  EXPECT_FALSE(setReceiveTimeout(c.server, -1));
  EXPECT_FALSE(setSendTimeout(c.server, -5));
}

TEST(Win32Socket, ATimedOutReceiveReportsTheTimeOut) {
  // On an accepted socket, and on a client socket after a bounded connect,
  // which must have left it blocking again: a non-blocking socket would fail
  // at once with WSAEWOULDBLOCK instead.
  Listener listener(true);
  ASSERT_GT(listener.port, 0);
  const SocketHandle client = openStreamSocket();
  ASSERT_TRUE(connectLoopbackSocket(client, listener.port, 5000));
  const SocketHandle server = acceptConnection(listener.socket);
  ASSERT_NE(server, kInvalidSocket);
  for (const SocketHandle socket : {server, client}) {
    SCOPED_TRACE(socket == server ? "accepted" : "client");
    ASSERT_TRUE(setReceiveTimeout(socket, 50));
    char byte;
    EXPECT_LT(recvSome(socket, &byte, 1), 0);
    EXPECT_EQ(::WSAGetLastError(), WSAETIMEDOUT);
  }
  closeSocket(server);
  closeSocket(client);
}

TEST(Win32Socket, BoundedConnectToAFullQueueEndsWithinItsTimeOut) {
  const SocketHandle listener = openStreamSocket();
  ASSERT_TRUE(bindLoopback(listener, 0, true));
  ASSERT_EQ(::listen(native(listener), 0), 0);
  const int port = localPort(listener);
  // Connections that are never accepted fill the queue: a further one
  // hears nothing back and would wait for the system's own limit.
  std::vector<SocketHandle> queued;
  for (int i = 0; i < 4; ++i) {
    const SocketHandle socket = openStreamSocket();
    if (!connectLoopbackSocket(socket, port, 500)) {
      closeSocket(socket);
      break;
    }
    queued.push_back(socket);
  }
  ASSERT_FALSE(queued.empty());
  ASSERT_LT(queued.size(), 4u) << "the queue did not fill";

  const SocketHandle late = openStreamSocket();
  const auto begin = Clock::now();
  EXPECT_FALSE(connectLoopbackSocket(late, port, 300));
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
  closeSocket(late);
  for (const SocketHandle socket : queued) closeSocket(socket);
  closeSocket(listener);
}

TEST(Win32Socket, ARefusedBoundedConnectFailsWithoutWaitingForItsTimeOut) {
  const SocketHandle bound = openStreamSocket();
  ASSERT_TRUE(bindLoopback(bound, 0, false));
  const SocketHandle socket = openStreamSocket();
  const auto begin = Clock::now();
  EXPECT_FALSE(connectLoopbackSocket(socket, localPort(bound), 60000));
  // A refusal shows in select's except set at once; reading only the write
  // set would wait the whole minute.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(30));
  closeSocket(socket);
  closeSocket(bound);
}

}  // namespace
}  // namespace corventide::platform
