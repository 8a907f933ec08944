/*
 * Runs the JSON writer, the two member readers, the configuration parser and the text checks
 * against expected results, mostly from tables of cases walked in a loop. The tests build on one
 * another: the escaping is checked alone and then read back, the escapes are checked through both
 * readers, and the parser tests rest on those readers. One table of escapes serves the string
 * reader and the array reader, since both decode literals with the same code. The cases share no
 * changing state, so they can run in any order. Expected text is spelled as UTF-8 bytes in hex,
 * which keeps it independent of the source file's encoding.
 */
#include "broker/protocol/json.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corventide {
namespace {

using Strings = std::vector<std::string>;

// --- jsonEscape ----------------------------------------------------------------

struct EscapeCase {
  std::string text;
  // The contents of the literal only: jsonEscape adds no surrounding quotes, so callers supply
  // them.
  std::string expected;
};

TEST(JsonEscape, EscapesQuotesBackslashesAndControlBytes) {
  const std::vector<EscapeCase> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"\t", "\\t"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"a\tb\nc\rd\"e\\f", "a\\tb\\nc\\rd\\\"e\\\\f"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x08", "\\u0008"},
      {"\x0b\x0c", "\\u000b\\u000c"},
      {"\x1f", "\\u001f"},
      {"x\x1ey", "x\\u001ey"},
      {" ", " "},
      {"/", "/"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
      {"\xff\x80", "\xff\x80"},
      {"C:\\models\\a.gguf", "C:\\\\models\\\\a.gguf"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonEscape(c.text), c.expected);
  }
}

TEST(JsonEscape, NeverWritesARawControlByteOrABareQuote) {
  std::string everyByte;
  // The counter is an int because an unsigned char would wrap to 0 after 255 and the loop would
  // not end.
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  const std::string escaped = jsonEscape(everyByte);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const auto byte = static_cast<unsigned char>(escaped[i]);
    ASSERT_GE(byte, 0x20u) << "raw control byte at " << i;
    if (escaped[i] == '\\') {
      // A backslash at the very end would escape the closing quote that a caller adds, so it must
      // have a partner. The check also keeps the step below inside the string.
      ASSERT_LT(i + 1, escaped.size());
      ++i;  // the escaped byte
    } else {
      ASSERT_NE(escaped[i], '"') << "bare quote at " << i;
    }
  }
}

TEST(JsonEscape, ReadsBackThroughBothReaders) {
  // What the broker writes, its own readers read back unchanged.
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  // The text with a NUL needs its length, 10, because construction from a plain C string would
  // stop at the NUL. The text that ends in a backslash matters too: left unescaped, that backslash
  // would swallow the closing quote.
  const std::vector<std::string> texts = {
      "",
      "a",
      "C:\\models\\a b.gguf",
      "say \"hi\"\n\tnow\r",
      "\\\"\\",
      "\xc3\xa9 \x7f",
      std::string("nul\0inside", 10),
      "\x01\x08\x0c\x1f",
      everyByte,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // The result is an optional, and an empty one is unequal to any string, so a failed read fails
    // here even for the empty text.
    EXPECT_EQ(jsonStringField("{\"k\":\"" + jsonEscape(text) + "\"}", "k"), text);
    // The second item shows that the reader found the true end of the first: a misplaced closing
    // quote would lose or change "z".
    EXPECT_EQ(jsonStringArray("{\"k\":[\"" + jsonEscape(text) + "\",\"z\"]}", "k"),
              (Strings{text, "z"}));
  }
}

// --- escapes, shared by both readers ----------------------------------------------

struct EscapeReadCase {
  const char* what;
  // Mostly given as a raw string, so its backslashes reach the reader as they stand instead of
  // being resolved by the C++ compiler.
  std::string literal;  // the contents of the string literal as written
  std::string expected;
};

