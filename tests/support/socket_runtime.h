// The socket library started for the whole test program (Windows Sockets
// needs it before the first socket; a no-op on POSIX), as the broker's main
// does it for the program.
#pragma once

#include "platform/socket.h"

namespace corventide::testing {

inline platform::SocketRuntime testSocketRuntime;

}  // namespace corventide::testing
