/*
 * Checks the quoting and the UTF-8 and UTF-16 conversions by plain string comparison, with no
 * Windows call. The quoting tests join tokens into one line, split it again with a parser written
 * here, and compare the result with hand-written UTF-16 rather than with converted text. The
 * conversion tests run tables that fix how many U+FFFD each broken sequence gives. The tests share
 * no state.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corventide::platform {
namespace {

// Splits a command line as a Windows program's start-up code does for every
// argument after the program name: blanks and tabs separate arguments outside
// quotation marks; 2n backslashes before a quotation mark give n backslashes
// and the mark toggles quoting, 2n + 1 give n backslashes and a literal mark;
// other backslashes stand for themselves.
std::vector<std::u16string> parseWindowsArguments(const std::u16string& line) {
  std::vector<std::u16string> arguments;
  std::size_t i = 0;
  const std::size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == u' ' || line[i] == u'\t')) ++i;
    // Tested only after blanks are skipped, so trailing blanks add no argument, while a quoted
    // empty token still reaches the push below as an empty string.
    if (i == n) return arguments;
    std::u16string argument;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
      if (line[i] == u'\\') {
        std::size_t count = 0;
        while (i < n && line[i] == u'\\') ++count, ++i;
        // An even run leaves the mark unread, so the next round toggles quoting with it; an odd
        // run takes it as text. With three backslashes before a mark, one backslash and a literal
        // mark are added.
        if (i < n && line[i] == u'"') {
          argument.append(count / 2, u'\\');
          if (count % 2 == 1) {
            argument += u'"';
            ++i;
          }
        } else {
          argument.append(count, u'\\');
        }
      } else if (line[i] == u'"') {
        quoted = !quoted;
        ++i;
      } else {
        argument += line[i++];
      }
    }
    arguments.push_back(argument);
  }
}

TEST(WindowsCommandLine, EveryArgumentRoundTripsThroughTheParser) {
  // Each argument as UTF-8 and as the UTF-16 the parser must give back.
  struct Argument {
    std::string text;
    std::u16string wide;
  };
  const std::vector<Argument> arguments = {
      {"", u""},
      {"a", u"a"},
      {"a b", u"a b"},
      {"a\"b", u"a\"b"},
      {"a\\", u"a\\"},
      {"a\\\\", u"a\\\\"},
      {"\\\"", u"\\\""},
      {"a\\b", u"a\\b"},
      {"a\\\\b\\\"", u"a\\\\b\\\""},
      {"\\\\server\\share\\", u"\\\\server\\share\\"},
      {"C:\\Program Files\\", u"C:\\Program Files\\"},
      {"tab\there", u"tab\there"},
      {"\"", u"\""},
      {"\"\"", u"\"\""},
      {"\\", u"\\"},
      {"--model", u"--model"},
      {"\xc3\xbc and \xe6\x97\xa5\xe6\x9c\xac", u"\u00fc and \u65e5\u672c"},
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"trailing \\\\\\", u"trailing \\\\\\"},
  };
  // The parser's rules suit this program name too, as it holds no quotation mark and its
  // backslashes stand before ordinary characters.
  std::u16string line = quoteWindowsArgument("C:\\llama\\llama-server.exe");
  for (const Argument& argument : arguments) line += u' ' + quoteWindowsArgument(argument.text);
  std::vector<std::u16string> parsed = parseWindowsArguments(line);
  ASSERT_EQ(parsed.size(), arguments.size() + 1);
  EXPECT_EQ(parsed[0], u"C:\\llama\\llama-server.exe");
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    EXPECT_EQ(parsed[i + 1], arguments[i].wide) << "argument " << i << ": " << arguments[i].text;
  }
}

TEST(WindowsCommandLine, TokensAreAlwaysQuoted) {
  EXPECT_EQ(quoteWindowsArgument("a\"b"), u"\"a\\\"b\"");
  EXPECT_EQ(quoteWindowsArgument(""), u"\"\"");
  EXPECT_EQ(quoteWindowsArgument("plain"), u"\"plain\"");
  EXPECT_EQ(quoteWindowsArgument("a\\"), u"\"a\\\\\"");
  EXPECT_EQ(quoteWindowsArgument("a\\b"), u"\"a\\b\"");
  // One backslash before a mark becomes 2 * 1 + 1 = 3: two for the backslash, one that escapes the
  // mark.
  EXPECT_EQ(quoteWindowsArgument("a\\\"b"), u"\"a\\\\\\\"b\"");
}

TEST(Utf8ToWide, DecodesAndReplacesIllFormedSequences) {
  struct Case {
    const char* name;
    std::string text;
    std::u16string wide;
  };
  // The count of U+FFFD depends on where decoding breaks off. E6 97 is a valid beginning, so it is
  // replaced as one; E0 accepts only A0 to BF next, so in E0 80 AF the 80 is refused and read
  // again as a stray byte, which gives three. Texts with a NUL need an explicit length, or the
  // string would end there.
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii", "llama-server --port", u"llama-server --port"},
      {"two, three and four bytes", "\xC3\xBC\xE6\x97\xA5\xF0\x9F\xA6\x99", u"\u00FC\u65E5\U0001F999"},
      {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"stops at the first NUL", std::string("ab\0cd", 5), u"ab"},
      {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
      {"cut sequence before an ASCII byte", "\xE6\x97z", u"\uFFFDz"},
      {"cut sequence at the end", "a\xF0\x9F\xA6", u"a\uFFFD"},
      {"overlong two bytes", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"surrogate code point", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"bytes that never start a sequence", "\xFE\xFF", u"\uFFFD\uFFFD"},
      {"cut sequence before NUL", std::string("\xE6\0z", 3), u"\uFFFD"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(utf8ToWide(test.text), test.wide);
  }
}


TEST(WindowsCommandLine, ThePlainTailStandsUnquoted) {
  // Plain arguments get no quotation marks, so one that held a blank would be split in the child.
  EXPECT_EQ(windowsCommandLine("a.exe", {"--model", "m.gguf"}, {"--host", "127.0.0.1", "--port", "30000"}),
            u"\"a.exe\" \"--model\" \"m.gguf\" --host 127.0.0.1 --port 30000");
  EXPECT_EQ(windowsCommandLine("a.exe", {}, {}), u"\"a.exe\"");
}

TEST(ReplaceInvalidUtf8, KeepsWellFormedTextAndNulBytes) {
  // The 11 counts bytes: four up to the first blank, two for U+00E8, a blank, and four for
  // U+1F999.
  const std::string wellFormed = std::string("a\0b \xC3\xA8 \xF0\x9F\xA6\x99", 11);
  EXPECT_EQ(replaceInvalidUtf8(wellFormed), wellFormed);
  EXPECT_EQ(replaceInvalidUtf8("x\xFFy\xE6\x97"), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  EXPECT_EQ(replaceInvalidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(WideToUtf8, RoundTripsAndReplacesLoneSurrogates) {
  struct Case {
    const char* name;
    std::u16string wide;
    std::string text;
  };
  // One literal is split before its final a because a hex escape takes in every hex digit that
  // follows. In the reversed pair neither unit is followed by its partner, so each is replaced.
  const Case cases[] = {
      {"empty", u"", ""},
      {"ascii", u"C:\\Users\\x", "C:\\Users\\x"},
      {"two, three and four bytes", u"\u00FC\u65E5\U0001F999", "\xC3\xBC\xE6\x97\xA5\xF0\x9F\xA6\x99"},
      {"lone high surrogate", std::u16string(1, char16_t(0xD800)) + u"a", "\xEF\xBF\xBD" "a"},
      {"lone low surrogate", std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
      {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(wideToUtf8(test.wide), test.text);
  }
  // The round trip needs well-formed text without a NUL, since utf8ToWide stops at a NUL and
  // replaces broken bytes.
  const std::string mixed = "\xC3\xA8 and \xF0\x9F\xA6\x99";
  EXPECT_EQ(wideToUtf8(utf8ToWide(mixed)), mixed);
}

}  // namespace
}  // namespace corventide::platform
