/*
 * Checks the HTTP helpers from the outside: the text functions by tables of input and exact
 * result, the socket functions over real loopback connections. Table rows run in a loop under
 * SCOPED_TRACE, so a failing row names itself and the rows after it still run unless an ASSERT
 * ends the test. Request reads go through readSentPieces, where a client thread sends a row's
 * pieces while the test thread reads, and completedRequest then turns the outcome into a value to
 * compare. Tests that compare a whole received stream close the sending end first, since the
 * reader goes on until the stream ends. No state is shared between tests; a receive time-out keeps
 * a wrong wait from hanging the run.
 */
#include "broker/protocol/http.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/loopback_pair.h"

#include "platform/diagnostics.h"
#include "platform/socket.h"
#include "platform/system.h"

namespace corventide {
namespace {

using platform::SocketHandle;
using testing::LoopbackPair;
using testing::readToEnd;

// The maximum of a width is both the largest value that reads and what "-1" reads as, because
// negation is modulo 2 to the power of the width.
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Gives npos for a text without a blank line. The header and chunked-body tests hand that straight
// on, so it must be a position those functions accept.
std::size_t headEndOf(std::string_view message) { return message.find("\r\n\r\n"); }

// Counts what the whole process holds open, not what one test opened, so it means something only
// as a difference between two moments with nothing else opening or closing handles.
int openDescriptorCount() { return platform::openHandleCount(); }

// --- unsigned decimal reading ---------------------------------------------

struct DecimalCase {
  const char* text;
  // Held in 64 bits although the result has 32, so that both columns have one type; the loop
  // widens the 32-bit result before it compares.
  std::optional<std::uint64_t> as32;
  std::optional<std::uint64_t> as64;
};

// The two widths part in three places. "-4294967295" is 2^32 - 4294967295 = 1 in 32 bits but 2^64
// - 4294967295 in 64, written here as kMax64 - 4294967294. "4294967296" fits only the wider one.
// "-18446744073709551616" gives none in both: the range is judged on the digits before the sign is
// applied, where a plain modulo would have given 0.
TEST(UnsignedDecimal, ReadsByTheSharedRule) {
  const DecimalCase cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"0007", 7, 7},
      {" \t\n\v\f\r7", 7, 7},
      {"+5", 5, 5},
      {"12abc", 12, 12},
      {"12 34", 12, 12},
      {"-0", 0, 0},
      {"-1", kMax32, kMax64},
      {"-4294967295", 1, kMax64 - 4294967294u},
      {"4294967295", kMax32, 4294967295u},
      {"4294967296", std::nullopt, 4294967296u},
      {"18446744073709551615", std::nullopt, kMax64},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"- 5", std::nullopt, std::nullopt},
      {"0x10", 0, 0},
  };
  for (const DecimalCase& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    const auto got32 = readUnsignedDecimal32(c.text);
    // The conditional needs one type on both sides, hence the explicit optional; without the test
    // for a value, an empty result would be dereferenced.
    EXPECT_EQ(got32 ? std::optional<std::uint64_t>(*got32) : std::nullopt, c.as32);
    EXPECT_EQ(readUnsignedDecimal64(c.text), c.as64);
  }
}

TEST(UnsignedDecimal, StopsAtTheEndOfTheView) {
  // The digits of a view end where the view ends, not at a terminator.
  const std::string text = "123456";
  // The view covers "123" while the digit '4' follows it in memory. A conversion that looks for a
  // terminating zero would read 123456 here, so this fails if the view is ever handed on as a bare
  // pointer.
  EXPECT_EQ(readUnsignedDecimal32(std::string_view(text).substr(0, 3)), 123u);
}

// --- request line ----------------------------------------------------------

struct RequestLineCase {
  std::string request;
  std::optional<RequestLine> expected;
};

// The method ends at the first blank and the target at the second, wherever in the text they
// stand. "GET  HTTP/1.1" has its two blanks side by side, so the target is empty yet present. "GET
// /x" has one blank and gives none, although a person would see a target in it.
TEST(ParseRequestLine, SplitsAtTheFirstTwoBlanksOfTheWholeText) {
  const std::vector<RequestLineCase> cases = {
      {"GET /broker/health HTTP/1.1\r\nHost: a\r\n\r\n", RequestLine{"GET", "/broker/health"}},
      {"POST /text/v1/completions HTTP/1.1\r\n\r\n", RequestLine{"POST", "/text/v1/completions"}},
      {"GET  HTTP/1.1\r\n\r\n", RequestLine{"GET", ""}},
      {" /x HTTP/1.1", RequestLine{"", "/x"}},
      // A first line with one blank: the target runs on into the next line.
      {"GET /x\r\nHost: a\r\n\r\n", RequestLine{"GET", "/x\r\nHost:"}},
      // A first line without a blank: the method runs on, CR LF included.
      {"GET\r\nHost: a b\r\n\r\n", RequestLine{"GET\r\nHost:", "a"}},
      {"", std::nullopt},
      {"GET", std::nullopt},
      {"GET /x", std::nullopt},
      {"GET\r\n\r\n", std::nullopt},
  };
  for (const RequestLineCase& c : cases) {
    SCOPED_TRACE(c.request);
    const auto line = parseRequestLine(c.request);
    // Stops at a mismatch, so that past this point both sides hold a value or both are empty; the
    // comparisons below dereference both.
    ASSERT_EQ(line.has_value(), c.expected.has_value());
    if (!line) continue;
    EXPECT_EQ(line->method, c.expected->method);
    EXPECT_EQ(line->target, c.expected->target);
  }
}

// --- header scan -------------------------------------------------------------

struct FindHeaderCase {
  const char* what;
  std::string message;
  std::string name;
  // An empty string and none are different results: a header with nothing after its colon is found
  // with the value "", while a header that is not there gives none.
  std::optional<std::string> expected;
};

