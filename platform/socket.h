// TCP stream sockets on 127.0.0.1. No socket ever reaches a child process
// (POSIX: created close-on-exec; Windows: not inheritable, an accepted one
// made so at once), and a send to a peer that went away is an ordinary
// failure, never a signal. Failures are results: kInvalidSocket, false or a
// negative count.
//
// Threads: functions are stateless; a socket is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corventide::platform {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// Keeps the socket library started for the life of the program (Windows
// Sockets 2.2; a no-op on POSIX). ok() is false when it could not be started.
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
// `listener` prepares a listening socket first, so that a restarted broker
// binds over TIME_WAIT while no other program can share the port (POSIX:
// SO_REUSEADDR; Windows: SO_EXCLUSIVEADDRUSE). A port that another socket
// holds fails either way.
bool bindLoopback(SocketHandle socket, int port, bool listener);
bool listenSocket(SocketHandle socket);
// Accepts one connection (close-on-exec), or kInvalidSocket.
SocketHandle acceptConnection(SocketHandle listener);
// Connects to 127.0.0.1:port (1 to 65535; false for any other). The socket
// stays blocking. A non-negative `timeoutMilliseconds` bounds the wait for
// the connection (a listener whose queue is full never answers); a negative
// one waits as long as the system does.
bool connectLoopbackSocket(SocketHandle socket, int port, int timeoutMilliseconds = -1);
// The local port that `socket` is bound to, or -1.
int localPort(SocketHandle socket);

// One send or recv call: bytes moved, 0 when the peer closed (recv), or a
// negative value on failure or time-out.
std::int64_t sendSome(SocketHandle socket, const char* data, std::size_t length);
std::int64_t recvSome(SocketHandle socket, char* buffer, std::size_t length);

// Ends the sending direction: the peer reads what was sent, then the end of
// the stream, while this side can still receive. False on failure.
bool shutdownSend(SocketHandle socket);

// Waits until `socket` is readable (or its peer closed, or it failed, so
// that the next recv or accept does not block): > 0 readable, 0 time-out,
// < 0 failure. A negative time-out waits without limit.
int waitReadable(SocketHandle socket, int timeoutMilliseconds);

// Which sockets a wait on two found readable.
struct ReadableSockets {
  bool first = false;
  bool second = false;
};

// Waits until `first` or `second` is readable, in the sense of waitReadable:
// > 0 when at least one of them is (`ready` says which), 0 time-out, < 0
// failure (`ready` then says nothing). A negative time-out waits without
// limit.
int waitEitherReadable(SocketHandle first, SocketHandle second, int timeoutMilliseconds,
                       ReadableSockets& ready);

// Per-call time limits for recv and send; 0 means none. A call that runs out
// of time fails like any other failed call.
bool setReceiveTimeout(SocketHandle socket, int milliseconds);
bool setSendTimeout(SocketHandle socket, int milliseconds);

}  // namespace corventide::platform
