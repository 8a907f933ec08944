#include "broker/protocol/json.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corventide {
namespace {

using Strings = std::vector<std::string>;

// --- jsonEscape ----------------------------------------------------------------

struct EscapeCase {
  std::string text;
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
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  const std::string escaped = jsonEscape(everyByte);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const auto byte = static_cast<unsigned char>(escaped[i]);
    ASSERT_GE(byte, 0x20u) << "raw control byte at " << i;
    if (escaped[i] == '\\') {
      ASSERT_LT(i + 1, escaped.size());
      ++i;  // the escaped byte
    } else {
      ASSERT_NE(escaped[i], '"') << "bare quote at " << i;
    }
  }
}

TEST(JsonEscape, ReadsBackThroughTheFieldSearch) {
  // Texts without control bytes other than tab, line feed and carriage return
  // come back unchanged from the broker's own reader.
  const std::vector<std::string> texts = {
      "", "a", "C:\\models\\a b.gguf", "say \"hi\"\n\tnow\r", "\\\"\\", "\xc3\xa9 \x7f",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(jsonStringField("{\"k\":\"" + jsonEscape(text) + "\"}", "k"), text);
  }
}

// --- jsonStringField ---------------------------------------------------------------

struct FieldCase {
  const char* what;
  std::string text;
  std::optional<std::string> expected;
};

TEST(JsonStringField, TakesTheFirstStringLiteralAfterTheKeysColon) {
  const std::vector<FieldCase> cases = {
      {"plain", R"({"modelId":"m1"})", "m1"},
      {"blanks around the colon", "{ \"modelId\" \t:  \"m1\" }", "m1"},
      {"among other members", R"({"a":"x","modelId":"m1","b":"y"})", "m1"},
      {"empty value", R"({"modelId":""})", ""},
      {"number value takes the next key's name", R"({"modelId":5,"backend":"cpu"})", "backend"},
      {"null value takes the next key's name", R"({"modelId":null,"backend":"cpu"})", "backend"},
      {"a value equal to the key comes first",
       R"({"name":"modelId","other":"x","modelId":"real"})", "x"},
      {"the key is the quoted name only", R"({"xmodelId":"a","modelIdx":"b","modelId":"c"})", "c"},
      {"first occurrence wins", R"({"modelId":"first","modelId":"second"})", "first"},
      {"a key in a request head",
       "POST /broker/ensure/text HTTP/1.1\r\nX-Note: \"modelId\": \"fromHead\"\r\n\r\n"
       "{\"modelId\":\"fromBody\"}",
       "fromHead"},
      {"line feed, carriage return, tab", R"({"modelId":"a\nb\rc\td"})", "a\nb\rc\td"},
      {"escaped quote, backslash, slash", R"({"modelId":"\"\\\/"})", "\"\\/"},
      {"b, f and u stay letters", R"({"modelId":"\b\f\u0041"})", "bfu0041"},
      {"bytes are not decoded", "{\"modelId\":\"\xc3\xa9\x01\"}", "\xc3\xa9\x01"},
      {"missing key", R"({"backend":"cpu"})", std::nullopt},
      {"key without a colon after it", R"({"modelId" "m1"})", std::nullopt},
      {"key that ends the text", R"({"modelId")", std::nullopt},
      {"colon that ends the text", R"({"modelId":)", std::nullopt},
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

// --- jsonStringArray ---------------------------------------------------------------

struct ArrayCase {
  const char* what;
  std::string text;
  std::optional<Strings> expected;
};

