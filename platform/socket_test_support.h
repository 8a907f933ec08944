// Sockets for the platform tests: a listener on a free loopback port, a
// connected pair, and a port that a closed connection leaves in TIME_WAIT,
// all made with the calls under test. The socket library is started for the
// whole test program (Windows Sockets needs that before any socket).
//
// Threads: each object belongs to one test thread.
#pragma once

#include "platform/socket.h"

namespace corventide::platform::sockettest {

inline const SocketRuntime kRuntime;

// A socket listening on a free loopback port; `asListener` is bindLoopback's
// listening-socket preparation.
struct Listener {
  explicit Listener(bool asListener = false) {
    socket = openStreamSocket();
    if (bindLoopback(socket, 0, asListener) && listenSocket(socket)) port = localPort(socket);
  }
  ~Listener() { closeSocket(socket); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  SocketHandle socket = kInvalidSocket;
  int port = -1;
};

// A connected pair: `client` connected to the listener, `server` accepted.
struct Connection {
  explicit Connection(bool asListener = false) : listener(asListener) {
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

// A port whose listener is gone while the server side of a connection on it
// waits in TIME_WAIT (the server end closed first); -1 on failure.
inline int portInTimeWait() {
  Connection c(true);
  if (!c.ok()) return -1;
  const int port = c.listener.port;
  closeSocket(c.server);
  c.server = kInvalidSocket;
  char byte;
  // The client sees the end: the server side's close has gone through.
  if (recvSome(c.client, &byte, 1) != 0) return -1;
  return port;
}

}  // namespace corventide::platform::sockettest
