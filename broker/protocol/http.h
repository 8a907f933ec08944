// Minimal HTTP/1.1 over blocking stream sockets, one request per connection:
// reading a request, the request line, header lines, the broker's own JSON
// answers, whole sends, loopback connects and the two end tests of a relayed
// answer. Stateless: every function may run on any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace corventide {

struct RequestLine {
  std::string method;
  std::string target;
};

// Limits of reading one request; the defaults set none.
struct RequestReadLimits {
  // The longest wait for the next bytes, in milliseconds (0: no limit).
  int readStallMs = 0;
  // A steady-clock reading in nanoseconds by which the whole request, head
  // and body, must be in however its bytes trickle in (none: no limit).
  std::optional<std::int64_t> deadlineNs;
  // The most bytes that the head (before its blank line) may hold, and the
  // most that the body may hold: a Content-Length above it, or more bytes
  // received after the head's blank line of a chunked body (none: no limit).
  std::optional<std::uint64_t> maxBytes;
};

// How reading one request ended.
enum class RequestReadStatus {
  Complete,    // the whole request is in
  Incomplete,  // the peer closed or a receive failed first, a time limit was
               // missed, or the Content-Length value cannot be read
  TooLarge,    // the head or the body passes RequestReadLimits::maxBytes
  Refused,     // the head check refused the head
};

struct RequestRead {
  RequestReadStatus status = RequestReadStatus::Incomplete;
  std::string request;  // Complete: the bytes as they came; otherwise empty
};

// Looks at a request whose head is complete, before any more of its body is
// read: `message` is what has arrived, `headEnd` the position of its first
// "\r\n\r\n". False refuses the request.
using RequestHeadCheck = std::function<bool(std::string_view message, std::size_t headEnd)>;

// Reads one request (head, and a body framed by Content-Length or by chunked
// coding) in reads of 8192 bytes. Once the head is complete, `headCheck` (if
// any) runs first, then the framing is read; a Content-Length that passes the
// size limit ends the read before any of the body is read, and a text whose
// size alone shows a head or a chunked body past that limit ends it at once.
// A complete request holds any bytes that arrived past the body in the same
// reads.
RequestRead readHttpRequest(platform::SocketHandle client, const RequestReadLimits& limits = {},
                            const RequestHeadCheck& headCheck = {});

// For the close after an answer that was sent before the client's request
// was read to its end: ends the sending direction, then reads and drops what
// the client still sends until it closes, a receive fails or `limitMs` have
// passed. Closing a socket with unread bytes resets the connection, which can
// discard the answer before the client has read it. Does not close `client`.
void drainAfterAnswer(platform::SocketHandle client, int limitMs);

// Unsigned decimal reading: leading white space (blank, tab, line feed,
// vertical tab, form feed, carriage return), an optional '+' or '-', then the
// longest run of digits; whatever follows is ignored. None when no digit
// follows or the value exceeds the width's maximum; after '-' the value is
// negated modulo 2 to the power of the width ("-1" reads as the maximum).
std::optional<std::uint32_t> readUnsignedDecimal32(std::string_view text);
std::optional<std::uint64_t> readUnsignedDecimal64(std::string_view text);

// The standard decimal conversion to a signed 32-bit number: the same white
// space, one '+' or '-', the longest run of digits, the rest ignored. None
// when no digit follows or the value does not fit.
std::optional<std::int32_t> convertDecimalInt32(std::string_view text);

// Byte-equal, ASCII letters compared without regard to case.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

std::optional<RequestLine> parseRequestLine(std::string_view request);

// Value of the first header line named `name` (any letter case) before
// `headEnd`; none when no such line is found.
std::optional<std::string> findHeader(std::string_view message, std::size_t headEnd,
                                      std::string_view name);

// A copy of `request` without the lines of header `name`.
std::string removeHeader(std::string_view request, std::string_view name);

// The bytes after the head of `request` (after its first "\r\n\r\n"), up to
// the end of what was received; empty when the head has no end.
std::string_view requestBody(std::string_view request);

// Sends one whole JSON answer with "Connection: close"; the result of the send
// is not looked at.
void writeHttpResponse(platform::SocketHandle client, int status, std::string_view body);

// Sends all of `data`; false at the first send that fails (what went before
// stays sent). Each send is given at most kSendPieceSize bytes.
bool sendAll(platform::SocketHandle socket, std::string_view data);

// Sends the pieces one after the other, as one text, as sendAll does. Each
// send is given kSendPieceSize bytes where that many are left, taken from
// one piece or, where a piece ends within them, joined from the pieces that
// follow, so that short pieces do not become short sends.
bool sendPieces(platform::SocketHandle socket, std::span<const std::string_view> pieces);

// The most bytes one send is given. A single blocking send of several
// megabytes to a peer that resets the connection may never return (seen
// under Wine); smaller sends fail at once.
inline constexpr std::size_t kSendPieceSize = 64 * 1024;

// head end + 4 + the Content-Length value, or none.
std::optional<std::uint64_t> expectedResponseSize(std::string_view answer, std::size_t headEnd);

// A "Transfer-Encoding" header line before `headEnd` whose value contains
// "chunked" (case-sensitive, anywhere in the value).
bool isChunkedTransfer(std::string_view message, std::size_t headEnd);

// Chunked transfer coding and "\r\n0\r\n\r\n" at or after the first body byte.
bool isChunkedBodyComplete(std::string_view answer, std::size_t headEnd);

// A socket connected to 127.0.0.1:port, or kInvalidSocket (nothing left open).
platform::SocketHandle connectLoopback(int port);

}  // namespace corventide
