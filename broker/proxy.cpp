// Forwarding of one client request to a slot's llama-server and the relay of
// its answer (Broker::proxyToLlamaServer), with the relay's bookkeeping
// (AnswerRelay).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/adapters.h"
#include "broker/broker.h"
#include "broker/llama_slot.h"
#include "broker/protocol/http.h"
#include "platform/socket.h"
#include "platform/system.h"

namespace corventide {

namespace {

constexpr std::string_view kHeadEndMarker = "\r\n\r\n";
constexpr std::string_view kInsertedLine = "\r\nConnection: close";
constexpr std::string_view kLastChunkMarker = "\r\n0\r\n\r\n";
constexpr std::string_view kCannotCallBody = "{\"error\":\"unable to call llama-server\"}";
constexpr std::size_t kReadSize = 8192;

// True when the end marker of a chunked body occurs in `tail` followed by
// `data`, where `tail` holds the body bytes just before `data`.
bool lastChunkIn(std::string_view tail, std::string_view data) {
  std::string boundary(tail);
  boundary.append(data.substr(0, std::min(data.size(), kLastChunkMarker.size() - 1)));
  return boundary.find(kLastChunkMarker) != std::string::npos ||
         data.find(kLastChunkMarker) != std::string_view::npos;
}

// The last bytes of `tail` followed by `data`, fewer than the end marker.
std::string newTail(std::string_view tail, std::string_view data) {
  const std::size_t keep = kLastChunkMarker.size() - 1;
  if (data.size() >= keep) return std::string(data.substr(data.size() - keep));
  std::string joined(tail);
  joined.append(data);
  return joined.size() > keep ? joined.substr(joined.size() - keep) : joined;
}

// True when `answer` begins with an interim head, which a further head
// follows: a status line "HTTP/..." with a 1xx code. 101 Switching Protocols
// ends HTTP on the connection, so it is final.
bool startsWithInterimHead(std::string_view answer) {
  const std::string_view line = answer.substr(0, answer.find("\r\n"));
  if (!line.starts_with("HTTP/")) return false;
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return false;
  const std::string_view code = line.substr(blank + 1, 3);
  if (line.size() > blank + 4 && line[blank + 4] != ' ') return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return code[0] == '1' && digit(code[1]) && digit(code[2]) && code != "101";
}

}  // namespace

std::string_view AnswerRelay::take(std::string_view received) {
  answerBytes_ += received.size();
  if (headSeen()) {
    // The body bytes handed out with the head are no longer needed.
    if (held_.size() > headEnd_ + kHeadEndMarker.size()) {
      held_.resize(headEnd_ + kHeadEndMarker.size());
      held_.shrink_to_fit();
    }
    if (!out_.empty()) {
      out_.clear();
      out_.shrink_to_fit();
    }
    if (chunked_ && !complete_) {
      if (lastChunkIn(bodyTail_, received)) complete_ = true;
      bodyTail_ = newTail(bodyTail_, received);
    }
    if (hasExpectedSize_ && answerBytes_ - interimBytes_ >= expectedSize_) complete_ = true;
    return received;
  }

  // A head end may straddle the previous read: search its last bytes again.
  std::size_t searchFrom =
      held_.size() >= kHeadEndMarker.size() - 1 ? held_.size() - (kHeadEndMarker.size() - 1) : 0;
  held_.append(received);
  out_.clear();
  std::size_t end = held_.find(kHeadEndMarker, searchFrom);
  // Interim heads go out unchanged, each as soon as it is complete; the final
  // answer follows them.
  while (end != std::string::npos && startsWithInterimHead(held_)) {
    const std::size_t interimSize = end + kHeadEndMarker.size();
    out_.append(held_, 0, interimSize);
    interimBytes_ += interimSize;
    held_.erase(0, interimSize);
    searchFrom = 0;
    end = held_.find(kHeadEndMarker, searchFrom);
  }
  if (end == std::string::npos) return out_;

  held_.insert(end, kInsertedLine);
  answerBytes_ += kInsertedLine.size();
  headEnd_ = end + kInsertedLine.size();

  const std::optional<std::uint64_t> expected = expectedResponseSize(held_, headEnd_);
  hasExpectedSize_ = expected.has_value();
  expectedSize_ = expected.value_or(0);
  chunked_ = isChunkedTransfer(held_, headEnd_);

  const std::string_view body = std::string_view(held_).substr(headEnd_ + kHeadEndMarker.size());
  if (chunked_) {
    complete_ = lastChunkIn({}, body);
    bodyTail_ = newTail({}, body);
  }
  if (hasExpectedSize_ && answerBytes_ - interimBytes_ >= expectedSize_) complete_ = true;
  if (headRequest_) complete_ = true;
  if (out_.empty()) return held_;
  out_.append(held_);
  return out_;
}

std::string AnswerRelay::statusLine() const {
  const std::size_t lineEnd = held_.find("\r\n");
  if (lineEnd == std::string::npos) return "no HTTP response";
  return held_.substr(0, lineEnd);
}

void Broker::proxyToLlamaServer(platform::SocketHandle client, LlamaSlot& slot,
                                const char* slotName, const std::string& request,
                                const std::string& routePrefix, bool resetOnFailure) {
  const std::int64_t startNs = platform::steadyNowNanoseconds();
  const std::optional<RequestLine> requestLine = parseRequestLine(request);
  const std::string name(slotName);

  std::int32_t port = 0;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.configured || !slot.running()) {
      if (resetOnFailure) slot.reset();
      logDebug(name + " request rejected because its llama-server is unavailable.");
      writeHttpResponse(client, 404, kUnavailableBody);
      return;
    }
    port = slot.port;
  }

  const platform::SocketHandle upstream = connectLoopback(port);
  if (upstream == platform::kInvalidSocket) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    // A server that another thread started meanwhile on another port stays.
    if (resetOnFailure && slot.port == port) slot.reset();
    logDebug(name + " request cannot connect to port " + std::to_string(port) + ".");
    writeHttpResponse(client, 404, kUnavailableBody);
    return;
  }

  // Cut the route prefix from the front of the target: "/text/x" becomes "/x".
  std::string upstreamRequest = request;
  const std::size_t blank = upstreamRequest.find(' ');
  upstreamRequest.erase(blank == std::string::npos ? 0 : blank + 1, routePrefix.size());
  if (!sendAll(upstream, upstreamRequest)) {
    platform::closeSocket(upstream);
    logDebug(name + " request cannot be sent to llama-server.");
    writeHttpResponse(client, 400, kCannotCallBody);
    return;
  }
  upstreamRequest = std::string();

  AnswerRelay relay(requestLine && requestLine->method == "HEAD");
  const std::unique_ptr<char[]> buffer(new char[kReadSize]);
  for (;;) {
    const std::int64_t n = platform::recvSome(upstream, buffer.get(), kReadSize);
    if (n <= 0) break;
    const std::string_view out =
        relay.take(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    if (!out.empty() && !sendAll(client, out)) break;
    if (relay.complete()) break;
  }
  platform::closeSocket(upstream);

  const std::string what =
      requestLine ? requestLine->method + " " + requestLine->target : std::string("request");
  const std::int64_t elapsedMs = (platform::steadyNowNanoseconds() - startNs) / 1'000'000;
  logDebug(name + " " + what + " completed: " + relay.statusLine() + ", " +
           std::to_string(relay.answerBytes()) + " bytes in " + std::to_string(elapsedMs) + " ms.");
}

}  // namespace corventide
