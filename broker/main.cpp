// llm-broker: runs the broker (--port N [-debug]) or asks a running one to
// stop (--shutdown). It writes nothing to the console in any case: what it has
// to report is its exit code (0 orderly stop, 1 bad command line or an error
// that ended the run, 2 the listening socket, 3 the job), its HTTP answers and
// its logs.
#include <exception>

#include "broker/run.h"
#include "platform/socket.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  // Every send already avoids the broken-pipe signal; this covers any other
  // write to a peer that went away. A failure leaves only those other writes
  // exposed; the broker runs on.
  static_cast<void>(corventide::platform::ignoreBrokenPipeSignal());
  const corventide::platform::SocketRuntime sockets;
  if (!sockets.ok()) return 1;

  int exitCode = 1;
  try {
    const corventide::CommandLine commandLine =
        corventide::parseCommandLine(corventide::platform::commandLineArguments(argc, argv));
    switch (commandLine.mode) {
      case corventide::CommandLine::Mode::Shutdown:
        exitCode = corventide::runShutdownClient();
        break;
      case corventide::CommandLine::Mode::Run:
        exitCode = corventide::runBroker(commandLine.port, commandLine.debug);
        break;
      case corventide::CommandLine::Mode::Invalid:
        exitCode = 1;
        break;
    }
  } catch (const std::exception&) {
    exitCode = 1;
  }
  return exitCode;  // the socket runtime is cleaned up after this
}
