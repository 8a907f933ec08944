// A loopback connection for socket tests: the accepted end and the
// connecting one, and reading one end until its peer closes.
#pragma once

#include <cstdint>
#include <string>

#include "broker/protocol/http.h"
#include "platform/socket.h"
#include "tests/support/socket_runtime.h"

namespace corventide::testing {

using platform::SocketHandle;

// One accepted loopback connection: `server` is the accepted end, `client`
// the connecting one. Both are closed when the pair goes.
class LoopbackPair {
 public:
  LoopbackPair() {
    const SocketHandle listener = platform::openStreamSocket();
    if (platform::bindLoopback(listener, 0, false) && platform::listenSocket(listener)) {
      client = connectLoopback(platform::localPort(listener));
      if (client != platform::kInvalidSocket) server = platform::acceptConnection(listener);
    }
    platform::closeSocket(listener);
  }
  ~LoopbackPair() {
    closeClient();
    platform::closeSocket(server);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  bool ok() const { return server != platform::kInvalidSocket && client != platform::kInvalidSocket; }
  void closeClient() {
    platform::closeSocket(client);
    client = platform::kInvalidSocket;
  }

  SocketHandle server = platform::kInvalidSocket;
  SocketHandle client = platform::kInvalidSocket;
};

// Everything that arrives on `socket` until its peer closes.
inline std::string readToEnd(SocketHandle socket) {
  std::string all;
  char buffer[4096];
  for (;;) {
    const std::int64_t n = platform::recvSome(socket, buffer, sizeof buffer);
    if (n <= 0) return all;
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace corventide::testing
