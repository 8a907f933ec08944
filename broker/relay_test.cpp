// AnswerRelay against a model that keeps the whole answer and runs the two
// end tests of the HTTP helpers on it after every read, over every way of
// splitting a set of answers into reads and under every head limit; and
// UpstreamRequest against the copy-and-erase that it stands for.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "broker/adapters.h"
#include "broker/broker.h"
#include "broker/protocol/http.h"

namespace corventide {
namespace {

// True when the answer text at `from` begins with an interim head: a status
// line "HTTP/<version> 1xx" (101 excepted, which ends HTTP on the connection).
bool interimAt(const std::string& answer, std::size_t from) {
  const std::size_t lineEnd = answer.find("\r\n", from);
  const std::string line = answer.substr(from, lineEnd - from);
  const std::size_t blank = line.find(' ');
  if (line.rfind("HTTP/", 0) != 0 || blank == std::string::npos || line.size() < blank + 4) {
    return false;
  }
  const std::string code = line.substr(blank + 1, 3);
  const bool digits = code.find_first_not_of("0123456789") == std::string::npos;
  const bool alone = line.size() == blank + 4 || line[blank + 4] == ' ';
  return digits && alone && code[0] == '1' && code != "101";
}

// The relay as it would be with the whole answer kept in memory. Heads that
// end past `headLimit` bytes of the answer, or an answer that has brought
// more than that without its final head, are too large.
struct WholeAnswerModel {
  bool headRequest = false;
  std::size_t headLimit = std::string::npos;
  std::string answer;
  std::size_t finalStart = 0;  // where the final answer begins, after interim heads
  bool headSent = false;
  bool headTooLarge = false;
  std::size_t headEnd = 0;  // in the final answer

  // Returns what goes to the client for this read.
  std::string take(std::string_view received) {
    answer.append(received);
    if (headSent) return std::string(received);
    std::string out;
    for (;;) {
      const std::size_t end = answer.find("\r\n\r\n", finalStart);
      if (end == std::string::npos ? answer.size() > headLimit : end + 4 > headLimit) {
        headTooLarge = true;
        return out;
      }
      if (end == std::string::npos) return out;
      if (!interimAt(answer, finalStart)) {
        answer.insert(end, "\r\nConnection: close");
        headSent = true;
        headEnd = end + 19 - finalStart;
        return out + answer.substr(finalStart);
      }
      out += answer.substr(finalStart, end + 4 - finalStart);
      finalStart = end + 4;
    }
  }

  bool complete() const {
    if (!headSent) return false;
    if (headRequest) return true;
    const std::string final = answer.substr(finalStart);
    const std::optional<std::uint64_t> size = expectedResponseSize(final, headEnd);
    return (size && final.size() >= *size) || isChunkedBodyComplete(final, headEnd);
  }

