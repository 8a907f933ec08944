// The broker's implementations of the text scheduler's interfaces, bound to
// the broker's text slot:
//   SteadyTextClock      the monotonic clock the broker measures every interval with
//   WindowsTextProcess   starts and stops the text llama-server
//   WindowsTextHealth    probes the text llama-server and waits for its readiness
//   SocketTextProxy      forwards one admitted "/text/" request and relays its answer
//   schedulerLogCallback hands each scheduler line to Broker::logDebug
// The names are kept on every platform; the classes are thin and add no failure
// handling of their own: they take the text slot's mutex where the routine they
// call needs it and call one broker routine with the slot name "text".
//
// Lifetime: every pointer is borrowed, and so is SocketTextProxy's request.
// The Broker record and its slots outlive every adapter (all live in one run
// of runBroker); no adapter frees or closes what it points to.
// SocketTextProxy does not own the client socket.
//
// Threads: WindowsTextProcess and WindowsTextHealth are called on the scheduler
// worker only, one call at a time. SocketTextProxy::forward runs on the
// connection thread that asked for the inference. schedulerLogCallback and
// SteadyTextClock may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/broker.h"
#include "broker/protocol/http.h"
#include "platform/socket.h"
#include "scheduler/model_config.h"
#include "scheduler/text_scheduler.h"

namespace corventide {

class SteadyTextClock : public TextClock {
 public:
  // Nanoseconds of the platform's steady clock.
  std::int64_t now() override;
};

class WindowsTextProcess : public TextProcess {
 public:
  WindowsTextProcess(Broker* broker, LlamaSlot* slot) : broker(broker), slot(slot) {}

  // Starts the text llama-server under the slot's mutex; passes back the
  // start's result and error text unchanged.
  bool start(const ModelConfig& config, std::string& error) override;
  // Resets the slot (ends the child, joins its reader) under the slot's mutex.
  void stop() override;

  Broker* broker;
  LlamaSlot* slot;
};

class WindowsTextHealth : public TextHealth {
 public:
  WindowsTextHealth(Broker* broker, LlamaSlot* slot) : broker(broker), slot(slot) {}

  // False without a probe unless the slot is configured and its child runs;
  // otherwise the result of one health probe, made without the slot's mutex.
  bool isHealthy() override;
  // Holds the slot's mutex for the whole readiness wait, whose deadline is
  // broker->runLimits.readinessDeadlineNs.
  bool waitUntilReady(std::string& error) override;

  Broker* broker;
  LlamaSlot* slot;
};

// The request header that names the model of a "/text/" request; its lines
// are not forwarded.
inline constexpr std::string_view kModelIdHeader = "X-Corventide-Model-Id";

class SocketTextProxy : public TextProxy {
 public:
  // `request` is the client's request as read; it is borrowed and must
  // outlive the proxy (the connection thread holds both).
  SocketTextProxy(Broker* broker, platform::SocketHandle client, std::string_view request)
      : broker(broker), client(client), request(request) {}

  // Forwards `request` without its model-id header lines and with "/text"
  // cut from its target, and relays the answer to `client`; never resets
  // the text slot. The generation is not used.
  void forward(std::uint64_t generation) override;

  Broker* broker;
  platform::SocketHandle client;
  std::string_view request;
};

// One client request as llama-server receives it: without the lines of one
// header (none when its name is empty; removeHeader's rule), and with as many
// bytes as the route prefix is long cut right after its first blank (at its
// start when it has none), so that "/text/x" becomes "/x". Only a head that
// loses header lines is copied; every other byte, the body's included, is a
// view of the client's request, which must outlive this object.
class UpstreamRequest {
 public:
  UpstreamRequest(std::string_view request, std::string_view removedHeader,
                  std::size_t prefixLength);
  UpstreamRequest(const UpstreamRequest&) = delete;
  UpstreamRequest& operator=(const UpstreamRequest&) = delete;

  // The forwarded bytes: these pieces one after the other.
  const std::vector<std::string_view>& pieces() const { return pieces_; }
  // The request line of the request without the header's lines, before the
  // cut (parseRequestLine's rule): the method and the target as the client
  // sent it.
  const std::optional<RequestLine>& requestLine() const { return requestLine_; }

 private:
  std::string head_;  // the head without the header's lines, when it had any
  std::vector<std::string_view> pieces_;
  std::optional<RequestLine> requestLine_;
};

// The bookkeeping of one relayed llama-server answer, as
// Broker::proxyToLlamaServer runs it over both slots. Interim heads (1xx
// other than 101, such as "100 Continue") go to the client unchanged as soon
// as each is complete. The final answer is held back until its head is
// complete, then "\r\nConnection: close" is inserted after the head's last
// line, and after every read the relay decides whether the answer is
// complete: its length reached head end + 4 + Content-Length, or a chunked
// body showed "\r\n0\r\n\r\n" at or after its first byte; the answer to a HEAD
// request ends with its head. The heads are bounded: an answer whose heads
// run past the head limit before the final one ends is refused, so an
// upstream that never ends its head costs no more than the limit. Once the
// head has gone out it keeps only the head, a byte count and the last few
// body bytes, so a long streamed answer costs flat memory and time linear in
// its length.
//
// Threads: one relay belongs to one call; not shared.
class AnswerRelay {
 public:
  // `headRequest`: the request was HEAD, whose answer has no body whatever
  // its head says. `headLimit`: the most bytes that the answer's heads, the
  // interim ones and the final one with its blank line, may take together.
  explicit AnswerRelay(bool headRequest = false,
                       std::size_t headLimit = limits::kAnswerHeadLimitBytes)
      : headRequest_(headRequest), headLimit_(headLimit) {}

  // Takes the bytes of one read and returns what goes to the client now:
  // interim heads as they complete; nothing more while the final head is
  // incomplete, then the held bytes with the inserted line, then each read
  // as it is. The view stays valid until the next call.
  std::string_view take(std::string_view received);

  // True once the final head has been seen (and handed out by take).
  bool headSeen() const { return headEnd_ != std::string::npos; }
  // True once more than the head limit has arrived before the final head
  // ended: the answer cannot be relayed, and take must not be called again.
  // What take handed out before (interim heads within the limit) stays.
  bool headTooLarge() const { return headTooLarge_; }
  // The verdict of the end tests after the last take.
  bool complete() const { return complete_; }
  // Bytes received, plus the 19 inserted once the final head was seen.
  std::uint64_t answerBytes() const { return answerBytes_; }
  // The bytes before the final answer's first "\r\n", or "no HTTP response"
  // when no line end of it has arrived.
  std::string statusLine() const;

 private:
  bool headRequest_;
  std::size_t headLimit_;
  bool headTooLarge_ = false;
  std::string held_;  // the final answer until its head is seen; then the head only
  std::string out_;   // what one take hands out when interim heads are among it
  std::size_t headEnd_ = std::string::npos;  // in the changed text
  std::uint64_t answerBytes_ = 0;
  std::uint64_t interimBytes_ = 0;  // bytes of the interim heads before the final answer
  std::uint64_t expectedSize_ = 0;  // of the final answer, from its first byte
  bool hasExpectedSize_ = false;
  bool chunked_ = false;
  bool complete_ = false;
  std::string bodyTail_;  // the last body bytes, fewer than the end marker
};

// The scheduler's logger: holds the Broker pointer and nothing else.
struct schedulerLogCallback {
  schedulerLogCallback(Broker* broker) : broker(broker) {}  // NOLINT: converts on purpose
  void operator()(const std::string& line) const;

  Broker* broker;
};

}  // namespace corventide