// Beyond plain lookups, the rows fix what ends or defeats a scan. The first line is skipped even
// if it looks like a header, a line without a colon stops the search for good, and the name must
// fill the whole text before the colon, so "Name :" does not match "Name". Case folding covers
// letters alone: '[' and '{' differ by the same bit as 'A' and 'a' but must stay apart.
TEST(FindHeader, ScansHeaderLinesUpToTheHeadEnd) {
  const std::string id = "X-Corventide-Model-Id";
  const std::vector<FindHeaderCase> cases = {
      {"exact name", "GET / HTTP/1.1\r\nX-Corventide-Model-Id: m1\r\n\r\n", id, "m1"},
      {"name in lower case", "GET / HTTP/1.1\r\nx-corventide-model-id: m1\r\n\r\n", id, "m1"},
      {"leading blanks and tabs go, trailing stay",
       "GET / HTTP/1.1\r\nX-Corventide-Model-Id: \t m1 \r\n\r\n", id, "m1 "},
      {"two blanks, value, one blank", "GET / HTTP/1.1\r\nX-Corventide-Model-Id:  m1 \r\n\r\n", id,
       "m1 "},
      {"nothing after the colon", "GET / HTTP/1.1\r\nX-Corventide-Model-Id:\r\n\r\n", id, ""},
      {"only blanks after the colon", "GET / HTTP/1.1\r\nX-Corventide-Model-Id:  \t\r\n\r\n", id,
       ""},
      {"value holds a colon", "GET / HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n", "Host",
       "127.0.0.1:80"},
      {"first of two lines", "GET / HTTP/1.1\r\nA: 1\r\na: 2\r\n\r\n", "A", "1"},
      {"later header line", "GET / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nA: 1\r\n\r\n", "A", "1"},
      {"blank before the colon makes another name",
       "GET / HTTP/1.1\r\nX-Corventide-Model-Id : m1\r\n\r\n", id, std::nullopt},
      {"longer name", "GET / HTTP/1.1\r\nX-Corventide-Model-Id-2: m1\r\n\r\n", id, std::nullopt},
      {"shorter name", "GET / HTTP/1.1\r\nX-Corventide-Model: m1\r\n\r\n", id, std::nullopt},
      {"line without a colon hides later lines",
       "GET / HTTP/1.1\r\nbroken line\r\nX-Corventide-Model-Id: m1\r\n\r\n", id, std::nullopt},
      {"request line is not a header line", "X-Corventide-Model-Id: m1 HTTP/1.1\r\nHost: h\r\n\r\n",
       id, std::nullopt},
      {"lines of the body are not searched",
       "POST / HTTP/1.1\r\nHost: h\r\n\r\nX-Corventide-Model-Id: m1\r\n", id, std::nullopt},
      {"no header lines", "GET / HTTP/1.1\r\n\r\nA: 1\r\n", "A", std::nullopt},
      {"only letters fold: '[' is not '{'", "GET / HTTP/1.1\r\nA{: 1\r\n\r\n", "a[", std::nullopt},
      {"only letters fold: '@' is not '`'", "GET / HTTP/1.1\r\n`: 1\r\n\r\n", "@", std::nullopt},
      {"empty name matches a line that starts with a colon", "GET / HTTP/1.1\r\n: v\r\n\r\n", "",
       "v"},
  };
  for (const FindHeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(findHeader(c.message, headEndOf(c.message), c.name), c.expected);
  }
}

TEST(FindHeader, StopsAtTheGivenHeadEnd) {
  const std::string message = "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n";
  // The position where line B starts, 23: the status line takes 17 bytes with its CR LF and line A
  // takes 6. Used as the head end, it keeps A with its CR LF inside the searched part and leaves B
  // just outside.
  const std::size_t secondLine = message.find("B:");
  EXPECT_EQ(findHeader(message, secondLine, "B"), std::nullopt);
  EXPECT_EQ(findHeader(message, secondLine, "A"), "1");
  // With npos the whole text is searched. The calls below show that this does not loosen the rule
  // for a line: "A: 1" at the very end counts only when its CR LF is there too.
  EXPECT_EQ(findHeader(message, std::string::npos, "B"), "2");
  EXPECT_EQ(findHeader("no line end at all", std::string::npos, "A"), std::nullopt);
  // A line needs its "\r\n" to be a header line.
  EXPECT_EQ(findHeader("GET / HTTP/1.1\r\nA: 1", std::string::npos, "A"), std::nullopt);
  EXPECT_EQ(findHeader("GET / HTTP/1.1\r\nA: 1\r\n", std::string::npos, "A"), "1");
}

struct RemoveHeaderCase {
  const char* what;
  std::string request;
  std::string expected;
};

// The comparison is of the whole text, so a stray or missing CR LF at the seam shows. When the
// last header line goes, its own CR LF goes with it and the blank line stays whole. Matching lines
// survive behind a line without a colon, in the body, and in a text that has no blank line at all,
// which comes back unchanged.
TEST(RemoveHeader, RemovesEveryMatchingLineBeforeTheFirstLineWithoutColon) {
  const std::vector<RemoveHeaderCase> cases = {
      {"one line", "GET / HTTP/1.1\r\nHost: h\r\nX-Corventide-Model-Id: a\r\nAccept: */*\r\n\r\nbody",
       "GET / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\nbody"},
      {"two lines, any letter case",
       "GET / HTTP/1.1\r\nX-Corventide-Model-Id: a\r\nHost: h\r\nx-corventide-model-id: b\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"two lines in a row",
       "GET / HTTP/1.1\r\nX-Corventide-Model-Id: a\r\nX-CORVENTIDE-MODEL-ID: b\r\nHost: h\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"the last header line", "GET / HTTP/1.1\r\nHost: h\r\nX-Corventide-Model-Id: a\r\n\r\nbody",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\nbody"},
      {"the only header line", "GET / HTTP/1.1\r\nX-Corventide-Model-Id: a\r\n\r\n",
       "GET / HTTP/1.1\r\n\r\n"},
      {"after a line without a colon it stays",
       "GET / HTTP/1.1\r\nX-Corventide-Model-Id: a\r\nbroken\r\nX-Corventide-Model-Id: b\r\n\r\n",
       "GET / HTTP/1.1\r\nbroken\r\nX-Corventide-Model-Id: b\r\n\r\n"},
      {"the body is left alone",
       "POST / HTTP/1.1\r\nHost: h\r\n\r\nX-Corventide-Model-Id: a\r\n\r\n",
       "POST / HTTP/1.1\r\nHost: h\r\n\r\nX-Corventide-Model-Id: a\r\n\r\n"},
      {"no such header", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"no head end", "GET / HTTP/1.1\r\nX-Corventide-Model-Id: a\r\n",
       "GET / HTTP/1.1\r\nX-Corventide-Model-Id: a\r\n"},
      {"shorter than a head end", "\r\n", "\r\n"},
      {"empty", "", ""},
  };
  for (const RemoveHeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string removed = removeHeader(c.request, "X-Corventide-Model-Id");
    EXPECT_EQ(removed, c.expected);
    // The header scan no longer finds what was removed.
    if (removed != c.request) {
      // Holds even for the row where a second matching line stays behind "broken": the scan stops
      // at the same line as the removal. Unchanged texts are left out, since the one without a
      // head end still has its matching line, and a search up to npos would find it.
      EXPECT_EQ(findHeader(removed, headEndOf(removed), "X-Corventide-Model-Id"), std::nullopt);
    }
  }
}

