// Fuzzes the HTTP text parsers: the decimal readers, the request line, the
// header scan (find and remove) and the two answer end tests.
//
// Input: the first byte picks the header name (one of the names the broker
// uses, or a name of up to 15 bytes taken from the input); the rest is the
// message.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "broker/protocol/http.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using corventide::findHeader;

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The decimal rule as the C library reads it: strtoull takes the same white
// space (in the "C" locale), sign and digits, and negates after '-'.
std::optional<std::uint64_t> referenceDecimal(std::string_view text, std::uint64_t maximum) {
  const std::string copy(text);  // strtoull stops at the first NUL, as the rule does
  const char* start = copy.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(start, &end, 10);
  if (end == start || errno == ERANGE) return std::nullopt;
  std::size_t i = 0;
  while (copy[i] == ' ' || (copy[i] >= '\t' && copy[i] <= '\r')) ++i;
  const bool negative = copy[i] == '-';
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : value;
  if (magnitude > maximum) return std::nullopt;
  return negative ? (maximum - magnitude + 1) & maximum : magnitude;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Header removal done the slow way: find the first matching line, erase it,
// and start over from the top with a freshly computed head end.
std::string referenceRemove(std::string text, std::string_view name) {
  for (;;) {
    const std::size_t headEnd = text.find(kHeadEnd);
    if (text.size() < 4 || headEnd == std::string::npos) return text;
    std::size_t position = text.find("\r\n") + 2;
    bool erased = false;
    while (position < headEnd) {
      const std::size_t lineEnd = text.find("\r\n", position);
      const std::size_t colon = text.find(':', position);
      if (lineEnd == std::string::npos || colon == std::string::npos || colon > lineEnd) break;
      if (equalsIgnoringCase(std::string_view(text).substr(position, colon - position), name)) {
        text.erase(position, lineEnd + 2 - position);
        erased = true;
        break;
      }
      position = lineEnd + 2;
    }
    if (!erased) return text;
  }
}

void checkDecimal(std::string_view text) {
  const auto as32 = corventide::readUnsignedDecimal32(text);
  const auto expected32 = referenceDecimal(text, std::numeric_limits<std::uint32_t>::max());
  FUZZ_CHECK(as32.has_value() == expected32.has_value());
  FUZZ_CHECK(!as32 || *as32 == *expected32);
  FUZZ_CHECK(corventide::readUnsignedDecimal64(text) ==
             referenceDecimal(text, std::numeric_limits<std::uint64_t>::max()));
}

void checkRequestLine(std::string_view message) {
  const auto line = corventide::parseRequestLine(message);
  if (!line) {
    const std::size_t first = message.find(' ');
    FUZZ_CHECK(first == std::string_view::npos ||
               message.find(' ', first + 1) == std::string_view::npos);
    return;
  }
  FUZZ_CHECK(line->method.find(' ') == std::string::npos);
  FUZZ_CHECK(line->target.find(' ') == std::string::npos);
  const std::string prefix = line->method + ' ' + line->target + ' ';
  FUZZ_CHECK(message.substr(0, prefix.size()) == prefix);
}

void checkHeaders(std::string_view message, std::string_view name) {
  const std::size_t headEnd = message.find(kHeadEnd);
  for (const std::size_t end : {headEnd, message.size(), std::size_t{0}}) {
    if (const auto value = findHeader(message, end, name)) {
      FUZZ_CHECK(value->find("\r\n") == std::string::npos);
      FUZZ_CHECK(value->empty() || ((*value)[0] != ' ' && (*value)[0] != '\t'));
      FUZZ_CHECK(message.find(*value) != std::string_view::npos);
    }
  }

  const std::string removed = corventide::removeHeader(message, name);
  FUZZ_CHECK(removed.size() <= message.size());
  FUZZ_CHECK(removed == referenceRemove(std::string(message), name));
  if (headEnd != std::string_view::npos) {
    FUZZ_CHECK(!findHeader(removed, removed.find(kHeadEnd), name));
  } else {
    FUZZ_CHECK(removed == message);
  }
}

// The relay hands in whatever head end it found; head ends near the top of
// the size range must not wrap the body start around to the front.
void checkAnswerEnds(std::string_view answer, std::size_t salt) {
  const std::size_t headEnd = answer.find(kHeadEnd);
  const std::size_t top = std::numeric_limits<std::size_t>::max();
  for (const std::size_t end : {headEnd, salt, answer.size(), top - salt % 4}) {
    corventide::expectedResponseSize(answer, end);
    if (corventide::isChunkedBodyComplete(answer, end)) {
      FUZZ_CHECK(end < answer.size());
      FUZZ_CHECK(answer.find("\r\n0\r\n\r\n", end + 4) != std::string_view::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto input = corventide::fuzz::splitInput(
      data, size, {"X-Corventide-Model-Id", "Content-Length", "Transfer-Encoding", "a", ""});
  const std::string_view message = input.text;

  checkDecimal(message);
  checkRequestLine(message);
  checkHeaders(message, input.name);
  checkAnswerEnds(message, input.selector);
  return 0;
}