// Every escape a JSON writer may use, and the malformed \u forms.
const std::vector<EscapeReadCase>& escapeReadCases() {
  static const std::vector<EscapeReadCase> cases = {
      {"quote, backslash, slash", R"(\"\\\/)", "\"\\/"},
      {"b, f, n, r, t", R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {"ASCII letter", R"(\u0041)", "A"},
      {"two-byte character", R"(mod\u00e8le)", "mod\xc3\xa8le"},
      {"upper-case hex digits", R"(mod\u00E8le)", "mod\xc3\xa8le"},
      {"three-byte character", R"(\u20ac)", "\xe2\x82\xac"},
      {"last character of the basic plane", R"(\uffff)", "\xef\xbf\xbf"},
      {"surrogate pair", R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {"surrogate pair, upper case", R"(\uD83D\uDE00)", "\xf0\x9f\x98\x80"},
      {"highest code point", R"(\udbff\udfff)", "\xf4\x8f\xbf\xbf"},
      {"NUL", R"(a\u0000b)", std::string("a\0b", 3)},
      {"control byte", R"(\u001f)", "\x1f"},
      {"lone high surrogate", R"(\ud83dx)", "\xef\xbf\xbdx"},
      {"high surrogate at the end", R"(x\ud83d)", "x\xef\xbf\xbd"},
      {"high surrogate before another escape", R"(\ud83d\n)", "\xef\xbf\xbd\n"},
      {"high surrogate before a letter escape", R"(\ud83d\u0041)", "\xef\xbf\xbd" "A"},
      {"two high surrogates, then a low one", R"(\ud83d\ud83d\ude00)",
       "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"lone low surrogate", R"(\ude00x)", "\xef\xbf\xbdx"},
      {"high surrogate before a short escape", R"(\ud83d\ude0)", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"three hex digits", R"(\u12x)", "\xef\xbf\xbdx"},
      {"no hex digit", R"(\uZZZZ)", "\xef\xbf\xbdZZZZ"},
      {"short escape at the closing quote", R"(ab\u12)", "ab\xef\xbf\xbd"},
      {"bare u at the closing quote", R"(\u)", "\xef\xbf\xbd"},
      {"unknown escape letter", R"(\q\')", "q'"},
      {"raw bytes stay as they are", "\xc3\xa9\x01\xff", "\xc3\xa9\x01\xff"},
  };
  return cases;
}

TEST(JsonReaders, DecodeEveryEscape) {
  for (const EscapeReadCase& c : escapeReadCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jsonStringField("{\"modelId\":\"" + c.literal + "\",\"x\":\"y\"}", "modelId"),
              c.expected);
    EXPECT_EQ(jsonStringArray("{\"arguments\":[\"" + c.literal + "\",\"after\"],\"x\":\"y\"}",
                              "arguments"),
              (Strings{c.expected, "after"}));
  }
}

// --- jsonStringField ---------------------------------------------------------------

struct FieldCase {
  const char* what;
  std::string text;
  // Empty optional and empty string are different results: the first means no usable member, the
  // second a member whose value is "".
  std::optional<std::string> expected;
};

TEST(JsonStringField, TakesTheStringValueOfTheFirstMemberOfThatName) {
  // A literal counts as a name only if a colon follows, with nothing but white space between. In
  // {"name":"modelId","other":"x"} the literal modelId is followed by a comma, so the search moves
  // on and finds nothing. Nesting is not tracked, so a member of an inner object wins when it
  // comes first. When the text ends after the colon, the value position equals the text's size,
  // and the reader must test that before it looks at the byte.
  const std::vector<FieldCase> cases = {
      {"plain", R"({"modelId":"m1"})", "m1"},
      {"blanks around the colon", "{ \"modelId\" \t:  \"m1\" }", "m1"},
      {"line breaks around the colon", "{\"modelId\"\r\n:\n\"m1\"}", "m1"},
      {"among other members", R"({"a":"x","modelId":"m1","b":"y"})", "m1"},
      {"empty value", R"({"modelId":""})", ""},
      {"a value equal to the key comes first",
       R"({"name":"modelId","other":"x","modelId":"real"})", "real"},
      {"an array item equal to the key comes first",
       R"({"arguments":["--model","m.gguf","--alias","modelId","--chat-template","a:b"],)"
       R"("modelId":"real"})",
       "real"},
      {"a quoted key with a colon inside a value",
       R"({"note":"say "modelId": "trap"","modelId":"real"})", "real"},
      {"a colon inside a value after a quoted key", R"({"note":"modelId:trap","modelId":"real"})",
       "real"},
      {"the key is the whole name only", R"({"xmodelId":"a","modelIdx":"b","modelId":"c"})", "c"},
      {"a name written with escapes", R"({"modelId":"escaped"})", "escaped"},
      {"a name written with escapes comes first",
       R"({"modelId":"escaped","modelId":"plain"})", "escaped"},
      {"a member of a nested object comes first",
       R"({"extra":{"modelId":"inner"},"modelId":"outer"})", "inner"},
      {"a member inside an array comes first", R"({"list":[{"modelId":"inner"}],"modelId":"outer"})",
       "inner"},
      {"first member wins", R"({"modelId":"first","modelId":"second"})", "first"},
      {"line feed, carriage return, tab", R"({"modelId":"a\nb\rc\td"})", "a\nb\rc\td"},
      {"escaped quote, backslash, slash", R"({"modelId":"\"\\\/"})", "\"\\/"},
      {"b, f and u escapes", R"({"modelId":"\b\f\u0041"})", "\b\fA"},
      {"raw bytes are kept", "{\"modelId\":\"\xc3\xa9\x01\"}", "\xc3\xa9\x01"},
      {"missing key", R"({"backend":"cpu"})", std::nullopt},
      {"the key only as a value", R"({"name":"modelId","other":"x"})", std::nullopt},
      {"key without a colon after it", R"({"modelId" "m1"})", std::nullopt},
      {"something else before the colon", R"({"modelId" x:"m1"})", std::nullopt},
      {"a form feed is no white space", "{\"modelId\"\f:\"m1\"}", std::nullopt},
      {"key that ends the text", R"({"modelId")", std::nullopt},
      {"colon that ends the text", R"({"modelId":)", std::nullopt},
      {"a name that never closes", R"({"modelId)", std::nullopt},
      {"no string after the colon", R"({"modelId": 5})", std::nullopt},
      {"no closing quote", R"({"modelId":"m1)", std::nullopt},
      {"escaped closing quote", R"({"modelId":"m1\"})", std::nullopt},
      {"backslash as the last byte", "{\"modelId\":\"m1\\", std::nullopt},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jsonStringField(c.text, "modelId"), c.expected);
  }
}