// The split is at the first blank line, so a later one belongs to the body: "first", blank line,
// "second" comes back whole. The length header plays no part, which is why a declared length of 1
// still gives "ab". Without a blank line the result is empty, even if something that looks like a
// body follows.
TEST(RequestBody, IsEverythingAfterTheFirstHeadEnd) {
  struct Case {
    const char* what;
    std::string request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a body", "POST / HTTP/1.1\r\nHost: h\r\n\r\n{\"a\":\"b\"}", "{\"a\":\"b\"}"},
      {"a quote in the head stays out",
       "POST / HTTP/1.1\r\nX-Note: say \"modelId\": \"x\r\n\r\n{}", "{}"},
      {"a blank line inside the body is kept",
       "POST / HTTP/1.1\r\n\r\nfirst\r\n\r\nsecond", "first\r\n\r\nsecond"},
      {"bytes past the body are kept", "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nab", "ab"},
      {"no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"no head end", "POST / HTTP/1.1\r\nHost: h\r\n{\"a\":\"b\"}", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(requestBody(c.request), c.expected);
  }
}

// --- answer end tests ----------------------------------------------------------

// An answer head of exactly `headEnd` bytes that carries `headers`.
std::string answerWithHeadEnd(std::size_t headEnd, const std::string& headers) {
  std::string head = "HTTP/1.1 200 OK\r\n" + headers;
  const std::string filler = "X-Filler: ";
  // The filler line makes up the missing length. For "Content-Length: 10" with its CR LF, 17 + 20
  // bytes are there and "X-Filler: " adds 10, so 53 'f' follow to reach 100. The subtraction is
  // unsigned: `headers` must leave room, at most 73 bytes for a head end of 100, or the count
  // wraps to a huge number and the string cannot be built.
  head += filler + std::string(headEnd - head.size() - filler.size(), 'f');
  return head + "\r\n\r\n";
}

struct SizeCase {
  const char* what;
  std::string headers;
  std::optional<std::uint64_t> expected;
};

// With the head end fixed at 100, the body starts at 104, so a length of 10 gives 114. The sum is
// modulo 2^64: "-1" reads as 2^64 - 1, and 104 plus that is 103. A value that cannot be read gives
// none, the same as a missing header, so a caller cannot tell the two apart.
TEST(ExpectedResponseSize, IsHeadEndPlusFourPlusTheLength) {
  const std::vector<SizeCase> cases = {
      {"canonical name", "Content-Length: 10\r\n", 114},
      {"lower case", "content-length: 10\r\n", 114},
      {"upper case", "CONTENT-LENGTH: 10\r\n", 114},
      {"no blank", "Content-Length:10\r\n", 114},
      {"zero", "Content-Length: 0\r\n", 104},
      {"digits then letters", "Content-Length: 10abc\r\n", 114},
      {"64-bit value", "Content-Length: 5000000000\r\n", 5000000104u},
      {"minus one wraps", "Content-Length: -1\r\n", 103},
      {"no header", "Content-Type: application/json\r\n", std::nullopt},
      {"letters", "Content-Length: abc\r\n", std::nullopt},
      {"empty value", "Content-Length: \r\n", std::nullopt},
      {"over 64 bits", "Content-Length: 18446744073709551616\r\n", std::nullopt},
      {"other name", "X-Content-Length: 10\r\n", std::nullopt},
      {"after a line without a colon", "broken\r\nContent-Length: 10\r\n", std::nullopt},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = answerWithHeadEnd(100, c.headers);
    // Checks the built answer first; with a blank line elsewhere, the expected sums would be about
    // another text.
    ASSERT_EQ(headEndOf(answer), 100u);
    EXPECT_EQ(expectedResponseSize(answer, 100), c.expected);
  }
}

struct ChunkedCase {
  const char* what;
  std::string answer;
  bool complete;
};

// The end mark includes the CR LF before the zero, and it must lie wholly in the body. A body of
// nothing but "0\r\n\r\n" is therefore not complete here, because the CR LF before it belongs to
// the head. Reading a request is different: the table of ReadHttpRequest takes that same body as a
// finished, empty one.
TEST(IsChunkedBodyComplete, NeedsChunkedCodingAndTheLastChunkInTheBody) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<ChunkedCase> cases = {
      {"data chunk then last chunk", head + "5\r\nhello\r\n0\r\n\r\n", true},
      {"two data chunks", head + "5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n", true},
      {"bytes after the last chunk", head + "1\r\na\r\n0\r\n\r\nmore", true},
      {"after another coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", true},
      {"name in lower case",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", true},
      {"only the last chunk", head + "0\r\n\r\n", false},
      {"last chunk not yet there", head + "5\r\nhello\r\n", false},
      {"last chunk cut short", head + "5\r\nhello\r\n0\r\n\r", false},
      {"coding with a capital letter",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", false},
      {"no coding header", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1\r\na\r\n0\r\n\r\n", false},
      {"coding after a line without a colon",
       "HTTP/1.1 200 OK\r\nbroken\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", false},
  };
  for (const ChunkedCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isChunkedBodyComplete(c.answer, headEndOf(c.answer)), c.complete);
  }
}

TEST(IsChunkedBodyComplete, HeadEndPastTheTextIsIncomplete) {
  const std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Adding 4 to these positions wraps around: npos becomes 3 and npos - 2 becomes 1, both of which
  // look like places inside the text. The call must still answer false, and must not throw.
  EXPECT_FALSE(isChunkedBodyComplete(answer, std::string::npos));
  EXPECT_FALSE(isChunkedBodyComplete(answer, std::string::npos - 2));
}

// --- writing -------------------------------------------------------------------

struct ResponseCase {
  int status;
  std::string body;
  std::string expected;
};

// The bytes are compared whole, so order and spelling of the header lines are fixed as well. Of
// the statuses here 200 and 404 have a phrase of their own and the others carry the one of 400. A
// status is written as it is given, even -1, and an empty body still gets a length of 0.
TEST(WriteHttpResponse, SendsTheExactBytes) {
  const std::vector<ResponseCase> cases = {
      {200, "{\"status\":\"ok\"}",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
       "Connection: close\r\n\r\n{\"status\":\"ok\"}"},
      {404, "{}",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n{}"},
      {400, "",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {500, "{}",
       "HTTP/1.1 500 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n{}"},
      {201, "{}",
       "HTTP/1.1 201 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n{}"},
      {-1, "{}",
       "HTTP/1.1 -1 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n{}"},
      // The length counts bytes: "é" is two.
      {200, "\"\xc3\xa9\"",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n"
       "Connection: close\r\n\r\n\"\xc3\xa9\""},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // Can run before anything reads, on one thread, because these answers are far smaller than the
    // socket buffers; larger data needs a reader beside it, as in SendPieces.
    writeHttpResponse(pair.server, c.status, c.body);
    // The close ends the stream, which the read to its end below waits for. The handle is then
    // marked invalid, since the system may give its number to another socket and a second close
    // would hit that one.
    platform::closeSocket(pair.server);
    pair.server = platform::kInvalidSocket;
    EXPECT_EQ(readToEnd(pair.client), c.expected);
  }
}

TEST(WriteHttpResponse, PeerThatWentAwayIsNoFailure) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  pair.closeClient();
  // Repeated writes to a closed peer end in a reset; none may raise SIGPIPE.
  for (int i = 0; i < 5; ++i) writeHttpResponse(pair.server, 200, std::string(100000, 'x'));
  // By now the connection has failed, and sendAll reports it. The calls above met the same failure
  // but have no result to report it with.
  EXPECT_FALSE(sendAll(pair.server, std::string(100000, 'x')));
}

TEST(SendAll, EmptyDataSendsNothing) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  // The receiver cannot see an empty send, so the "z" that follows makes it visible: the stream
  // must hold that one byte and nothing else.
  EXPECT_TRUE(sendAll(pair.server, ""));
  EXPECT_TRUE(sendAll(pair.server, "z"));
  platform::closeSocket(pair.server);
  pair.server = platform::kInvalidSocket;
  EXPECT_EQ(readToEnd(pair.client), "z");
}

// Pieces of every size around a send's most arrive as one text, in order.
TEST(SendPieces, SendsThePiecesAsOneText) {
  // The pattern repeats after 23 bytes, which does not divide the send size: 65536 leaves 9 over.
  // A block lost, doubled or swapped therefore shifts the pattern and shows, where a run of one
  // letter would hide it.
  const auto bytes = [](std::size_t size, char first) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + i % 23);
    return text;
  };
  const std::size_t most = kSendPieceSize;
  std::vector<std::string> ones(3000);
  for (std::size_t i = 0; i < ones.size(); ++i) ones[i] = std::string(1, static_cast<char>('a' + i % 26));
  // The sizes put piece ends on, just before and just after the edge of a send. In the row that
  // starts with most - 1, the first send takes 65535 bytes, skips the empty piece and takes one
  // 'b'; the second is 65536 of the 65537 'c'; the third joins the last 'c' with the two 'd'. The
  // 3000 single bytes together fit one send.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"", "a", ""},
      {"POST ", bytes(3 * most + 7, 'A')},
      {bytes(most, 'a'), bytes(most, 'b')},
      {bytes(most - 1, 'a'), "", bytes(1, 'b'), bytes(most + 1, 'c'), bytes(2, 'd')},
      {bytes(5, 'a'), bytes(most - 5, 'b'), bytes(most - 1, 'c')},
      ones,
  };
  for (const std::vector<std::string>& pieces : cases) {
    SCOPED_TRACE(pieces.size());
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    std::string received;
    // Must run beside the send: the larger rows can exceed what the socket buffers take, and a
    // blocking send would then wait for a reader that starts only after it.
    std::thread reader([&] { received = readToEnd(pair.client); });
    const std::vector<std::string_view> views(pieces.begin(), pieces.end());
    EXPECT_TRUE(sendPieces(pair.server, views));
    // Has to come before the join, because the reader ends only when the stream does.
    platform::closeSocket(pair.server);
    pair.server = platform::kInvalidSocket;
    reader.join();
    std::string expected;
    for (const std::string& piece : pieces) expected += piece;
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of hundreds of
    // kilobytes of text.
    EXPECT_TRUE(received == expected) << received.size() << " bytes instead of " << expected.size();
  }
}