TEST(JsonStringArray, TakesTheStringItemsBeforeTheFirstClosingBracket) {
  const std::vector<ArrayCase> cases = {
      {"plain", R"({"arguments":["--model","/m/a.gguf","-c","512"]})",
       Strings{"--model", "/m/a.gguf", "-c", "512"}},
      {"empty array", R"({"arguments":[]})", Strings{}},
      {"blank array", R"({"arguments":[   ]})", Strings{}},
      {"empty items", R"({"arguments":["",""]})", Strings{"", ""}},
      {"non-string items are skipped", R"({"arguments":["a", 1, null, true, "b"]})",
       Strings{"a", "b"}},
      {"nested array ends at its bracket", R"({"arguments":["a",["b"],"c"]})", Strings{"a", "b"}},
      {"no colon is needed", R"({"arguments" ["a"]})", Strings{"a"}},
      {"a bracket inside an item ends the array", R"({"arguments":["a","b]c","d"]})",
       Strings{"a", "b"}},
      {"an item cut by the bracket", R"({"arguments":["abc]})", Strings{"abc"}},
      {"escaped quote and backslash", R"({"arguments":["a\"b","c\\d"]})",
       Strings{"a\"b", "c\\d"}},
      {"escape letters stay letters", R"({"arguments":["a\nb","\t"]})", Strings{"anb", "t"}},
      {"backslash before the bracket", R"({"arguments":["a\]})", Strings{"a"}},
      {"first occurrence of the key wins",
       R"({"x":"arguments","y":["z"],"arguments":["a"]})", Strings{"z"}},
      {"missing key", R"({"args":["a"]})", std::nullopt},
      {"no opening bracket", R"({"arguments":"a"})", std::nullopt},
      {"no closing bracket", R"({"arguments":["a","b")", std::nullopt},
  };
  for (const ArrayCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jsonStringArray(c.text, "arguments"), c.expected);
  }
}

// --- parseModelConfig ---------------------------------------------------------------

std::string ensureBody(const std::string& arguments) {
  return "{\"modelId\":\"chat\",\"backend\":\"vulkan\",\"executable\":\"/opt/llama/llama-server\","
         "\"workingDirectory\":\"/opt/llama\",\"arguments\":" +
         arguments + "}";
}

TEST(ParseModelConfig, ReadsTheFiveMembersFromTheWholeRequest) {
  const std::string request =
      "POST /broker/ensure/text HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n" +
      ensureBody(R"(["--model","/models/chat.gguf","--ctx-size","4096","--no-ui"])");
  const auto config = parseModelConfig(request);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->modelId, "chat");
  EXPECT_EQ(config->modelPath, "/models/chat.gguf");
  EXPECT_EQ(config->backend, "vulkan");
  EXPECT_EQ(config->executable, "/opt/llama/llama-server");
  EXPECT_EQ(config->workingDirectory, "/opt/llama");
  EXPECT_EQ(config->arguments,
            (Strings{"--model", "/models/chat.gguf", "--ctx-size", "4096", "--no-ui"}));
}

TEST(ParseModelConfig, AcceptsEmptyValuesAndOtherMembers) {
  const auto config = parseModelConfig(
      R"({"arguments":[],"extra":{"n":1},"backend":"","modelId":"","workingDirectory":"","executable":""})");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->modelId, "");
  EXPECT_EQ(config->modelPath, "");
  EXPECT_EQ(config->backend, "");
  EXPECT_EQ(config->executable, "");
  EXPECT_EQ(config->workingDirectory, "");
  EXPECT_TRUE(config->arguments.empty());
}

TEST(ParseModelConfig, TakesAKeyFromTheHeadWhenItComesFirst) {
  const std::string request =
      "POST /broker/ensure/text HTTP/1.1\r\nX-Note: \"modelId\":\"fromHead\"\r\n\r\n" +
      ensureBody(R"(["--model","m.gguf"])");
  const auto config = parseModelConfig(request);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->modelId, "fromHead");
}

TEST(ParseModelConfig, IsNoneWhenAnyMemberIsMissing) {
  const std::vector<std::string> bodies = {
      R"({"backend":"b","executable":"e","workingDirectory":"w","arguments":[]})",
      R"({"modelId":"m","executable":"e","workingDirectory":"w","arguments":[]})",
      R"({"modelId":"m","backend":"b","workingDirectory":"w","arguments":[]})",
      R"({"modelId":"m","backend":"b","executable":"e","arguments":[]})",
      R"({"modelId":"m","backend":"b","executable":"e","workingDirectory":"w"})",
      R"({"modelId":"m","backend":"b","executable":"e","workingDirectory":"w","arguments":["a"})",
      R"({"modelId":"m","backend":"b","executable":"e","workingDirectory":"w","arguments":"a"})",
      "",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(parseModelConfig(body), std::nullopt);
  }
  // The same members with all five present are accepted.
  EXPECT_TRUE(parseModelConfig(
      R"({"modelId":"m","backend":"b","executable":"e","workingDirectory":"w","arguments":[]})"));
}

struct ModelPathCase {
  const char* what;
  std::string arguments;
  std::string expected;
};

TEST(ParseModelConfig, ModelPathFollowsTheFirstModelOptionThatIsNotLast) {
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
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->modelPath, c.expected);
  }
}

}  // namespace
}  // namespace corventide
