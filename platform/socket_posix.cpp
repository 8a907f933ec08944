// POSIX stream sockets on 127.0.0.1. See socket.h.
//
// Every descriptor is created close-on-exec (SOCK_CLOEXEC, accept4), so that
// no socket leaks into a llama-server child forked by another thread, and
// every send passes MSG_NOSIGNAL, so that a peer that went away is a failed
// send instead of a SIGPIPE that ends the broker.

#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace corventide::platform {

namespace {

int fd(SocketHandle socket) { return static_cast<int>(socket); }

bool validPort(int port) { return port >= 0 && port <= 65535; }

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool setTimeout(SocketHandle socket, int option, int milliseconds) {
  if (socket == kInvalidSocket || milliseconds < 0) return false;
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  return setsockopt(fd(socket), SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

// Polls `count` entries, restarting after a signal with the time that is
// left. A negative time-out waits without limit. An entry that names no open
// descriptor is a failure.
int pollEntries(pollfd* entries, nfds_t count, int timeoutMilliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  int wait = timeoutMilliseconds;
  for (;;) {
    const int ready = poll(entries, count, wait);
    if (ready > 0) {
      for (nfds_t i = 0; i < count; ++i) {
        if ((entries[i].revents & POLLNVAL) != 0) return -1;
      }
      return ready;
    }
    if (ready == 0) return 0;
    if (errno != EINTR) return -1;
    if (timeoutMilliseconds >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
}

// Polls one descriptor for `events`.
int pollFor(SocketHandle socket, short events, int timeoutMilliseconds) {
  pollfd entry{};
  entry.fd = fd(socket);
  entry.events = events;
  return pollEntries(&entry, 1, timeoutMilliseconds);
}

}  // namespace

SocketRuntime::SocketRuntime() : ok_(true) {}
SocketRuntime::~SocketRuntime() = default;

SocketHandle openStreamSocket() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return s < 0 ? kInvalidSocket : static_cast<SocketHandle>(s);
}

void closeSocket(SocketHandle socket) {
  // Not retried on EINTR: Linux releases the descriptor whatever close reports,
  // and a retry could close a descriptor that another thread just opened.
  if (socket != kInvalidSocket) ::close(fd(socket));
}

bool bindLoopback(SocketHandle socket, int port, bool listener) {
  if (socket == kInvalidSocket || !validPort(port)) return false;
  if (listener) {
    // Linux still refuses a port that another socket listens on.
    const int on = 1;
    if (setsockopt(fd(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
  }
  const sockaddr_in address = loopbackAddress(port);
  return ::bind(fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool listenSocket(SocketHandle socket) {
  if (socket == kInvalidSocket) return false;
  return ::listen(fd(socket), SOMAXCONN) == 0;
}

SocketHandle acceptConnection(SocketHandle listener) {
  if (listener == kInvalidSocket) return kInvalidSocket;
  for (;;) {
    const int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) return static_cast<SocketHandle>(s);
    if (errno != EINTR) return kInvalidSocket;
  }
}

bool connectLoopbackSocket(SocketHandle socket, int port, int timeoutMilliseconds) {
  if (socket == kInvalidSocket || port < 1 || port > 65535) return false;
  const sockaddr_in address = loopbackAddress(port);
  const bool bounded = timeoutMilliseconds >= 0;
  const int flags = ::fcntl(fd(socket), F_GETFL);
  if (flags < 0) return false;
  if (bounded && ::fcntl(fd(socket), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool connected =
      ::connect(fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // A connect that is under way (non-blocking, or interrupted by a signal)
  // goes on in the background: wait for its outcome instead of calling
  // connect again.
  if (!connected && (errno == EINPROGRESS || errno == EINTR) &&
      pollFor(socket, POLLOUT, timeoutMilliseconds) > 0) {
    int error = 0;
    socklen_t length = sizeof error;
    connected = getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  if (bounded && ::fcntl(fd(socket), F_SETFL, flags) != 0) return false;
  return connected;
}

int localPort(SocketHandle socket) {
  if (socket == kInvalidSocket) return -1;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return -1;
  }
  return ntohs(address.sin_port);
}

std::int64_t sendSome(SocketHandle socket, const char* data, std::size_t length) {
  if (socket == kInvalidSocket) return -1;
  for (;;) {
    const ssize_t n = ::send(fd(socket), data, length, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

std::int64_t recvSome(SocketHandle socket, char* buffer, std::size_t length) {
  if (socket == kInvalidSocket) return -1;
  for (;;) {
    const ssize_t n = ::recv(fd(socket), buffer, length, 0);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

bool shutdownSend(SocketHandle socket) {
  if (socket == kInvalidSocket) return false;
  return ::shutdown(fd(socket), SHUT_WR) == 0;
}

int waitReadable(SocketHandle socket, int timeoutMilliseconds) {
  if (socket == kInvalidSocket) return -1;
  return pollFor(socket, POLLIN, timeoutMilliseconds);
}

int waitEitherReadable(SocketHandle first, SocketHandle second, int timeoutMilliseconds,
                       ReadableSockets& ready) {
  ready = ReadableSockets{};
  if (first == kInvalidSocket || second == kInvalidSocket) return -1;
  pollfd entries[2]{};
  entries[0].fd = fd(first);
  entries[0].events = POLLIN;
  entries[1].fd = fd(second);
  entries[1].events = POLLIN;
  const int result = pollEntries(entries, 2, timeoutMilliseconds);
  if (result <= 0) return result;
  // An end, a reset or an error shows as POLLHUP or POLLERR: the next recv
  // reports it without blocking, as for data.
  ready.first = entries[0].revents != 0;
  ready.second = entries[1].revents != 0;
  return result;
}

bool setReceiveTimeout(SocketHandle socket, int milliseconds) {
  return setTimeout(socket, SO_RCVTIMEO, milliseconds);
}

bool setSendTimeout(SocketHandle socket, int milliseconds) {
  return setTimeout(socket, SO_SNDTIMEO, milliseconds);
}

}  // namespace corventide::platform