// The empty text succeeds on the same invalid socket because there is nothing to send and the
// socket is not touched. A true result from sendAll is therefore no proof that the socket works.
TEST(SendAll, FailsOnAnInvalidSocket) {
  EXPECT_FALSE(sendAll(platform::kInvalidSocket, "x"));
  EXPECT_TRUE(sendAll(platform::kInvalidSocket, ""));
}

// --- connecting ------------------------------------------------------------------

TEST(ConnectLoopback, ConnectsToAListener) {
  const SocketHandle listener = platform::openStreamSocket();
  // Port 0 lets the system choose a free port, which localPort reads back below; a fixed number
  // could already be taken on the machine that runs the test.
  ASSERT_TRUE(platform::bindLoopback(listener, 0, false));
  ASSERT_TRUE(platform::listenSocket(listener));
  // Connects before anyone accepts, on the same thread. That works because the system completes
  // connections to a listening socket by itself and queues them for the accept.
  const SocketHandle client = connectLoopback(platform::localPort(listener));
  ASSERT_NE(client, platform::kInvalidSocket);
  const SocketHandle accepted = platform::acceptConnection(listener);
  ASSERT_NE(accepted, platform::kInvalidSocket);
  EXPECT_TRUE(sendAll(client, "ping"));
  char buffer[4];
  EXPECT_EQ(platform::recvSome(accepted, buffer, sizeof buffer), 4);
  platform::closeSocket(accepted);
  platform::closeSocket(client);
  platform::closeSocket(listener);
}