// A member whose value is anything but a string is missing, whatever follows
// it: the first member of the name decides.
TEST(JsonStringField, IsNoneWhenTheFirstMemberHoldsAnotherValue) {
  // The first byte after the colon decides. The object and the array hold strings of their own,
  // but they begin with '{' and '[', so those strings are not taken. The empty entry leaves a
  // comma right after the colon.
  const std::vector<std::string> values = {
      "5", "-1.5e3", "null", "true", "false", R"({"a":"b"})", R"(["a"])", "[]", "{}", "bare", "",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(jsonStringField(R"({"modelId":)" + value + R"(,"backend":"cpu"})", "modelId"),
              std::nullopt);
    // A usable second member of the same name must not rescue the first: the search stops at the
    // first match, whatever its value is.
    EXPECT_EQ(jsonStringField(R"({"modelId":)" + value + R"(,"modelId":"second"})", "modelId"),
              std::nullopt);
  }
}

// --- jsonStringArray ---------------------------------------------------------------

struct ArrayCase {
  const char* what;
  std::string text;
  // An array without items gives an empty vector, while an unreadable one gives none; callers can
  // tell the two apart.
  std::optional<Strings> expected;
};

TEST(JsonStringArray, TakesTheStringItemsOfTheFirstMemberOfThatName) {
  // After each item only ',' or ']' may follow, and after a comma only another string. So ["a",]
  // fails at the bracket, ["a" "b"] at the second quote, and ["-c",512] at the digit, with no
  // partial list returned. Brackets inside items do no harm because a literal is read whole before
  // the next separator is looked for. Reading ends at the closing bracket, so malformed bytes
  // after it change nothing.
  const std::vector<ArrayCase> cases = {
      {"plain", R"({"arguments":["--model","/m/a.gguf","-c","512"]})",
       Strings{"--model", "/m/a.gguf", "-c", "512"}},
      {"empty array", R"({"arguments":[]})", Strings{}},
      {"blank array", R"({"arguments":[   ]})", Strings{}},
      {"empty items", R"({"arguments":["",""]})", Strings{"", ""}},
      {"white space between items", "{\"arguments\" :\n[ \"a\" ,\r\n\t\"b\" ]}",
       Strings{"a", "b"}},
      {"a number item makes the array unreadable", R"({"arguments":["-c",512]})", std::nullopt},
      {"non-string items make the array unreadable", R"({"arguments":["a", 1, null, true, "b"]})",
       std::nullopt},
      {"a nested array makes the array unreadable", R"({"arguments":["a",["b"],"c"]})",
       std::nullopt},
      {"an object item makes the array unreadable", R"({"arguments":["a",{"b":"c"}]})",
       std::nullopt},
      {"a key without a colon is no member", R"({"arguments" ["a"]})", std::nullopt},
      {"a bracket inside an item", R"({"arguments":["a","b]c","d"]})", Strings{"a", "b]c", "d"}},
      {"brackets inside items", R"({"arguments":["[","]]","x"]})", Strings{"[", "]]", "x"}},
      {"escaped quote and backslash", R"({"arguments":["a\"b","c\\d"]})",
       Strings{"a\"b", "c\\d"}},
      {"an escaped quote before a bracket", R"({"arguments":["a\"]","b"]})",
       Strings{"a\"]", "b"}},
      {"escape letters", R"({"arguments":["a\nb","\t"]})", Strings{"a\nb", "\t"}},
      {"bytes after the array are not read", R"({"arguments":["a"],"b":"c"} "d")",
       Strings{"a"}},
      {"a value equal to the key comes first",
       R"({"x":"arguments","y":["z"],"arguments":["a"]})", Strings{"a"}},
      {"first member wins", R"({"arguments":["a"],"arguments":["b"]})", Strings{"a"}},
      {"a first member of another value decides",
       R"({"arguments":"a","arguments":["b"]})", std::nullopt},
      {"a name written with escapes", R"({"arguments":["a"]})", Strings{"a"}},
      {"a member of a nested object", R"({"extra":{"arguments":["a"]}})", Strings{"a"}},
      {"missing key", R"({"args":["a"]})", std::nullopt},
      {"no opening bracket", R"({"arguments":"a"})", std::nullopt},
      {"a bracket later on is not the value", R"({"arguments":null,"b":["a"]})", std::nullopt},
      {"a comma before the first item", R"({"arguments":[,"a"]})", std::nullopt},
      {"a comma after the last item", R"({"arguments":["a",]})", std::nullopt},
      {"two items without a comma", R"({"arguments":["a" "b"]})", std::nullopt},
      {"a brace in place of the closing bracket", R"({"arguments":["a","b"})", std::nullopt},
      {"no closing bracket", R"({"arguments":["a","b")", std::nullopt},
      {"only a nested array is closed", R"({"arguments":["a",["b"])", std::nullopt},
      {"an item that never closes", R"({"arguments":["abc]})", std::nullopt},
      {"an escaped quote that leaves the item open", R"({"arguments":["a\]})", std::nullopt},
  };
  for (const ArrayCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jsonStringArray(c.text, "arguments"), c.expected);
  }
}

