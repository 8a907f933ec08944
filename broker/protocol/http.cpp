// HTTP/1.1 message helpers over blocking stream sockets. See http.h.

#include "broker/protocol/http.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "platform/system.h"

namespace corventide {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";
constexpr std::size_t kReadSize = 8192;

bool isDecimalSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The unsigned decimal rule shared by both widths: white space, an optional
// sign, the longest run of digits (what follows is ignored); no digit or a
// value above `maximum` fails; after '-' the value is negated modulo
// maximum + 1.
std::optional<std::uint64_t> readUnsignedDecimal(std::string_view text, std::uint64_t maximum) {
  std::size_t i = 0;
  while (i < text.size() && isDecimalSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t firstDigit = i;
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (maximum - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (i == firstDigit || overflow) return std::nullopt;
  if (negative) value = (maximum - value + 1) & maximum;
  return value;
}

// One header line of a message: where it starts, where its colon stands and
// where its "\r\n" begins.
struct HeaderLine {
  std::size_t start;
  std::size_t colon;
  std::size_t end;
};

// The header scan from `position` (the start of a line) on: the first line
// before `headEnd` whose name is `name` in any letter case. The scan stops at
// the head end and at the first line that has no colon.
std::optional<HeaderLine> scanHeaders(std::string_view message, std::size_t position,
                                      std::size_t headEnd, std::string_view name) {
  while (position < headEnd) {
    const std::size_t end = message.find(kLineEnd, position);
    const std::size_t colon = message.find(':', position);
    if (end == std::string_view::npos || colon == std::string_view::npos || colon > end) {
      return std::nullopt;
    }
    if (equalsIgnoringAsciiCase(message.substr(position, colon - position), name)) {
      return HeaderLine{position, colon, end};
    }
    position = end + kLineEnd.size();
  }
  return std::nullopt;
}

// Where the header lines begin: just after the first "\r\n".
std::optional<std::size_t> firstHeaderLine(std::string_view message) {
  const std::size_t end = message.find(kLineEnd);
  if (end == std::string_view::npos) return std::nullopt;
  return end + kLineEnd.size();
}

// Start of a search for `pattern` that only looks at bytes appended after
// `oldSize`, plus the bytes before them that a match could begin with.
std::size_t searchFromNewBytes(std::size_t oldSize, std::string_view pattern, std::size_t floor) {
  const std::size_t overlap = pattern.size() - 1;
  const std::size_t from = oldSize > overlap ? oldSize - overlap : 0;
  return from > floor ? from : floor;
}

// Recognises a chunked body that begins with its last chunk: one or more '0'
// digits, an optional chunk extension, the line end, and the empty line that
// ends an empty trailer ("0\r\n\r\n" at its shortest). The "\r\n" before such
// a chunk is the head's blank line, so the search for "\r\n0\r\n\r\n" in the
// body cannot see it. Fed the body's bytes in order, each once.
class LeadingLastChunk {
 public:
  void feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (state_ == State::Last || state_ == State::Other) return;
      state_ = next(c);
    }
  }
  bool found() const { return state_ == State::Last; }

 private:
  enum class State { Start, Zeros, Extension, LineCr, LineEnd, TrailerCr, Last, Other };

  State next(char c) const {
    switch (state_) {
      case State::Start:
        return c == '0' ? State::Zeros : State::Other;
      case State::Zeros:
        if (c == '0') return State::Zeros;
        if (c == '\r') return State::LineCr;
        return c == ';' || c == ' ' || c == '\t' ? State::Extension : State::Other;
      case State::Extension:
        if (c == '\r') return State::LineCr;
        return c == '\n' ? State::Other : State::Extension;
      case State::LineCr:
        return c == '\n' ? State::LineEnd : State::Other;
      case State::LineEnd:
        return c == '\r' ? State::TrailerCr : State::Other;
      case State::TrailerCr:
        return c == '\n' ? State::Last : State::Other;
      default:
        return state_;
    }
  }

  State state_ = State::Start;
};

// Waits for the next bytes of a request within `limits`; false when a limit
// is reached first or the wait fails. A wait that the system ends a little
// early is taken up again, so no limit ends before its time. Without a limit
// to keep, it does not wait: the read does.
bool nextBytesInTime(platform::SocketHandle socket, const RequestReadLimits& limits) {
  if (limits.readStallMs <= 0 && !limits.deadlineNs) return true;
  const std::int64_t startNs = platform::steadyNowNanoseconds();
  std::int64_t endNs = std::numeric_limits<std::int64_t>::max();
  if (limits.readStallMs > 0) {
    endNs = startNs + static_cast<std::int64_t>(limits.readStallMs) * 1'000'000;
  }
  if (limits.deadlineNs) endNs = std::min(endNs, *limits.deadlineNs);
  for (std::int64_t nowNs = startNs; nowNs < endNs; nowNs = platform::steadyNowNanoseconds()) {
    const std::int64_t waitMs = std::min<std::int64_t>((endNs - nowNs + 999'999) / 1'000'000,
                                                       std::numeric_limits<int>::max());
    const int ready = platform::waitReadable(socket, static_cast<int>(waitMs));
    if (ready != 0) return ready > 0;
  }
  return false;
}

bool passes(std::uint64_t size, const std::optional<std::uint64_t>& maxBytes) {
  return maxBytes && size > *maxBytes;
}

RequestRead endedAs(RequestReadStatus status) { return RequestRead{status, {}}; }

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "Bad Request";
  }
}

}  // namespace