TEST(ConnectLoopback, FailureLeavesNoDescriptorOpen) {
  // A port that was just free: bound, then released without listening.
  const SocketHandle probe = platform::openStreamSocket();
  ASSERT_TRUE(platform::bindLoopback(probe, 0, false));
  const int closedPort = platform::localPort(probe);
  platform::closeSocket(probe);
  ASSERT_GT(closedPort, 0);

  // The first round may leave what the system sets up once for a process
  // (Windows Sockets does); every later one must leave nothing.
  int before = 0;
  for (int round = 0; round < 11; ++round) {
    // Taken after one full round. Ten more rounds of four ports follow, so a handle lost on each
    // failure would raise the count by 40, and one lost for just one of the ports by 10.
    if (round == 1) before = openDescriptorCount();
    // Besides a port where nothing listens, these are numbers outside 1 to 65535. Cut to 16 bits,
    // -1 would become 65535 and 65536 would become 0, so a connect to some other port is what they
    // guard against.
    for (const int port : {closedPort, 0, -1, 65536}) {
      SCOPED_TRACE(port);
      EXPECT_EQ(connectLoopback(port), platform::kInvalidSocket);
    }
  }
  // A count of zero or less would mean that counting does not work here, and the equality below
  // would then prove nothing.
  ASSERT_GT(before, 0);
  EXPECT_EQ(openDescriptorCount(), before);
}

// --- reading a request -------------------------------------------------------------

struct ReadCase {
  const char* what;
  std::vector<std::string> pieces;  // sent one after another, a little apart
  // With false, the end of the stream cannot be what ends the read, so a complete result must come
  // from the request's own framing.
  bool closeAfterSending;           // else the client stays until the read ends
  std::optional<std::string> expected;
  // From here on the members have defaults, so rows that need no timing or limits can stop after
  // `expected`. Rows that set them give pause, stall limit and request limit in this order.
  int gapMs = 15;                   // between two pieces
  int readStallMs = 0;              // the read's limits: 0 for none
  int requestLimitMs = 0;           // from the start of the read
  std::optional<std::uint64_t> maxBytes = std::nullopt;
};

// Runs readHttpRequest on the accepted end while a client thread sends the
// pieces. A read that waits for bytes that never come ends at the guard's
// receive time-out and gives none, so a wrong wait fails instead of hanging.
RequestRead readSentPieces(const ReadCase& c, const RequestHeadCheck& headCheck = {}) {
  LoopbackPair pair;
  if (!pair.ok()) {
    ADD_FAILURE() << "no loopback connection";
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded by
    // hand and a default read, incomplete and empty, goes back.
    return {};
  }
  EXPECT_TRUE(platform::setReceiveTimeout(pair.server, 10000));
  std::promise<void> readDone;
  std::future<void> readDoneFuture = readDone.get_future();
  std::thread client([&] {
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // Gives the server time to take one piece before the next comes. Without the pause, pieces
      // could arrive joined in one receive, and the rows that split a blank line or a chunk would
      // test nothing.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
      sendAll(pair.client, c.pieces[i]);
    }
    // Keeps the client connected until the read is over. The 20 seconds exceed the 10 of the
    // server's receive time-out, so a stuck read ends at that time-out and not because the client
    // closed; the bound itself keeps the thread from waiting for ever.
    if (!c.closeAfterSending) readDoneFuture.wait_for(std::chrono::seconds(20));
    pair.closeClient();
  });
  RequestReadLimits limits;
  limits.readStallMs = c.readStallMs;
  if (c.requestLimitMs > 0) {
    // Taken right before the read, as a point in time and not a duration: 300 ms become
    // 300,000,000 ns from now. The factor is widened first, because a product in 32 bits would
    // overflow from 2148 ms on.
    limits.deadlineNs =
        platform::steadyNowNanoseconds() + static_cast<std::int64_t>(c.requestLimitMs) * 1'000'000;
  }
  limits.maxBytes = c.maxBytes;
  RequestRead read = readHttpRequest(pair.server, limits, headCheck);
  // Must come before the join, or the client thread would sit out its full wait on every row that
  // keeps it connected.
  readDone.set_value();
  client.join();
  return read;
}

// The request of a complete read, none for any other outcome; a read that
// did not complete hands no bytes out.
std::optional<std::string> completedRequest(const RequestRead& read) {
  if (read.status != RequestReadStatus::Complete) {
    EXPECT_EQ(read.request, "");
    return std::nullopt;
  }
  return read.request;
}