// --- parseModelConfig ---------------------------------------------------------------

std::string ensureBody(const std::string& arguments) {
  // `arguments` is JSON source, brackets included, and goes in unescaped. The other four members
  // are fixed and valid, so the outcome depends on the array alone.
  return "{\"modelId\":\"chat\",\"backend\":\"vulkan\",\"executable\":\"/opt/llama/llama-server\","
         "\"workingDirectory\":\"/opt/llama\",\"arguments\":" +
         arguments + "}";
}

TEST(ParseModelConfig, ReadsTheFiveMembers) {
  const auto config =
      parseModelConfig(ensureBody(R"(["--model","/models/chat.gguf","--ctx-size","4096","--no-ui"])"));
  // Must stop the test on failure: the lines below dereference the optional, which is undefined
  // when it is empty.
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->modelId, "chat");
  EXPECT_EQ(config->modelPath, "/models/chat.gguf");
  EXPECT_EQ(config->backend, "vulkan");
  EXPECT_EQ(config->executable, "/opt/llama/llama-server");
  EXPECT_EQ(config->workingDirectory, "/opt/llama");
  // The path is copied out of the list, not removed, so the option and its value both stay among
  // the arguments.
  EXPECT_EQ(config->arguments,
            (Strings{"--model", "/models/chat.gguf", "--ctx-size", "4096", "--no-ui"}));
}