  std::string statusLine() const {
    const std::size_t end = answer.find("\r\n", finalStart);
    return end == std::string::npos ? "no HTTP response"
                                    : answer.substr(finalStart, end - finalStart);
  }
};

// Feeds `pieces` to both and compares them after every read. Stops at the
// read that completes the answer, as the relay does.
void expectSameAsWholeAnswer(const std::vector<std::string>& pieces, const std::string& label,
                             bool headRequest,
                             std::size_t headLimit = limits::kAnswerHeadLimitBytes) {
  AnswerRelay relay(headRequest, headLimit);
  WholeAnswerModel model;
  model.headRequest = headRequest;
  model.headLimit = headLimit;
  std::string sentByRelay;
  std::string sentByModel;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    sentByRelay.append(relay.take(pieces[i]));
    sentByModel.append(model.take(pieces[i]));
    SCOPED_TRACE(label + ", after read " + std::to_string(i));
    ASSERT_EQ(sentByRelay, sentByModel);
    ASSERT_EQ(relay.complete(), model.complete());
    ASSERT_EQ(relay.headSeen(), model.headSent);
    ASSERT_EQ(relay.answerBytes(), model.answer.size());
    ASSERT_EQ(relay.statusLine(), model.statusLine());
    ASSERT_EQ(relay.headTooLarge(), model.headTooLarge);
    if (relay.complete() || relay.headTooLarge()) return;
  }
}

struct Sample {
  const char* name;
  std::string answer;
  bool completesSomewhere;   // whether the whole answer passes an end test
  bool headRequest = false;  // the answer to a HEAD request
};

std::vector<Sample> samples() {
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  return {
      {"chunked with data", chunkedHead + "5\r\nhello\r\n0\r\n\r\n", true},
      {"chunked, bytes after the end", chunkedHead + "3\r\nabc\r\n0\r\n\r\ntrailing", true},
      {"chunked, only the last chunk", chunkedHead + "0\r\n\r\n", false},
      {"head whose own end looks like a last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n0\r\n\r\n5\r\nhello\r\n", false},
      {"head whose own end looks like a last chunk, then a real one",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n0\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},
      {"second coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "2\r\nxy\r\n0\r\n\r\n",
       true},
      {"capital Chunked is not chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n", false},
      {"marker without the chunked header", "HTTP/1.1 200 OK\r\n\r\nx\r\n0\r\n\r\n", false},
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
      {"content length, more bytes than announced",
       "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhello", true},
      {"content length zero", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", true},
      {"content length not yet reached", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nhello",
       false},
      {"unreadable content length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nhello", false},
      {"own Connection header",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n"
       "Content-Length: 2\r\n\r\nok",
       true},
      {"single-line head", "HTTP/1.1 200 OK\r\n\r\nbody", false},
      {"empty head", "\r\n\r\nbody", false},
      {"no head end at all", "HTTP/1.1 200 OK\r\nContent-Length: 2", false},
      {"no line end at all", "garbage", false},
      {"sse stream",
       chunkedHead + "e\r\ndata: {\"a\":1}\n\n\r\ne\r\ndata: {\"a\":2}\n\n\r\n0\r\n\r\n", true},
      {"interim head, then a length",
       kContinue + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
      {"two interim heads, one with fields, then chunks",
       kContinue + "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" +
           chunkedHead + "2\r\nok\r\n0\r\n\r\n",
       true},
      {"interim head with a length of its own",
       "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       true},
      {"a length counts from the final head",
       kContinue + "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n" + std::string(10, 'x'), false},
      {"only an interim head", kContinue, false},
      {"interim head, then an unframed answer", kContinue + "HTTP/1.1 200 OK\r\n\r\nbody", false},
      {"101 is a final head", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nbytes", false},
      {"a code of four digits is no interim head",
       "HTTP/1.1 1000 x\r\nContent-Length: 0\r\n\r\n", true},
      {"a 1xx line that is no status line is final",
       "XTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"HEAD answer with a length", "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n", true, true},
      {"HEAD answer with chunked coding", chunkedHead, true, true},
      {"HEAD answer after an interim head",
       kContinue + "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n", true, true},
      {"HEAD answer without a complete head", "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n", false,
       true},
  };
}

// Every split of each answer into two and into three reads.
TEST(AnswerRelayTest, GivesTheWholeAnswerVerdictsOverEverySplit) {
  for (const Sample& sample : samples()) {
    const std::string& a = sample.answer;
    const bool head = sample.headRequest;
    expectSameAsWholeAnswer({a}, std::string(sample.name) + " whole", head);
    for (std::size_t i = 1; i < a.size(); ++i) {
      expectSameAsWholeAnswer({a.substr(0, i), a.substr(i)},
                              std::string(sample.name) + " split " + std::to_string(i), head);
      for (std::size_t j = i + 1; j < a.size(); ++j) {
        expectSameAsWholeAnswer(
            {a.substr(0, i), a.substr(i, j - i), a.substr(j)},
            std::string(sample.name) + " split " + std::to_string(i) + "," + std::to_string(j),
            head);
      }
    }
  }
}

// Reads of one byte each, and random sizes, over the same answers.
TEST(AnswerRelayTest, GivesTheWholeAnswerVerdictsOverSmallAndRandomReads) {
  std::mt19937 random(12345);
  for (const Sample& sample : samples()) {
    std::vector<std::string> bytes;
    for (const char c : sample.answer) bytes.emplace_back(1, c);
    expectSameAsWholeAnswer(bytes, std::string(sample.name) + " byte by byte",
                            sample.headRequest);
    for (int round = 0; round < 50; ++round) {
      std::vector<std::string> pieces;
      std::size_t at = 0;
      while (at < sample.answer.size()) {
        const std::size_t length = 1 + random() % 9;
        pieces.push_back(sample.answer.substr(at, length));
        at += length;
      }
      expectSameAsWholeAnswer(pieces,
                              std::string(sample.name) + " random round " + std::to_string(round),
                              sample.headRequest);
    }
  }
}

// Every head limit from none to more than the answer, over whole answers,
// reads of one byte and random reads: an answer is refused exactly when its
// heads, interim ones included, end past the limit or never end within it,
// and only the interim heads that end within it reach the client.
TEST(AnswerRelayTest, RefusesHeadsPastTheLimitOverEverySplit) {
  std::mt19937 random(54321);
  for (const Sample& sample : samples()) {
    const std::string& a = sample.answer;
    std::vector<std::string> bytes;
    for (const char c : a) bytes.emplace_back(1, c);
    for (std::size_t limit = 0; limit <= a.size() + 1; ++limit) {
      const std::string label = std::string(sample.name) + " limit " + std::to_string(limit);
      expectSameAsWholeAnswer({a}, label + " whole", sample.headRequest, limit);
      expectSameAsWholeAnswer(bytes, label + " byte by byte", sample.headRequest, limit);
      for (int round = 0; round < 5; ++round) {
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < a.size();) {
          const std::size_t length = 1 + random() % 9;
          pieces.push_back(a.substr(at, length));
          at += length;
        }
        expectSameAsWholeAnswer(pieces, label + " random round " + std::to_string(round),
                                sample.headRequest, limit);
      }
    }
  }
}

// The broker's own limit: a final head of exactly 64 KiB, with the interim
// heads before it counted in, is relayed; one byte more is refused, however
// the bytes arrive.
TEST(AnswerRelayTest, BoundsTheHeadsAt64KiB) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const auto answerWithHeads = [](const std::string& before, std::size_t headsSize) {
    const std::string start = before + "HTTP/1.1 200 OK\r\nX-Fill: ";
    const std::string end = "\r\nContent-Length: 2\r\n\r\n";
    return start + std::string(headsSize - start.size() - end.size(), 'f') + end + "ok";
  };
  for (const std::string& before : {std::string(), interim, interim + interim}) {
    for (const std::size_t size : {limits::kAnswerHeadLimitBytes, limits::kAnswerHeadLimitBytes + 1}) {
      const std::string answer = answerWithHeads(before, size);
      const bool fits = size <= limits::kAnswerHeadLimitBytes;
      for (const std::size_t readSize : {std::size_t{8192}, std::size_t{1000}, answer.size()}) {
        SCOPED_TRACE(std::to_string(before.size()) + " bytes of interim heads, heads of " +
                     std::to_string(size) + ", reads of " + std::to_string(readSize));
        AnswerRelay relay;
        std::string sent;
        for (std::size_t at = 0; at < answer.size() && !relay.headTooLarge(); at += readSize) {
          sent.append(relay.take(std::string_view(answer).substr(at, readSize)));
        }
        EXPECT_EQ(relay.headTooLarge(), !fits);
        EXPECT_EQ(relay.complete(), fits);
        EXPECT_EQ(relay.headSeen(), fits);
        if (fits) {
          EXPECT_EQ(sent.size(), answer.size() + 19);
        } else {
          EXPECT_EQ(sent, before) << "only the interim heads within the limit went out";
        }
      }
    }
  }
}

// A head that never ends is refused with the read that passes the limit.
TEST(AnswerRelayTest, StopsTakingAHeadThatNeverEnds) {
  AnswerRelay relay;
  const std::string lines = "X-Fill: " + std::string(64, 'x') + "\r\n";
  relay.take("HTTP/1.1 200 OK\r\n");
  std::uint64_t taken = 17;
  while (!relay.headTooLarge() && taken < 100 * limits::kAnswerHeadLimitBytes) {
    EXPECT_EQ(relay.take(lines), "");
    taken += lines.size();
  }
  EXPECT_TRUE(relay.headTooLarge());
  EXPECT_GT(taken, limits::kAnswerHeadLimitBytes);
  EXPECT_LE(taken, limits::kAnswerHeadLimitBytes + lines.size());
  EXPECT_EQ(relay.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(relay.answerBytes(), taken);
  EXPECT_FALSE(relay.complete());
}

// The samples' expected outcome, so that the model itself is checked too.
TEST(AnswerRelayTest, CompletesExactlyTheAnswersThatPassAnEndTest) {
  for (const Sample& sample : samples()) {
    AnswerRelay relay(sample.headRequest);
    relay.take(sample.answer);
    EXPECT_EQ(relay.complete(), sample.completesSomewhere) << sample.name;
  }
}

TEST(AnswerRelayTest, HoldsTheHeadBackAndInsertsTheConnectionLine) {
  AnswerRelay relay;
  EXPECT_EQ(relay.take("HTTP/1.1 200 OK\r\nX-A: 1"), "");
  EXPECT_EQ(relay.take("\r\nContent-Length: 4\r\n"), "");
  EXPECT_FALSE(relay.headSeen());
  EXPECT_EQ(relay.take("\r\nab"),
            "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab");
  EXPECT_FALSE(relay.complete());
  EXPECT_EQ(relay.take("cd"), "cd");
  EXPECT_TRUE(relay.complete());
  EXPECT_EQ(relay.answerBytes(), 50u + 19u);
  EXPECT_EQ(relay.statusLine(), "HTTP/1.1 200 OK");
}

TEST(AnswerRelayTest, PassesInterimHeadsOnAtOnceAndUnchanged) {
  AnswerRelay relay;
  EXPECT_EQ(relay.take("HTTP/1.1 100 Cont"), "");
  EXPECT_EQ(relay.take("inue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: <x>\r\n"),
            "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_FALSE(relay.headSeen());
  EXPECT_FALSE(relay.complete());
  EXPECT_EQ(relay.statusLine(), "HTTP/1.1 103 Early Hints");
  EXPECT_EQ(relay.take("\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\no"),
            "HTTP/1.1 103 Early Hints\r\nLink: <x>\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\no");
  EXPECT_TRUE(relay.headSeen());
  EXPECT_FALSE(relay.complete());
  EXPECT_EQ(relay.take("k"), "k");
  EXPECT_TRUE(relay.complete());
  EXPECT_EQ(relay.statusLine(), "HTTP/1.1 200 OK");
  const std::size_t received =
      std::string("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: <x>\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
          .size();
  EXPECT_EQ(relay.answerBytes(), received + 19);
}

TEST(AnswerRelayTest, EndsAHeadAnswerWithItsHead) {
  AnswerRelay relay(true);
  EXPECT_EQ(relay.take("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(relay.complete());
  AnswerRelay get;
  get.take("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n");
  EXPECT_FALSE(get.complete()) << "only a HEAD answer ends with its head";
}

TEST(AnswerRelayTest, CountsNothingWhenNothingArrived) {
  AnswerRelay relay;
  EXPECT_EQ(relay.statusLine(), "no HTTP response");
  EXPECT_EQ(relay.answerBytes(), 0u);
  EXPECT_FALSE(relay.complete());
}

// A long chunked stream: the verdict comes only with the final chunk, and the
// byte count covers every read.
TEST(AnswerRelayTest, FollowsALongStreamToItsLastChunk) {
  AnswerRelay relay;
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::uint64_t total = head.size() + 19;
  relay.take(head);
  const std::string chunk = "400\r\n" + std::string(1024, 'x') + "\r\n";
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(relay.take(chunk).size(), chunk.size());
    ASSERT_FALSE(relay.complete());
    total += chunk.size();
  }
  relay.take("0\r\n");
  EXPECT_FALSE(relay.complete());
  relay.take("\r\n");
  EXPECT_TRUE(relay.complete());
  EXPECT_EQ(relay.answerBytes(), total + 5);
}

// What the forward sent before: a copy of the request without the header's
// lines, then a copy of that with the prefix's length cut after its first
// blank; the request line is that of the first copy.
struct CopiedRequest {
  std::string bytes;
  std::optional<RequestLine> requestLine;
};

CopiedRequest copiedRequest(const std::string& request, const std::string& header,
                            std::size_t prefixLength) {
  CopiedRequest copied;
  copied.bytes = header.empty() ? request : removeHeader(request, header);
  copied.requestLine = parseRequestLine(copied.bytes);
  const std::size_t blank = copied.bytes.find(' ');
  copied.bytes.erase(blank == std::string::npos ? 0 : blank + 1, prefixLength);
  return copied;
}

void expectSameAsCopied(const std::string& request, const std::string& header,
                        std::size_t prefixLength) {
  SCOPED_TRACE(::testing::PrintToString(request) + " without " + header + ", cut " +
               std::to_string(prefixLength));
  const CopiedRequest copied = copiedRequest(request, header, prefixLength);
  const UpstreamRequest upstream(request, header, prefixLength);
  std::string joined;
  for (const std::string_view piece : upstream.pieces()) joined.append(piece);
  EXPECT_EQ(joined, copied.bytes);
  ASSERT_EQ(upstream.requestLine().has_value(), copied.requestLine.has_value());
  if (copied.requestLine) {
    EXPECT_EQ(upstream.requestLine()->method, copied.requestLine->method);
    EXPECT_EQ(upstream.requestLine()->target, copied.requestLine->target);
  }
}

TEST(UpstreamRequestTest, SendsTheBytesThatTheCopiesMade) {
  const std::string id = "X-Corventide-Model-Id";
  const std::vector<std::string> requests = {
      "POST /text/v1/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Corventide-Model-Id: a\r\n"
      "Content-Length: 2\r\n\r\n{}",
      "GET /text/x HTTP/1.1\r\nx-corventide-model-id: a\r\nX-A: 1\r\n"
      "X-CORVENTIDE-MODEL-ID:\r\n\r\n",
      "GET /text/x HTTP/1.1\r\nX-Corventide-Model-Id: a\r\n\r\n",
      "GET /embedding/ HTTP/1.1\r\n\r\n",
      // Lines after a line without a colon stay, and so does the body's.
      "GET /text/x HTTP/1.1\r\nno colon\r\nX-Corventide-Model-Id: a\r\n\r\n",
      "POST /text/x HTTP/1.1\r\nContent-Length: 30\r\n\r\nX-Corventide-Model-Id: a\r\n\r\nbody",
      // Blanks that only the model-id line or the body holds.
      "GET\r\nX-Corventide-Model-Id: /text/a b\r\nX-B: /c d\r\n\r\n",
      "GET\r\nX-Corventide-Model-Id: /text/a b\r\n\r\nthe body /text/y z",
      "GET\r\nContent-Length:9\r\n\r\n /text/x ",
      "GET\r\n\r\n",
      "no head end at all",
      "GET /t",
      "",
  };
  for (const std::string& request : requests) {
    for (const std::string& header : {id, std::string()}) {
      for (const std::size_t prefix : {std::size_t{0}, std::size_t{5}, std::size_t{10}, std::size_t{40}}) {
        expectSameAsCopied(request, header, prefix);
      }
    }
  }
}

// Requests put together at random from pieces that matter to the header
// scan, the blank search and the cut.
TEST(UpstreamRequestTest, SendsTheBytesThatTheCopiesMadeForRandomRequests) {
  const std::vector<std::string> fragments = {
      "GET", " ", "/text/", "x", "\r\n", "X-Corventide-Model-Id: a", "x-corventide-model-id:",
      ":", "X-A: b c", "\r\n\r\n", "body", "no colon"};
  std::mt19937 random(777);
  for (int round = 0; round < 20000; ++round) {
    std::string request;
    const std::size_t count = random() % 12;
    for (std::size_t i = 0; i < count; ++i) request += fragments[random() % fragments.size()];
    expectSameAsCopied(request, "X-Corventide-Model-Id", random() % 12);
  }
}

// Only a head that loses lines is copied: every other forwarded byte is one
// of the request's own, so a large body is held once however it is sent.
TEST(UpstreamRequestTest, SendsTheBodyFromTheRequestItself) {
  const std::string body(1 << 20, 'b');
  for (const std::string& header : {std::string("X-Corventide-Model-Id"), std::string()}) {
    for (const std::string& modelLine : {std::string("X-Corventide-Model-Id: a\r\n"), std::string()}) {
      const std::string head =
          "POST /text/v1/chat HTTP/1.1\r\n" + modelLine + "Content-Length: 1048576\r\n\r\n";
      const std::string request = head + body;
      SCOPED_TRACE(header + " / " + modelLine);
      const UpstreamRequest upstream(request, header, 5);
      std::size_t own = 0;
      std::size_t copied = 0;
      for (const std::string_view piece : upstream.pieces()) {
        const bool inRequest = piece.data() >= request.data() &&
                               piece.data() + piece.size() <= request.data() + request.size();
        (inRequest ? own : copied) += piece.size();
      }
      const bool removes = !header.empty() && !modelLine.empty();
      EXPECT_EQ(copied, removes ? head.size() - modelLine.size() - 5 : 0);
      EXPECT_EQ(own + copied, request.size() - 5 - (removes ? modelLine.size() : 0));
    }
  }
}

}  // namespace
}  // namespace corventide
