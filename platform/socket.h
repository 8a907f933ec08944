// TCP stream sockets on 127.0.0.1. Every socket is created close-on-exec, and
// sends never raise SIGPIPE: a peer that went away is an ordinary failure.
//
// Threads: functions are stateless; a socket is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corventide::platform {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// Keeps the socket library started for the life of the program (a no-op on
// POSIX). ok() is false when it could not be started.
class SocketRuntime {
 public:
  SocketRuntime();
  ~SocketRuntime();
  SocketRuntime(const SocketRuntime&) = delete;
  SocketRuntime& operator=(const SocketRuntime&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// A new IPv4 TCP stream socket, or kInvalidSocket.
SocketHandle openStreamSocket();
void closeSocket(SocketHandle socket);

// Binds to 127.0.0.1:port (0 to 65535; 0 takes a free port, see localPort).
// `reuseAddress` sets SO_REUSEADDR first (used for the listening socket only,
// so a restarted broker can bind over TIME_WAIT).
bool bindLoopback(SocketHandle socket, int port, bool reuseAddress);
bool listenSocket(SocketHandle socket);
// Accepts one connection (close-on-exec), or kInvalidSocket.
SocketHandle acceptConnection(SocketHandle listener);
// Connects to 127.0.0.1:port (1 to 65535; false for any other); blocking.
bool connectLoopbackSocket(SocketHandle socket, int port);
// The local port that `socket` is bound to, or -1.
int localPort(SocketHandle socket);

// One send or recv call: bytes moved, 0 when the peer closed (recv), or a
// negative value on failure or time-out.
std::int64_t sendSome(SocketHandle socket, const char* data, std::size_t length);
std::int64_t recvSome(SocketHandle socket, char* buffer, std::size_t length);

// Waits until `socket` is readable (or its peer closed, or it failed, so
// that the next recv or accept does not block): > 0 readable, 0 time-out,
// < 0 failure. A negative time-out waits without limit.
int waitReadable(SocketHandle socket, int timeoutMilliseconds);

// Per-call time limits for recv and send; 0 means none.
bool setReceiveTimeout(SocketHandle socket, int milliseconds);
bool setSendTimeout(SocketHandle socket, int milliseconds);

}  // namespace corventide::platform