TEST(ParseModelConfig, AcceptsEmptyValuesAndOtherMembers) {
  // The members stand in a different order from the lookups, which works because each lookup
  // starts at the beginning of the text. Empty strings count as present; only a missing or wrongly
  // typed member makes the whole result none.
  const auto config = parseModelConfig(
      R"({"arguments":[],"extra":{"n":1},"backend":"","modelId":"","workingDirectory":"","executable":""})");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->modelId, "");
  // With no arguments the loop condition i + 1 < size is 1 < 0, so nothing is indexed and the path
  // stays empty.
  EXPECT_EQ(config->modelPath, "");
  EXPECT_EQ(config->backend, "");
  EXPECT_EQ(config->executable, "");
  EXPECT_EQ(config->workingDirectory, "");
  EXPECT_TRUE(config->arguments.empty());
}

// Values that look like member names, or hold colons, stay values.
TEST(ParseModelConfig, TakesEachMemberWhereItStandsAsAName) {
  // The alias value modelId comes before the real member but is followed by a comma, so it is no
  // name. The colon in a:b lies inside a literal and is stepped over with it.
  const auto config = parseModelConfig(
      R"({"arguments":["--model","m.gguf","--alias","modelId","--chat-template","a:b"],)"
      R"("modelId":"real","note":{"text":""backend": "no""},"backend":"cpu",)"
      R"("executable":"/bin/llama-server","workingDirectory":"/w"})");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->modelId, "real");
  EXPECT_EQ(config->backend, "cpu");
  EXPECT_EQ(config->modelPath, "m.gguf");
  EXPECT_EQ(config->arguments,
            (Strings{"--model", "m.gguf", "--alias", "modelId", "--chat-template", "a:b"}));
  EXPECT_EQ(config->executable, "/bin/llama-server");
  EXPECT_EQ(config->workingDirectory, "/w");
}

// A member whose value has the wrong type is missing, so the whole
// configuration is: no string literal further on stands in for it, and no
// number is dropped from the arguments.
TEST(ParseModelConfig, IsNoneWhenAMemberHoldsAnotherValue) {
  // Each body spoils one member and keeps the other four valid, so a result of none can be traced
  // to that member. The body with 512 also holds a complete --model pair, which does not save it.
  const std::vector<std::string> bodies = {
      R"({"modelId":5,"backend":"cpu","executable":"e","workingDirectory":"w","arguments":[]})",
      R"({"modelId":"m","backend":null,"executable":"e","workingDirectory":"w","arguments":[]})",
      R"({"modelId":"m","backend":"b","executable":["e"],"workingDirectory":"w","arguments":[]})",
      R"({"modelId":"m","backend":"b","executable":"e","workingDirectory":{},"arguments":[]})",
      R"({"modelId":"m","backend":"b","executable":"e","workingDirectory":"w",)"
      R"("arguments":["--model","m.gguf","-c",512]})",
      R"({"modelId":"m","backend":"b","executable":"e","workingDirectory":"w","arguments":"a"})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(parseModelConfig(body), std::nullopt);
  }
}

struct ModelPathCase {
  const char* what;
  // JSON source of the array, as ensureBody takes it.
  std::string arguments;
  std::string expected;
};