// The client stays connected in these rows, so the read has to see the end by itself. In "a length
// wins over chunked coding" the body is just "abc": waiting for a last chunk would run into the
// time-out. The rows with only a last chunk cover its other spellings, "00" and a chunk extension,
// and "05" shows that a leading zero alone does not end the body.
TEST(ReadHttpRequest, ReturnsTheRequestOnceItsBodyIsIn) {
  const std::string head = "POST /broker/ensure/text HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string chunkedHead = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<ReadCase> cases = {
      {"head alone, no length", {"GET /broker/health HTTP/1.1\r\nHost: h\r\n\r\n"}, false,
       "GET /broker/health HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"head split inside its blank line",
       {"GET /broker/health HTTP/1.1\r\nHost: h\r\n\r", "\n"}, false,
       "GET /broker/health HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"head split in many pieces", {"GET /broker/st", "atus HTTP/1.1\r", "\n", "\r", "\n"}, false,
       "GET /broker/status HTTP/1.1\r\n\r\n"},
      {"head and body apart", {head + "Content-Length: 9\r\n\r\n", "{\"a\":", "\"b\"}"}, false,
       head + "Content-Length: 9\r\n\r\n{\"a\":\"b\"}"},
      {"length header in lower case", {head + "content-length: 5\r\n\r\n", "hello"}, false,
       head + "content-length: 5\r\n\r\nhello"},
      {"length header in upper case", {head + "CONTENT-LENGTH:5\r\n\r\n", "hel", "lo"}, false,
       head + "CONTENT-LENGTH:5\r\n\r\nhello"},
      {"length zero", {head + "Content-Length: 0\r\n\r\n"}, false,
       head + "Content-Length: 0\r\n\r\n"},
      {"bytes past the length in the same read", {head + "Content-Length: 2\r\n\r\nabcdef"}, false,
       head + "Content-Length: 2\r\n\r\nabcdef"},
      {"a body of several reads",
       {head + "Content-Length: 30000\r\n\r\n", std::string(10000, 'a'), std::string(10000, 'b'),
        std::string(10000, 'c')},
       false,
       head + "Content-Length: 30000\r\n\r\n" + std::string(10000, 'a') + std::string(10000, 'b') +
           std::string(10000, 'c')},
      {"X-Content-Length is another header", {head + "X-Content-Length: 5\r\n\r\n"}, false,
       head + "X-Content-Length: 5\r\n\r\n"},
      {"Content-Length: in the target is no header",
       {"GET /Content-Length:5 HTTP/1.1\r\nHost: h\r\n\r\n"}, false,
       "GET /Content-Length:5 HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"chunked body in pieces", {chunkedHead, "5\r\nhel", "lo\r\n0\r", "\n\r", "\n"}, false,
       chunkedHead + "5\r\nhello\r\n0\r\n\r\n"},
      {"chunked body with the head", {chunkedHead + "3\r\nabc\r\n0\r\n\r\n"}, false,
       chunkedHead + "3\r\nabc\r\n0\r\n\r\n"},
      {"chunked body of several chunks",
       {chunkedHead, "1\r\na\r\n", "2\r\nbc\r\n", "0\r\n\r\n"}, false,
       chunkedHead + "1\r\na\r\n2\r\nbc\r\n0\r\n\r\n"},
      {"a length wins over chunked coding",
       {head + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", "abc"}, false,
       head + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc"},
      // An empty body: the last chunk right after the head's blank line.
      {"only the last chunk, with the head", {chunkedHead + "0\r\n\r\n"}, false,
       chunkedHead + "0\r\n\r\n"},
      {"only the last chunk, after the head", {chunkedHead, "0\r\n\r\n"}, false,
       chunkedHead + "0\r\n\r\n"},
      {"only the last chunk, in pieces", {chunkedHead + "0", "\r", "\n\r", "\n"}, false,
       chunkedHead + "0\r\n\r\n"},
      {"only the last chunk, with an extension", {chunkedHead + "0;note=\"x\"\r\n", "\r\n"},
       false, chunkedHead + "0;note=\"x\"\r\n\r\n"},
      {"only the last chunk, size of two zeros", {chunkedHead + "00\r\n\r\n"}, false,
       chunkedHead + "00\r\n\r\n"},
      {"a data chunk whose size begins with a zero", {chunkedHead + "05\r\nhello\r\n", "0\r\n\r\n"},
       false, chunkedHead + "05\r\nhello\r\n0\r\n\r\n"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(completedRequest(readSentPieces(c)), c.expected);
  }
}

// Two kinds of failure meet in one status. With a readable length the read waits for bytes and the
// close ends it: "-1" reads as 4294967295, far more than the three bytes sent. A length that
// cannot be read has no such wait to end; 4294967296 is among these, since a request's length is
// read in 32 bits while expectedResponseSize takes 64.
TEST(ReadHttpRequest, GivesNoneForARequestThatCannotBeRead) {
  const std::string head = "POST /broker/ensure/text HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string chunkedHead = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<ReadCase> cases = {
      {"nothing sent", {}, true, std::nullopt},
      {"peer closes inside the head", {"GET /broker/health HTTP/1.1\r\nHost: h\r\n\r"}, true,
       std::nullopt},
      {"peer closes inside the body", {head + "Content-Length: 10\r\n\r\n", "abc"}, true,
       std::nullopt},
      {"lower-case length, peer closes inside the body", {head + "content-length: 10\r\n\r\nabc"},
       true, std::nullopt},
      {"peer closes before the last chunk", {chunkedHead, "5\r\nhello\r\n"}, true, std::nullopt},
      {"a zero that is no last chunk", {chunkedHead + "0x\r\n\r\n"}, true, std::nullopt},
      {"a last chunk without its empty line", {chunkedHead + "0\r\n"}, true, std::nullopt},
      {"minus one waits for the close", {head + "Content-Length: -1\r\n\r\nabc"}, true,
       std::nullopt},
      {"length of letters", {head + "Content-Length: abc\r\n\r\n"}, false, std::nullopt},
      {"length over 32 bits", {head + "Content-Length: 4294967296\r\n\r\n"}, false, std::nullopt},
      {"empty length", {head + "Content-Length:\r\n\r\n"}, false, std::nullopt},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    const RequestRead read = readSentPieces(c);
    EXPECT_EQ(read.status, RequestReadStatus::Incomplete);
    EXPECT_EQ(read.request, "");
  }
}

TEST(ReadHttpRequest, KeepsItsTimeLimits) {
  const std::string head = "POST /broker/ensure/text HTTP/1.1\r\nContent-Length: 20\r\n\r\n";
  const std::string body(20, 'b');
  // One byte per piece: there is always something new soon, so a limit on the pause between bytes
  // would never be missed and only the deadline can end such a read.
  auto bytesOf = [](const std::string& text) {
    std::vector<std::string> pieces;
    for (const char c : text) pieces.emplace_back(1, c);
    return pieces;
  };
  std::vector<std::string> headThenBytes = {head};
  for (const std::string& piece : bytesOf(body)) headThenBytes.push_back(piece);
  // The last three numbers are pause, stall limit and deadline. Head and body are 77 single bytes,
  // so 76 pauses of 15 ms take about 1140 ms against a deadline of 300. With the head sent whole,
  // 20 pauses of 30 ms still make 600. Two pauses of 50 ms stay under a stall limit of 400, while
  // one of 400 passes a limit of 150.
  const std::vector<ReadCase> cases = {
      {"a head that trickles past its deadline", bytesOf(head + body), false, std::nullopt, 15, 0,
       300},
      {"a head in time, then a body that trickles past the deadline", headThenBytes, false,
       std::nullopt, 30, 0, 300},
      {"a head in time, no stall limit", {head, body}, false, head + body, 200, 0, 1000},
      {"a pause longer than the stall limit inside the head",
       {"POST /broker/ensure/text HTTP/1.1\r\n", "\r\n"}, false, std::nullopt, 400, 150, 0},
      {"a pause longer than the stall limit inside the body", {head, "b", body.substr(1)}, false,
       std::nullopt, 400, 150, 0},
      {"pauses shorter than the stall limit", {head, "b", body.substr(1)}, false, head + body, 50,
       400, 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    const RequestRead read = readSentPieces(c);
    EXPECT_EQ(completedRequest(read), c.expected);
    if (!c.expected) {
      EXPECT_EQ(read.status, RequestReadStatus::Incomplete);
    }
  }
}

// A head or a body past the size limit ends the read as soon as its size
// shows: a declared length before any of the body is read, received bytes at
// the read that brings them. The clients below stay connected and send no
// more, so a read that waited for more would end at the guard instead.
TEST(ReadHttpRequest, EndsARequestPastItsSizeLimitAsSoonAsItShows) {
  constexpr std::uint64_t kMax = 64;
  const std::string line = "POST /x HTTP/1.1\r\n";
  const std::string chunkedHead = line + "Transfer-Encoding: chunked\r\n\r\n";
  // A head of `size` bytes, the "\r\n\r\n" that ends it still to come.
  auto headOf = [&](std::size_t size) {
    // The 7 is the length of "X-Pad: ". The request line has 18 bytes, so a head of 64 gets 39
    // 'p'. The subtraction is unsigned, so `size` must be at least 25.
    return line + "X-Pad: " + std::string(size - line.size() - 7, 'p');
  };
  ASSERT_EQ(headOf(64).size(), 64u);
  // Chunked bodies of 64 and 65 bytes, the last chunk included.
  const std::string body64 = "35\r\n" + std::string(0x35, 'c') + "\r\n0\r\n\r\n";
  // Chunk sizes are hexadecimal: 0x36 is 54. The size line adds 4 bytes and the closing CR LF with
  // the last chunk 7, so 4 + 54 + 7 = 65, one over the limit; 0x35 is 53 and gives 64.
  const std::string body65 = "36\r\n" + std::string(0x36, 'c') + "\r\n0\r\n\r\n";
  ASSERT_EQ(body64.size(), 64u);
  ASSERT_EQ(body65.size(), 65u);
  // Hides the SizeCase of the answer tests inside this test; this one pairs a read with the status
  // it must end in.
  struct SizeCase {
    ReadCase read;
    RequestReadStatus status;
  };
  auto sized = [&](const char* what, std::vector<std::string> pieces,
                   RequestReadStatus status) {
    SizeCase c{{what, std::move(pieces), false, std::nullopt}, status};
    c.read.maxBytes = kMax;
    // A complete read returns the bytes as sent, so the expected text is simply the pieces joined.
    // In the other rows it stays none, which also checks that no bytes are handed out.
    if (status == RequestReadStatus::Complete) {
      std::string all;
      for (const std::string& piece : c.read.pieces) all += piece;
      c.read.expected = all;
    }
    return c;
  };
  using Status = RequestReadStatus;
  // An unfinished head may hold three bytes more than the limit, the start of its blank line: 64 +
  // 3 = 67 bytes must still wait, as in "its end split", while 65 + 3 = 68 can no longer become a
  // head of 64 and ends the read. A length of "-1" reads as 4294967295 and is now over the limit
  // at once, where a read without a limit waits for the close.
  const std::vector<SizeCase> cases = {
      sized("declared length at the limit", {line + "Content-Length: 64\r\n\r\n",
                                             std::string(64, 'b')}, Status::Complete),
      sized("declared length at the limit, bytes past it in the same read",
            {line + "Content-Length: 64\r\n\r\n" + std::string(64, 'b') + "more"},
            Status::Complete),
      sized("declared length past the limit, no body sent", {line + "Content-Length: 65\r\n\r\n"},
            Status::TooLarge),
      sized("declared length past the limit, part of the body sent",
            {line + "Content-Length: 4294967295\r\n\r\n" + std::string(20, 'b')},
            Status::TooLarge),
      sized("a declared length that reads as minus one", {line + "Content-Length: -1\r\n\r\n"},
            Status::TooLarge),
      sized("chunked body at the limit", {chunkedHead, body64}, Status::Complete),
      sized("chunked body at the limit, with the head", {chunkedHead + body64}, Status::Complete),
      sized("chunked body past the limit, in pieces",
            {chunkedHead, body65.substr(0, 60), body65.substr(60)}, Status::TooLarge),
      sized("chunked body past the limit that never ends",
            {chunkedHead + "100\r\n" + std::string(70, 'c')}, Status::TooLarge),
      sized("head at the limit", {headOf(64) + "\r\n\r\n"}, Status::Complete),
      sized("head at the limit, its end split", {headOf(64) + "\r\n\r", "\n"},
            Status::Complete),
      sized("head past the limit, its end still to come", {headOf(65) + "\r\n\r"},
            Status::TooLarge),
      sized("head past the limit", {headOf(65) + "\r\n\r\n"}, Status::TooLarge),
      sized("a head that never ends", {line, std::string(40, 'h'), std::string(40, 'h')},
            Status::TooLarge),
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.read.what);
    const RequestRead read = readSentPieces(c.read);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(completedRequest(read), c.read.expected);
  }
}

// Within a size limit, the text of a declared body is allocated once: it
// holds no more than the request and one read past it, where doubling its
// way up would leave it up to twice the body.
TEST(ReadHttpRequest, AllocatesADeclaredBodyOnce) {
  const std::string body(1'000'000, 'b');
  const std::string head =
      "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ReadCase c{"a body of many reads", {head, body}, false, head + body};
  // Above the body's size, so the request passes, but present: the single allocation is promised
  // for a read that has a size limit.
  c.maxBytes = 2'000'000;
  const RequestRead read = readSentPieces(c);
  ASSERT_EQ(completedRequest(read), c.expected);
  // The capacity still tells how the text was read, because returning the result moves the string
  // and a move hands over its buffer. The 8192 are the one read that may lie past the request.
  EXPECT_LE(read.request.capacity(), head.size() + body.size() + 8192);
}

// The head check sees the head as soon as it is complete, before the body is
// read, and a refusal ends the read there.
TEST(ReadHttpRequest, RunsTheHeadCheckBeforeReadingTheBody) {
  const std::string head = "POST /x HTTP/1.1\r\nOrigin: o\r\nContent-Length: 5\r\n\r\n";
  // The refused row sends two of the five body bytes and stops; the allowed row sends the other
  // three. Both must give the check the same view, which shows that the verdict is asked for
  // before the rest is awaited.
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    std::vector<std::pair<std::string, std::size_t>> seen;
    // Refused: no body is ever sent, so a read that waited for it would end
    // at the guard as incomplete.
    ReadCase c{"head check", {head + "ab"}, false, std::nullopt};
    if (allowed) {
      c.pieces.push_back("cde");
      c.expected = head + "abcde";
    }
    const RequestRead read = readSentPieces(c, [&](std::string_view message, std::size_t end) {
      // Copied, because the view is good only during the call: the text behind it goes on growing
      // while the body is read.
      seen.emplace_back(std::string(message), end);
      return allowed;
    });
    EXPECT_EQ(read.status, allowed ? RequestReadStatus::Complete : RequestReadStatus::Refused);
    EXPECT_EQ(completedRequest(read), c.expected);
    // Once for the whole request, although the allowed row brings more bytes after the check has
    // run.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, head + "ab");
    // The head end is where the blank line begins, so it lies 4 bytes before the end of `head`,
    // which includes that blank line.
    EXPECT_EQ(seen[0].second, head.size() - 4);
  }
  // A request that passes the size limit in its head never reaches the check.
  ReadCase large{"large head", {"GET /x HTTP/1.1\r\nX-Pad: " + std::string(80, 'p') + "\r\n\r\n"},
                 false, std::nullopt};
  large.maxBytes = 64;
  bool checked = false;
  // The assignment does two jobs: it notes that the check ran and returns true, so a check that
  // ran by mistake would not itself refuse the request.
  EXPECT_EQ(readSentPieces(large, [&](std::string_view, std::size_t) { return checked = true; })
                .status,
            RequestReadStatus::TooLarge);
  EXPECT_FALSE(checked);
}

