// Windows Sockets 2.2 stream sockets on 127.0.0.1. See socket.h.
//
// Sockets are made with WSASocketW as overlapped and not inheritable:
// overlapped, because the SO_RCVTIMEO and SO_SNDTIMEO limits hold only on
// such sockets under some Windows Sockets implementations; not inheritable,
// so that no llama-server child can keep the listening port or a client's
// connection open. An accepted socket is made not inheritable at once, as it
// may come back inheritable even from a listener that is not. A listening
// socket takes SO_EXCLUSIVEADDRUSE: SO_REUSEADDR would let another program
// bind the same port and take the broker's clients.
#include "platform/socket.h"

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

namespace corventide::platform {

namespace {

SOCKET native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

SocketHandle fromNative(SOCKET socket) {
  return socket == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(socket);
}

bool validPort(int port) { return port >= 0 && port <= 65535; }

bool loopbackAddress(int port, sockaddr_in& address) {
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  return ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) == 1;
}

// A select() time-out for `milliseconds` (not negative).
timeval timeLimit(int milliseconds) {
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = (milliseconds % 1000) * 1000;
  return limit;
}

bool setTimeout(SocketHandle socket, int option, int milliseconds) {
  if (socket == kInvalidSocket || milliseconds < 0) return false;
  const DWORD limit = static_cast<DWORD>(milliseconds);
  return ::setsockopt(native(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&limit),
                      sizeof limit) == 0;
}

bool setBlocking(SocketHandle socket, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ::ioctlsocket(native(socket), FIONBIO, &nonBlocking) == 0;
}

// The outcome of a non-blocking connect that is under way: select on the
// write set (connected) and the except set (refused), then SO_ERROR.
bool awaitConnect(SocketHandle socket, int timeoutMilliseconds) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(native(socket), &writable);
  FD_SET(native(socket), &failed);
  timeval limit = timeLimit(timeoutMilliseconds);
  if (::select(0, nullptr, &writable, &failed, &limit) <= 0) return false;
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                   &length) != 0) {
    return false;
  }
  return error == 0 && !FD_ISSET(native(socket), &failed) && FD_ISSET(native(socket), &writable);
}

int clampedLength(std::size_t length) {
  return static_cast<int>(std::min<std::size_t>(length, INT_MAX));
}

}  // namespace

SocketRuntime::SocketRuntime() {
  WSADATA data;
  ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

SocketRuntime::~SocketRuntime() {
  if (ok_) ::WSACleanup();
}

SocketHandle openStreamSocket() {
  return fromNative(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

void closeSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::closesocket(native(socket));
}

bool bindLoopback(SocketHandle socket, int port, bool listener) {
  if (socket == kInvalidSocket || !validPort(port)) return false;
  if (listener) {
    const BOOL on = TRUE;
    if (::setsockopt(native(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0) {
      return false;
    }
  }
  sockaddr_in address;
  if (!loopbackAddress(port, address)) return false;
  return ::bind(native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool listenSocket(SocketHandle socket) {
  if (socket == kInvalidSocket) return false;
  return ::listen(native(socket), SOMAXCONN) == 0;
}

SocketHandle acceptConnection(SocketHandle listener) {
  if (listener == kInvalidSocket) return kInvalidSocket;
  const SOCKET accepted = ::accept(native(listener), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) return kInvalidSocket;
  // A connection that could be inherited must not be handed out: a child
  // started meanwhile would keep it open after the broker has closed it.
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0)) {
    ::closesocket(accepted);
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(accepted);
}

bool connectLoopbackSocket(SocketHandle socket, int port, int timeoutMilliseconds) {
  if (socket == kInvalidSocket || port < 1 || port > 65535) return false;
  sockaddr_in address;
  if (!loopbackAddress(port, address)) return false;
  const sockaddr* target = reinterpret_cast<const sockaddr*>(&address);
  if (timeoutMilliseconds < 0) return ::connect(native(socket), target, sizeof address) == 0;

  if (!setBlocking(socket, false)) return false;
  bool connected = ::connect(native(socket), target, sizeof address) == 0;
  if (!connected && ::WSAGetLastError() == WSAEWOULDBLOCK) {
    connected = awaitConnect(socket, timeoutMilliseconds);
  }
  // The socket stays blocking for its user.
  if (!setBlocking(socket, true)) return false;
  return connected;
}

int localPort(SocketHandle socket) {
  if (socket == kInvalidSocket) return -1;
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return -1;
  }
  return ntohs(address.sin_port);
}

std::int64_t sendSome(SocketHandle socket, const char* data, std::size_t length) {
  if (socket == kInvalidSocket) return -1;
  const int sent = ::send(native(socket), data, clampedLength(length), 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

std::int64_t recvSome(SocketHandle socket, char* buffer, std::size_t length) {
  if (socket == kInvalidSocket) return -1;
  const int received = ::recv(native(socket), buffer, clampedLength(length), 0);
  return received == SOCKET_ERROR ? -1 : received;
}

bool shutdownSend(SocketHandle socket) {
  if (socket == kInvalidSocket) return false;
  return ::shutdown(native(socket), SD_SEND) == 0;
}

int waitReadable(SocketHandle socket, int timeoutMilliseconds) {
  if (socket == kInvalidSocket) return -1;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(native(socket), &readable);
  timeval limit{};
  if (timeoutMilliseconds >= 0) limit = timeLimit(timeoutMilliseconds);
  const int ready =
      ::select(0, &readable, nullptr, nullptr, timeoutMilliseconds >= 0 ? &limit : nullptr);
  return ready == SOCKET_ERROR ? -1 : ready;
}

int waitEitherReadable(SocketHandle first, SocketHandle second, int timeoutMilliseconds,
                       ReadableSockets& ready) {
  ready = ReadableSockets{};
  if (first == kInvalidSocket || second == kInvalidSocket) return -1;
  // A closed or reset connection is in the read set too: its next recv
  // reports the end without blocking.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(native(first), &readable);
  FD_SET(native(second), &readable);
  timeval limit{};
  if (timeoutMilliseconds >= 0) limit = timeLimit(timeoutMilliseconds);
  const int result =
      ::select(0, &readable, nullptr, nullptr, timeoutMilliseconds >= 0 ? &limit : nullptr);
  if (result == SOCKET_ERROR) return -1;
  if (result == 0) return 0;
  ready.first = FD_ISSET(native(first), &readable) != 0;
  ready.second = FD_ISSET(native(second), &readable) != 0;
  return result;
}

bool setReceiveTimeout(SocketHandle socket, int milliseconds) {
  return setTimeout(socket, SO_RCVTIMEO, milliseconds);
}

bool setSendTimeout(SocketHandle socket, int milliseconds) {
  return setTimeout(socket, SO_SNDTIMEO, milliseconds);
}

}  // namespace corventide::platform