TEST(ParseModelConfig, ModelPathFollowsTheFirstModelOptionThatIsNotLast) {
  // The loop stops one short of the last element, so in ["-c","512","--model"] only indexes 0 and
  // 1 are tested and the path stays empty. The element after a match is taken as it is, even if it
  // is --model again. Elements are compared whole and by exact bytes, which rules out the forms
  // with an equals sign, another case or a short name. An empty path gives the same result as no
  // option at all.
  const std::vector<ModelPathCase> cases = {
      {"one option", R"(["-c","512","--model","/m/a.gguf"])", "/m/a.gguf"},
      {"two options", R"(["--model","/m/a.gguf","--model","/m/b.gguf"])", "/m/a.gguf"},
      {"option followed by the option", R"(["--model","--model","/m/a.gguf"])", "--model"},
      {"only option is the last element", R"(["-c","512","--model"])", ""},
      {"last option after a first one", R"(["--model","/m/a.gguf","--model"])", "/m/a.gguf"},
      {"equals sign", R"(["--model=/m/a.gguf"])", ""},
      {"other letter case", R"(["--Model","/m/a.gguf"])", ""},
      {"short form", R"(["-m","/m/a.gguf"])", ""},
      {"no option", R"(["-c","512"])", ""},
      {"empty path", R"(["--model",""])", ""},
  };
  for (const ModelPathCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto config = parseModelConfig(ensureBody(c.arguments));
    // A missing model path is no error: the configuration must be present in every case, with
    // modelPath empty where no option applies.
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->modelPath, c.expected);
  }
}

// A configuration as the writers of common languages send it, with every
// non-ASCII character escaped, is the one sent with the raw UTF-8 bytes.
TEST(ParseModelConfig, ReadsEscapedAndRawTextAlike) {
  const std::string escaped =
      R"({"modelId":"mod\u00e8le","backend":"cpu",)"
      R"("executable":"C:\\Users\\J\u00fcrgen\\llama-server.exe",)"
      R"("workingDirectory":"C:\\Users\\J\u00fcrgen","arguments":["--model",)"
      R"("C:\\Users\\J\u00fcrgen\\mod\u00e8le \ud83d\ude00.gguf",)"
      R"("--alias","x]y","a\tb","say \"hi\""]})";
  const std::string raw =
      "{\"modelId\":\"mod\xc3\xa8le\",\"backend\":\"cpu\","
      "\"executable\":\"C:\\\\Users\\\\J\xc3\xbcrgen\\\\llama-server.exe\","
      "\"workingDirectory\":\"C:\\\\Users\\\\J\xc3\xbcrgen\",\"arguments\":[\"--model\","
      "\"C:\\\\Users\\\\J\xc3\xbcrgen\\\\mod\xc3\xa8le \xf0\x9f\x98\x80.gguf\","
      "\"--alias\",\"x]y\","
      "\"a\\tb\",\"say \\\"hi\\\"\"]}";
  const std::optional<ModelConfig> fromEscaped = parseModelConfig(escaped);
  const std::optional<ModelConfig> fromRaw = parseModelConfig(raw);
  ASSERT_TRUE(fromEscaped.has_value());
  ASSERT_TRUE(fromRaw.has_value());
  // The escaped form is first compared with literal bytes and only then with the raw form.
  // Comparing the two results alone would pass if both were wrong in the same way.
  EXPECT_EQ(fromEscaped->modelId, "mod\xc3\xa8le");
  const std::string path = "C:\\Users\\J\xc3\xbcrgen\\mod\xc3\xa8le \xf0\x9f\x98\x80.gguf";
  EXPECT_EQ(fromEscaped->modelPath, path);
  EXPECT_EQ(fromEscaped->executable, "C:\\Users\\J\xc3\xbcrgen\\llama-server.exe");
  EXPECT_EQ(fromEscaped->workingDirectory, "C:\\Users\\J\xc3\xbcrgen");
  EXPECT_EQ(fromEscaped->arguments,
            (Strings{"--model", path, "--alias", "x]y", "a\tb", "say \"hi\""}));
  EXPECT_EQ(fromEscaped->modelId, fromRaw->modelId);
  EXPECT_EQ(fromEscaped->modelPath, fromRaw->modelPath);
  EXPECT_EQ(fromEscaped->backend, fromRaw->backend);
  EXPECT_EQ(fromEscaped->executable, fromRaw->executable);
  EXPECT_EQ(fromEscaped->workingDirectory, fromRaw->workingDirectory);
  EXPECT_EQ(fromEscaped->arguments, fromRaw->arguments);
}

