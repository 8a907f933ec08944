// runBroker: the start steps, the accept loop with its idle rule, the drain
// and the stop sequence of one broker run; the command line and the
// --shutdown client that main calls.
#include "broker/run.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "broker/adapters.h"
#include "broker/endpoint_file.h"
#include "broker/protocol/http.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "scheduler/text_scheduler.h"

namespace corventide {

namespace {

constexpr std::string_view kShutdownRequest =
    "POST /broker/shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
static_assert(kShutdownRequest.size() == 89);

// The listening socket of one run; closed once, by the stop sequence or when
// the run ends otherwise.
class Listener {
 public:
  Listener() = default;
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // A blocking socket bound to 127.0.0.1:port and listening. False: nothing
  // is left open.
  bool open(std::int32_t port) {
    socket_ = platform::openStreamSocket();
    if (socket_ == platform::kInvalidSocket) return false;
    if (!platform::bindLoopback(socket_, port, true) || !platform::listenSocket(socket_)) {
      close();
      return false;
    }
    return true;
  }

  void close() {
    if (socket_ != platform::kInvalidSocket) {
      platform::closeSocket(socket_);
      socket_ = platform::kInvalidSocket;
    }
  }

  platform::SocketHandle handle() const { return socket_; }

 private:
  platform::SocketHandle socket_ = platform::kInvalidSocket;
};

// Hands one accepted connection to a thread of its own. A thread that cannot
// be started does not end the broker: the connection is closed unanswered
// and uncounted, and the loop goes on.
void serveConnection(Broker& broker, platform::SocketHandle client) {
  broker.activeConnections.fetch_add(1);
  Broker* record = &broker;
  bool started = false;
  try {
    started = platform::startDetachedThread([record, client] { record->handleClient(client); });
  } catch (const std::bad_alloc&) {
    started = false;
  }
  if (!started) {
    platform::closeSocket(client);
    broker.activeConnections.fetch_sub(1);
    broker.logDebug("Connection thread could not be started.");
  }
}

// True once the broker has been idle for its limit: no connection is being
// served and the latest one (or the start) began that long ago.
bool idleLimitReached(Broker& broker) {
  std::int64_t idle = 0;
  {
    std::lock_guard<std::mutex> lock(broker.activityMutex);
    idle = platform::steadyNowNanoseconds() - broker.lastActivity;
  }
  return idle >= broker.runLimits.idleLimitNs;
}

// The accept loop: returns once a stop has been requested (by a client or by
// the idle rule) and no accepted connection is still being served.
void serveUntilStopped(Broker& broker, const Listener& listener) {
  for (;;) {
    if (!broker.stopRequested.load()) {
      const int ready = platform::waitReadable(listener.handle(), limits::kAcceptWaitMs);
      bool failed = ready < 0;
      if (ready > 0) {
        const platform::SocketHandle client = platform::acceptConnection(listener.handle());
        if (client != platform::kInvalidSocket) {
          serveConnection(broker, client);
        } else {
          failed = true;
        }
      }
      // A failure such as a full descriptor table comes back at once on the
      // next try while the connection still waits: pause, so the loop does
      // not spin, and serve again once the cause has gone.
      if (failed) platform::sleepMilliseconds(limits::kAcceptRetryPauseMs);
    }
    if (broker.activeConnections.load() == 0 && idleLimitReached(broker)) {
      broker.stopRequested.exchange(true);
    }
    if (broker.stopRequested.load()) {
      if (broker.activeConnections.load() == 0) return;
      platform::sleepMilliseconds(limits::kDrainPauseMs);
    }
  }
}

// Waits until no connection thread uses the record, for at most `limitMs`.
bool waitForConnections(Broker& broker, std::int64_t limitMs) {
  const std::int64_t deadline = platform::steadyNowNanoseconds() + limitMs * 1'000'000;
  while (broker.activeConnections.load() != 0) {
    if (platform::steadyNowNanoseconds() >= deadline) return false;
    platform::sleepMilliseconds(limits::kDrainPauseMs);
  }
  return true;
}

// Teardown of a run that an exception ends. Connection threads may still run
// here, so the slots are reset under their mutexes, and the record is only
// given up once every connection has ended. With the scheduler stopped, the
// children killed and the listener closed, each connection ends within its
// client time limits; should one still run after that, the process ends at
// once, since the record and the scheduler it uses must not be destroyed.
void abandonRun(Broker& broker, TextScheduler& scheduler, Listener& listener) {
  broker.stopRequested.exchange(true);
  listener.close();
  scheduler.stop();
  {
    std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
    broker.textSlot.reset();
  }
  {
    std::lock_guard<std::mutex> lock(broker.embeddingSlot.mutex);
    broker.embeddingSlot.reset();
  }
  broker.job->close();
  // A request is read within its limit from the connection's start, a
  // refusal drains for a bounded time, and every send waits at most its stall.
  const std::int64_t boundMs = static_cast<std::int64_t>(broker.runLimits.clientRequestLimitMs) +
                               limits::kClientDrainMs + broker.runLimits.clientSendStallMs +
                               limits::kStopWaitMs;
  if (!waitForConnections(broker, boundMs)) std::_Exit(1);
  // A connection that ended meanwhile may have left a child in a slot (the
  // closed job has killed it); no other thread uses the slots now.
  broker.textSlot.reset();
  broker.embeddingSlot.reset();
}

}  // namespace

int runBroker(std::int32_t port, bool debug, const RunLimits& limits) {
  Broker broker(port, debug);
  broker.runLimits = limits;

  broker.job = platform::Job::create();
  if (!broker.job) return 3;

  WindowsTextProcess process(&broker, &broker.textSlot);
  WindowsTextHealth health(&broker, &broker.textSlot);
  SteadyTextClock clock;
  // The worker thread starts here; should it fail to, the exception leaves
  // with nothing else running (the job closes with the record).
  TextScheduler scheduler(process, health, clock, schedulerLogCallback(&broker));
  broker.scheduler = &scheduler;

  Listener listener;
  if (!listener.open(port)) {
    broker.job->close();
    return 2;  // the scheduler is destroyed (stopped and joined), then the record
  }

  try {
    writeEndpointFile(port);
    broker.logDebug("Broker started in debug mode on port " + std::to_string(port) + ".");
    serveUntilStopped(broker, listener);

    // The stop sequence. No connection thread is left, so the slots are
    // reset without their mutexes.
    listener.close();
    scheduler.stop();
    broker.textSlot.reset();
    broker.embeddingSlot.reset();
    broker.job->close();
    // A second broker on the same data directory may have published its own
    // file since; that one stays.
    deleteOwnEndpointFile(port);
  } catch (...) {
    abandonRun(broker, scheduler, listener);
    throw;
  }
  return 0;  // the scheduler is destroyed, then the record
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine result;
  const std::size_t count = arguments.size();
  if (count == 1 && arguments[0] == "--shutdown") {
    result.mode = CommandLine::Mode::Shutdown;
    return result;
  }
  if (count != 2 && count != 3) return result;
  if (arguments[0] != "--port") return result;
  if (count == 3 && arguments[2] != "-debug") return result;
  // The conversion reads up to the first NUL, as from a C string.
  const std::optional<std::int32_t> port = convertDecimalInt32(arguments[1].c_str());
  if (!port || *port < 1 || *port > 65535) return result;
  result.mode = CommandLine::Mode::Run;
  result.port = *port;
  result.debug = count == 3;
  return result;
}

int runShutdownClient(int polls, int pauseMs) {
  const std::optional<std::int32_t> port = readEndpointPort();
  if (!port) return 0;
  const platform::SocketHandle socket = connectLoopback(*port);
  if (socket == platform::kInvalidSocket) {
    // Nobody listens there: the file is stale.
    deleteEndpointFile();
    return 0;
  }
  // A failed send shows only in the polls below.
  sendAll(socket, kShutdownRequest);
  platform::closeSocket(socket);
  for (int poll = 0; poll < polls; ++poll) {
    platform::sleepMilliseconds(pauseMs);
    if (!readEndpointPort()) return 0;
  }
  return 1;
}

}  // namespace corventide