TEST(ReadHttpRequest, AFailedReceiveGivesNone) {
  // Neither limits nor a check are given, so the failing receive is the one thing that can end
  // this read. It shows as Incomplete, the same as a peer that closed early.
  const RequestRead read = readHttpRequest(platform::kInvalidSocket);
  EXPECT_EQ(read.status, RequestReadStatus::Incomplete);
  EXPECT_EQ(read.request, "");
}

// The client's end of a connection after an answer: what it reads, and the
// last receive result (0: the stream ended in order; negative: a failure).
struct ReadEnd {
  std::string received;
  std::int64_t last = 0;
};

ReadEnd readUntilTheEnd(SocketHandle socket) {
  ReadEnd end;
  char buffer[4096];
  // Bytes that came before a failure are kept, so a test can tell an answer that arrived and was
  // followed by a reset from one that was lost.
  while ((end.last = platform::recvSome(socket, buffer, sizeof buffer)) > 0) {
    end.received.append(buffer, static_cast<std::size_t>(end.last));
  }
  return end;
}

// After an answer sent before the request was read to its end, the peer sees
// the answer and the end of the stream while its own bytes are still taken.
TEST(DrainAfterAnswer, EndsTheSendingSideAndTakesWhatStillComesUntilThePeerCloses) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(sendAll(pair.server, "answer"));
  // Declared after the pair, and so destroyed before it: the future of std::async waits for its
  // thread, which keeps the sockets in place while the drain uses them, even if an ASSERT leaves
  // the test early.
  auto drain = std::async(std::launch::async, [&] { drainAfterAnswer(pair.server, 60000); });
  // More than the connection's buffers hold: the sends are all taken only
  // because the drain reads (a send or receive that waits for the guard's
  // time fails).
  ASSERT_TRUE(platform::setSendTimeout(pair.client, 10000));
  ASSERT_TRUE(platform::setReceiveTimeout(pair.client, 10000));
  const std::string block(65536, 'x');
  bool allSent = true;
  // 256 blocks of 65536 bytes make 16 MiB.
  for (int i = 0; i < 256 && allSent; ++i) allSent = sendAll(pair.client, block);
  EXPECT_TRUE(allSent);
  // The client has not closed yet, so the 0 at the end can come only from the server ending its
  // sending direction. A reset would show as a negative result and could have taken the answer
  // with it.
  const ReadEnd end = readUntilTheEnd(pair.client);
  EXPECT_EQ(end.received, "answer");
  EXPECT_EQ(end.last, 0) << "the stream did not end in order";
  // The drain has taken everything sent so far and nothing more is coming, but it must go on
  // waiting: its end is the peer's close or the limit of 60 seconds, not a quiet moment.
  EXPECT_NE(drain.wait_for(std::chrono::milliseconds(500)), std::future_status::ready)
      << "the drain ended while its peer was still there";
  pair.closeClient();
  EXPECT_EQ(drain.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the drain went on after its peer closed";
}

TEST(DrainAfterAnswer, EndsAtItsLimitWhenThePeerStays) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(platform::setReceiveTimeout(pair.client, 10000));
  // The client neither closes nor sends anything after "more", so the 200 ms are the one way out.
  // The wait of 10 seconds below leaves a slow machine ample room.
  auto drain = std::async(std::launch::async, [&] { drainAfterAnswer(pair.server, 200); });
  ASSERT_TRUE(sendAll(pair.client, "more"));
  // The end of the stream must reach the client in order even though the client keeps its own side
  // open.
  EXPECT_EQ(readUntilTheEnd(pair.client).last, 0);
  EXPECT_EQ(drain.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the drain did not end at its limit";
}

}  // namespace
}  // namespace corventide