// --- text a configuration may hold ---------------------------------------------

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
  // The second byte has a narrower range after some leads: from a0 after e0 and from 90 after f0,
  // against overlong forms; up to 9f after ed, against surrogates; up to 8f after f4, against
  // values above U+10FFFF. Hence ed 9f bf passes and ed a0 80 fails. Bytes c0, c1 and f5 to ff
  // cannot lead at all. NUL is valid here, since refusing it is left to configurationTextFault.
  // The last case shows that good sequences do not end the scan.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ASCII \x7f", true},
      {std::string("\0", 1), true},
      {"\xc3\xa8", true},
      {"\xe2\x82\xac", true},
      {"\xef\xbf\xbd", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xed\x9f\xbf", true},  // U+D7FF
      {"\xee\x80\x80", true},  // U+E000
      {"\xff", false},
      {"\xfe", false},
      {"\x80", false},  // continuation byte alone
      {"a\xbf" "b", false},
      {"\xc3", false},  // cut short
      {"\xe2\x82", false},
      {"\xf0\x9f\x98", false},
      {"\xc3\x28", false},  // second byte no continuation
      {"\xe2\x28\xac", false},
      {"\xe2\x82\x28", false},
      {"\xc0\xaf", false},  // overlong '/'
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},  // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte form
      {"\xed\xa0\x80", false},  // U+D800, a surrogate
      {"\xed\xbf\xbf", false},  // U+DFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"ok \xc3\xa8 then \xff", false},
  };
  for (const auto& [text, valid] : cases) {
    // Printed with escapes, because many of these texts are not valid UTF-8 and would garble the
    // failure message.
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(isValidUtf8(text), valid);
  }
}

TEST(ConfigurationTextFault, NamesTheFirstFieldThatIsNotSoundText) {
  // Values follow the field order modelId, modelPath, backend, executable, workingDirectory,
  // arguments. Four arguments are needed, as a case below writes to index 3. Characters of two and
  // four bytes are included to show that non-ASCII text is accepted.
  const ModelConfig sound{"mod\xc3\xa8le", "/m/\xf0\x9f\x98\x80.gguf", "cpu", "/bin/llama-server",
                          "/w", {"--model", "/m/\xf0\x9f\x98\x80.gguf", "--alias", "x]y"}};
  EXPECT_EQ(configurationTextFault(sound), "");
  struct Case {
    const char* what;
    // Damages the configuration it is given. The std::function type lets lambdas with and without
    // captures share one table.
    std::function<void(ModelConfig&)> spoil;
    std::string expected;
  };
  // Built by count, because a string made from the literal "\0" would be empty and the cases would
  // spoil nothing.
  const std::string nul(1, '\0');
  // Together the cases cover both faults and every field that is checked; modelPath is not one of
  // them. A bad argument is reported as "arguments" without its position. In the last case two
  // fields are spoiled: backend is looked at before the arguments, so its NUL is reported and the
  // invalid byte in arguments[0] is not.
  const std::vector<Case> cases = {
      {"modelId", [](ModelConfig& c) { c.modelId += "\xff"; }, "contains invalid UTF-8 in modelId"},
      {"backend", [&](ModelConfig& c) { c.backend += nul; }, "contains a NUL character in backend"},
      {"executable", [](ModelConfig& c) { c.executable = "\xed\xa0\x80"; },
       "contains invalid UTF-8 in executable"},
      {"workingDirectory", [&](ModelConfig& c) { c.workingDirectory = nul; },
       "contains a NUL character in workingDirectory"},
      {"an argument", [](ModelConfig& c) { c.arguments.push_back("\xc0\xaf"); },
       "contains invalid UTF-8 in arguments"},
      {"an argument with a NUL", [&](ModelConfig& c) { c.arguments[3] = "a" + nul + "b"; },
       "contains a NUL character in arguments"},
      {"the first of two", [&](ModelConfig& c) {
         c.backend += nul;
         c.arguments[0] += "\xff";
       },
       "contains a NUL character in backend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that damage from one does not carry over and hide the fault
    // the next one expects.
    ModelConfig config = sound;
    c.spoil(config);
    EXPECT_EQ(configurationTextFault(config), c.expected);
  }
}

}  // namespace
}  // namespace corventide
