// Forwarding of one client request to a slot's llama-server and the relay of
// its answer (Broker::proxyToLlamaServer), with the forwarded bytes
// (UpstreamRequest) and the relay's bookkeeping (AnswerRelay).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The position of the first `c` at or after `from` in the pieces taken as
// one text, or none.
std::optional<std::size_t> findInPieces(const std::vector<std::string_view>& pieces, char c,
                                        std::size_t from) {
  std::size_t start = 0;  // of the current piece in the whole text
  for (const std::string_view piece : pieces) {
    if (from < start + piece.size()) {
      const std::size_t at = piece.find(c, from > start ? from - start : 0);
      if (at != std::string_view::npos) return start + at;
    }
    start += piece.size();
  }
  return std::nullopt;
}

// The bytes [from, from + count) of the pieces taken as one text, cut to
// what the text holds.
std::vector<std::string_view> slicePieces(const std::vector<std::string_view>& pieces,
                                          std::size_t from, std::size_t count) {
  std::vector<std::string_view> slice;
  std::size_t start = 0;
  for (const std::string_view piece : pieces) {
    const std::size_t end = start + piece.size();
    const std::size_t first = std::max(from, start);
    const std::size_t last = count > end - std::min(from, end) ? end : from + count;
    if (first < last) slice.push_back(piece.substr(first - start, last - first));
    start = end;
  }
  return slice;
}

std::string joinPieces(const std::vector<std::string_view>& pieces) {
  std::string text;
  for (const std::string_view piece : pieces) text.append(piece);
  return text;
}

}  // namespace

UpstreamRequest::UpstreamRequest(std::string_view request, std::string_view removedHeader,
                                 std::size_t prefixLength) {
  // removeHeader touches nothing after the head's blank line, so it runs on
  // the head alone and the rest follows unchanged.
  std::vector<std::string_view> text;
  const std::size_t headEnd = request.find(kHeadEndMarker);
  if (!removedHeader.empty() && headEnd != std::string_view::npos) {
    const std::size_t headSize = headEnd + kHeadEndMarker.size();
    head_ = removeHeader(request.substr(0, headSize), removedHeader);
    if (head_.size() != headSize) {
      text = {head_, request.substr(headSize)};
    } else {
      head_ = std::string();
    }
  }
  if (text.empty()) text = {request};

  // parseRequestLine's rule over the pieces: the bytes before the first
  // blank and those between it and the second.
  const std::optional<std::size_t> first = findInPieces(text, ' ', 0);
  const std::optional<std::size_t> second =
      first ? findInPieces(text, ' ', *first + 1) : std::nullopt;
  if (second) {
    requestLine_ = RequestLine{joinPieces(slicePieces(text, 0, *first)),
                               joinPieces(slicePieces(text, *first + 1, *second - *first - 1))};
  }

  const std::size_t cut = first ? *first + 1 : 0;
  pieces_ = slicePieces(text, 0, cut);
  for (const std::string_view piece : slicePieces(text, cut + prefixLength, std::string::npos)) {
    pieces_.push_back(piece);
  }
}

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
    if (interimBytes_ + interimSize > headLimit_) {
      headTooLarge_ = true;
      return out_;
    }
    out_.append(held_, 0, interimSize);
    interimBytes_ += interimSize;
    held_.erase(0, interimSize);
    searchFrom = 0;
    end = held_.find(kHeadEndMarker, searchFrom);
  }
  if (end == std::string::npos ? interimBytes_ + held_.size() > headLimit_
                               : interimBytes_ + end + kHeadEndMarker.size() > headLimit_) {
    headTooLarge_ = true;
    return out_;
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
                                const char* slotName, std::string_view request,
                                const std::string& routePrefix, bool resetOnFailure,
                                std::string_view removedHeader) {
  const std::int64_t startNs = platform::steadyNowNanoseconds();
  const UpstreamRequest upstreamRequest(request, removedHeader, routePrefix.size());
  const std::optional<RequestLine>& requestLine = upstreamRequest.requestLine();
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

  // A server that stops taking the request fails the send after the same
  // wait as a client that stops taking its answer.
  if (!platform::setSendTimeout(upstream, runLimits.clientSendStallMs) ||
      !sendPieces(upstream, upstreamRequest.pieces())) {
    platform::closeSocket(upstream);
    logDebug(name + " request cannot be sent to llama-server.");
    writeHttpResponse(client, 400, kCannotCallBody);
    return;
  }

  // Every wait for the server's bytes watches the client too: a request
  // whose client has gone is not worth waiting for, and a server that never
  // answers would otherwise hold this thread, and for the text slot every
  // switch of the scheduler, for ever. There is no time limit: a long
  // silent generation for a client that still waits is legitimate.
  AnswerRelay relay(requestLine && requestLine->method == "HEAD");
  const std::unique_ptr<char[]> buffer(new char[kReadSize]);
  for (;;) {
    platform::ReadableSockets ready;
    if (platform::waitEitherReadable(upstream, client, -1, ready) < 0) break;
    if (ready.second) {
      // Bytes that a client sends after its request are not for the server:
      // they are dropped. The end of its stream, or a reset, ends the request.
      if (platform::recvSome(client, buffer.get(), kReadSize) <= 0) {
        logDebug(name + " request ended because its client closed the connection.");
        break;
      }
    }
    if (!ready.first) continue;
    const std::int64_t n = platform::recvSome(upstream, buffer.get(), kReadSize);
    if (n <= 0) break;
    const std::string_view out =
        relay.take(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    if (!out.empty() && !sendAll(client, out)) break;
    if (relay.headTooLarge()) {
      logDebug(name + " answer head from llama-server is larger than " +
               std::to_string(limits::kAnswerHeadLimitBytes) + " bytes.");
      writeHttpResponse(client, 400, kCannotCallBody);
      break;
    }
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