std::optional<std::uint32_t> readUnsignedDecimal32(std::string_view text) {
  const auto value = readUnsignedDecimal(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint64_t> readUnsignedDecimal64(std::string_view text) {
  return readUnsignedDecimal(text, std::numeric_limits<std::uint64_t>::max());
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::int32_t> convertDecimalInt32(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isDecimalSpace(text[i])) ++i;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // The unsigned reader takes the digits; its own white space and sign rules
  // must not apply a second time.
  if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  const std::optional<std::uint64_t> magnitude = readUnsignedDecimal64(text.substr(i));
  if (!magnitude) return std::nullopt;
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + (negative ? 1 : 0);
  if (*magnitude > limit) return std::nullopt;
  const auto value = static_cast<std::int64_t>(*magnitude);
  return static_cast<std::int32_t>(negative ? -value : value);
}

RequestRead readHttpRequest(platform::SocketHandle client, const RequestReadLimits& limits,
                            const RequestHeadCheck& headCheck) {
  std::string request;
  std::array<char, kReadSize> buffer;
  std::size_t headEnd = std::string::npos;
  std::size_t bodyStart = 0;
  // Complete once the text holds `needed` bytes, or (for a chunked body) once
  // the last chunk has arrived.
  std::size_t needed = 0;
  bool chunked = false;
  LeadingLastChunk leadingLastChunk;
  for (;;) {
    if (!nextBytesInTime(client, limits)) return endedAs(RequestReadStatus::Incomplete);
    const std::int64_t received = platform::recvSome(client, buffer.data(), buffer.size());
    if (received <= 0) return endedAs(RequestReadStatus::Incomplete);
    // Where the body bytes that this read brought begin.
    std::size_t newBody = request.size();
    request.append(buffer.data(), static_cast<std::size_t>(received));

    if (headEnd == std::string::npos) {
      headEnd = request.find(kHeadEnd, searchFromNewBytes(newBody, kHeadEnd, 0));
      if (headEnd == std::string::npos) {
        // All but the last three bytes, which may begin the blank line, are
        // head.
        const std::size_t headAtLeast =
            request.size() - std::min(request.size(), kHeadEnd.size() - 1);
        if (passes(headAtLeast, limits.maxBytes)) return endedAs(RequestReadStatus::TooLarge);
        continue;
      }
      if (passes(headEnd, limits.maxBytes)) return endedAs(RequestReadStatus::TooLarge);
      if (headCheck && !headCheck(request, headEnd)) return endedAs(RequestReadStatus::Refused);
      bodyStart = headEnd + kHeadEnd.size();
      newBody = bodyStart;
      if (const auto length = findHeader(request, headEnd, "Content-Length")) {
        const auto bodyLength = readUnsignedDecimal32(*length);
        if (!bodyLength) return endedAs(RequestReadStatus::Incomplete);
        if (passes(*bodyLength, limits.maxBytes)) return endedAs(RequestReadStatus::TooLarge);
        needed = bodyStart + *bodyLength;
        // Within a size limit, the whole request takes one allocation instead
        // of doubling its way up, with room for what a last read brings past
        // the body.
        if (limits.maxBytes && request.size() < needed) request.reserve(needed + kReadSize);
      } else {
        chunked = isChunkedTransfer(request, headEnd);
        needed = bodyStart;
      }
    }
    if (!chunked) {
      if (request.size() >= needed) return RequestRead{RequestReadStatus::Complete, std::move(request)};
      continue;
    }
    if (passes(request.size() - bodyStart, limits.maxBytes)) {
      return endedAs(RequestReadStatus::TooLarge);
    }
    leadingLastChunk.feed(std::string_view(request).substr(newBody));
    const std::size_t from = searchFromNewBytes(newBody, kLastChunk, bodyStart);
    if (leadingLastChunk.found() || request.find(kLastChunk, from) != std::string::npos) {
      return RequestRead{RequestReadStatus::Complete, std::move(request)};
    }
  }
}

void drainAfterAnswer(platform::SocketHandle client, int limitMs) {
  if (!platform::shutdownSend(client)) return;
  const std::int64_t deadlineNs =
      platform::steadyNowNanoseconds() + static_cast<std::int64_t>(limitMs) * 1'000'000;
  std::array<char, kReadSize> buffer;
  for (;;) {
    const std::int64_t leftNs = deadlineNs - platform::steadyNowNanoseconds();
    if (leftNs <= 0) return;
    const int waitMs = static_cast<int>((leftNs + 999'999) / 1'000'000);
    if (platform::waitReadable(client, waitMs) <= 0) return;
    if (platform::recvSome(client, buffer.data(), buffer.size()) <= 0) return;
  }
}

std::optional<RequestLine> parseRequestLine(std::string_view request) {
  const std::size_t first = request.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = request.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return RequestLine{std::string(request.substr(0, first)),
                     std::string(request.substr(first + 1, second - first - 1))};
}

std::optional<std::string> findHeader(std::string_view message, std::size_t headEnd,
                                      std::string_view name) {
  const auto start = firstHeaderLine(message);
  if (!start) return std::nullopt;
  const auto line = scanHeaders(message, *start, headEnd, name);
  if (!line) return std::nullopt;
  std::size_t valueStart = line->colon + 1;
  while (valueStart < line->end && (message[valueStart] == ' ' || message[valueStart] == '\t')) {
    ++valueStart;
  }
  return std::string(message.substr(valueStart, line->end - valueStart));
}

std::string removeHeader(std::string_view request, std::string_view name) {
  const std::size_t headEnd = request.find(kHeadEnd);
  const auto start = firstHeaderLine(request);
  if (headEnd == std::string_view::npos || !start) return std::string(request);
  // Erasing a matching line changes no other line, so one pass over the
  // original text finds every line that a rescan after each erasure would.
  std::string result;
  result.reserve(request.size());
  std::size_t kept = 0;
  std::size_t position = *start;
  while (const auto line = scanHeaders(request, position, headEnd, name)) {
    result.append(request.substr(kept, line->start - kept));
    kept = line->end + kLineEnd.size();
    position = kept;
  }
  result.append(request.substr(kept));
  return result;
}

std::string_view requestBody(std::string_view request) {
  const std::size_t headEnd = request.find(kHeadEnd);
  if (headEnd == std::string_view::npos) return {};
  return request.substr(headEnd + kHeadEnd.size());
}

void writeHttpResponse(platform::SocketHandle client, int status, std::string_view body) {
  std::string response = "HTTP/1.1 ";
  response += std::to_string(status);
  response += ' ';
  response += reasonPhrase(status);
  response += "\r\nContent-Type: application/json\r\nContent-Length: ";
  response += std::to_string(body.size());
  response += "\r\nConnection: close\r\n\r\n";
  response += body;
  sendAll(client, response);
}

bool sendAll(platform::SocketHandle socket, std::string_view data) {
  return sendPieces(socket, std::span<const std::string_view>(&data, 1));
}

bool sendPieces(platform::SocketHandle socket, std::span<const std::string_view> pieces) {
  std::string joined;  // a send's bytes where they come from several pieces
  std::size_t piece = 0;
  std::size_t offset = 0;  // the next byte to send in pieces[piece]
  const auto skipSent = [&] {
    while (piece < pieces.size() && offset == pieces[piece].size()) {
      ++piece;
      offset = 0;
    }
  };
  skipSent();
  while (piece < pieces.size()) {
    std::string_view data = pieces[piece].substr(offset, kSendPieceSize);
    if (data.size() == kSendPieceSize || piece + 1 == pieces.size()) {
      offset += data.size();
    } else {
      joined.clear();
      while (piece < pieces.size() && joined.size() < kSendPieceSize) {
        const std::string_view taken =
            pieces[piece].substr(offset, kSendPieceSize - joined.size());
        joined.append(taken);
        offset += taken.size();
        skipSent();
      }
      data = joined;
    }
    skipSent();
    while (!data.empty()) {
      const std::int64_t n = platform::sendSome(socket, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return true;
}

std::optional<std::uint64_t> expectedResponseSize(std::string_view answer, std::size_t headEnd) {
  const auto length = findHeader(answer, headEnd, "Content-Length");
  if (!length) return std::nullopt;
  const auto value = readUnsignedDecimal64(*length);
  if (!value) return std::nullopt;
  return static_cast<std::uint64_t>(headEnd) + kHeadEnd.size() + *value;
}

bool isChunkedTransfer(std::string_view message, std::size_t headEnd) {
  const auto coding = findHeader(message, headEnd, "Transfer-Encoding");
  return coding && coding->find("chunked") != std::string::npos;
}

bool isChunkedBodyComplete(std::string_view answer, std::size_t headEnd) {
  if (!isChunkedTransfer(answer, headEnd)) return false;
  if (headEnd >= answer.size()) return false;
  return answer.find(kLastChunk, headEnd + kHeadEnd.size()) != std::string_view::npos;
}

platform::SocketHandle connectLoopback(int port) {
  const platform::SocketHandle socket = platform::openStreamSocket();
  if (socket == platform::kInvalidSocket) return platform::kInvalidSocket;
  if (!platform::connectLoopbackSocket(socket, port)) {
    platform::closeSocket(socket);
    return platform::kInvalidSocket;
  }
  return socket;
}

}  // namespace corventide
