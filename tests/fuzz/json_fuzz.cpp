// Fuzzes the JSON helpers: escaping, the member searches and the model
// configuration parser, the UTF-8 check of a configuration's text.
//
// Input: the first byte picks the key (one of the ensure request's keys, or a
// key of up to 15 bytes taken from the input); the rest is the text.
//
// The two readers are compared with references of their own:
// - where the text is a JSON document, with the strict reader of the tests
//   (tests/support/json_document.h): the first member of the key's name in
//   text order, found by walking the document's tree;
// - for the decoding of any bytes as one string literal, malformed escapes
//   included, with a decoder written here in another way: escapes first
//   become a list of units (raw bytes, UTF-16 code units of \u escapes,
//   replacement characters for malformed ones), and a second pass joins
//   surrogate pairs and writes UTF-8.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/json.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/json_document.h"

namespace {

using corventide::testing::JsonValue;
using corventide::testing::parseJson;

constexpr std::uint32_t kReplacement = 0xFFFD;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint32_t hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  return static_cast<std::uint32_t>(c - 'A' + 10);
}

std::string utf8Of(std::uint32_t code) {
  // Continuation bytes from the last one back, while the lead byte has no
  // room for what is left; then the lead byte, and the whole reversed.
  std::string reversed;
  std::uint32_t room = 0x7F;
  std::uint32_t mark = 0x00;
  while (code > room) {
    reversed += static_cast<char>(0x80 | (code & 0x3F));
    code >>= 6;
    room = room == 0x7F ? 0x1F : room >> 1;
    mark = mark == 0x00 ? 0xC0 : (mark >> 1) | 0x80;
  }
  reversed += static_cast<char>(mark | code);
  return std::string(reversed.rbegin(), reversed.rend());
}

struct Unit {
  enum class Kind { Byte, Utf16, CodePoint } kind;
  std::uint32_t value;
};

// The contents of the string literal that begins after position `from`, up
// to its closing quote (stored in `end`); none when the text ends first.
std::optional<std::string> referenceLiteral(std::string_view text, std::size_t from,
                                            std::size_t& end) {
  std::vector<Unit> units;
  std::size_t i = from;
  for (;;) {
    if (i >= text.size()) return std::nullopt;
    const char c = text[i];
    if (c == '"') break;
    if (c != '\\' || i + 1 >= text.size()) {
      units.push_back({Unit::Kind::Byte, static_cast<unsigned char>(c)});
      ++i;
      continue;
    }
    const char e = text[i + 1];
    if (e == 'u') {
      std::size_t digits = 0;
      std::uint32_t value = 0;
      while (digits < 4 && i + 2 + digits < text.size() && isHex(text[i + 2 + digits])) {
        value = value * 16 + hexValue(text[i + 2 + digits]);
        ++digits;
      }
      if (digits == 4) {
        units.push_back({Unit::Kind::Utf16, value});
      } else {
        units.push_back({Unit::Kind::CodePoint, kReplacement});
      }
      i += 2 + digits;
      continue;
    }
    const std::string_view letters = "bfnrt";
    const std::string_view bytes = "\b\f\n\r\t";
    const std::size_t letter = letters.find(e);
    const char byte = letter == std::string_view::npos ? e : bytes[letter];
    units.push_back({Unit::Kind::Byte, static_cast<unsigned char>(byte)});
    i += 2;
  }
  end = i;

  std::string out;
  for (std::size_t k = 0; k < units.size(); ++k) {
    const Unit& unit = units[k];
    if (unit.kind == Unit::Kind::Byte) {
      out += static_cast<char>(unit.value);
    } else if (unit.kind == Unit::Kind::CodePoint) {
      out += utf8Of(unit.value);
    } else if (unit.value < 0xD800 || unit.value > 0xDFFF) {
      out += utf8Of(unit.value);
    } else if (unit.value <= 0xDBFF && k + 1 < units.size() &&
               units[k + 1].kind == Unit::Kind::Utf16 && units[k + 1].value >= 0xDC00 &&
               units[k + 1].value <= 0xDFFF) {
      out += utf8Of(0x10000 + (unit.value - 0xD800) * 0x400 + (units[k + 1].value - 0xDC00));
      ++k;
    } else {
      out += utf8Of(kReplacement);
    }
  }
  return out;
}

// The value of the first member named `key` in text order. A member's name
// stands before everything inside its value, so a walk that looks at each
// name before it descends into the value meets the names in text order.
const JsonValue* firstMember(const JsonValue& value, std::string_view key) {
  for (const auto& [name, member] : value.members) {
    if (name == key) return &member;
    if (const JsonValue* inner = firstMember(member, key)) return inner;
  }
  for (const JsonValue& item : value.items) {
    if (const JsonValue* inner = firstMember(item, key)) return inner;
  }
  return nullptr;
}

std::optional<std::string> expectedField(const JsonValue* member) {
  if (member == nullptr || member->kind != JsonValue::Kind::String) return std::nullopt;
  return member->text;
}

std::optional<std::vector<std::string>> expectedArray(const JsonValue* member) {
  if (member == nullptr || member->kind != JsonValue::Kind::Array) return std::nullopt;
  std::vector<std::string> items;
  for (const JsonValue& item : member->items) {
    if (item.kind != JsonValue::Kind::String) return std::nullopt;
    items.push_back(item.text);
  }
  return items;
}

// Any bytes made the contents of one string literal that closes where it is
// meant to: without their double quotes, and with a backslash added after an
// odd run of backslashes at the end, which would escape the closing quote.
std::string closedLiteral(std::string_view text) {
  std::string literal;
  for (const char c : text) {
    if (c != '"') literal += c;
  }
  std::size_t run = 0;
  while (run < literal.size() && literal[literal.size() - 1 - run] == '\\') ++run;
  if (run % 2 == 1) literal += '\\';
  return literal;
}

// The code points of well-formed UTF-8, or none.
std::optional<std::vector<std::uint32_t>> codePointsOf(std::string_view text) {
  std::vector<std::uint32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (lead < 0x80) {
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
    }
    if (length == 0 || i + length > text.size()) return std::nullopt;
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    // The encoding must be the shortest one and name a scalar value.
    if (utf8Of(code) != text.substr(i, length)) return std::nullopt;
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return std::nullopt;
    points.push_back(code);
    i += length;
  }
  return points;
}

// A string literal's contents as a writer that keeps its output ASCII writes
// it: every non-ASCII character as \u escapes (a surrogate pair above the
// basic plane), hex digits in the case `upper` picks.
std::string asciiLiteral(const std::vector<std::uint32_t>& points, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  auto unit = [&](std::uint32_t value) {
    std::string escape = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) escape += hex[(value >> shift) & 0xF];
    return escape;
  };
  std::string out;
  for (const std::uint32_t code : points) {
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code == '/') {
      out += "\\/";
    } else if (code >= 0x20 && code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x10000) {
      out += unit(code);
    } else {
      out += unit(0xD800 + ((code - 0x10000) >> 10));
      out += unit(0xDC00 + ((code - 0x10000) & 0x3FF));
    }
  }
  return out;
}

void checkEscape(std::string_view text) {
  const std::string escaped = corventide::jsonEscape(text);
  FUZZ_CHECK(escaped.size() >= text.size());
  FUZZ_CHECK(std::none_of(escaped.begin(), escaped.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
  // What the broker writes, both readers and the strict reader read back.
  const std::string document = "{\"k\":\"" + escaped + "\",\"a\":[\"" + escaped + "\"]}";
  const std::optional<JsonValue> strict = parseJson(document);
  FUZZ_CHECK(strict && strict->stringAt("k") == std::string(text));
  FUZZ_CHECK(corventide::jsonStringField(document, "k") == std::string(text));
  const auto items = corventide::jsonStringArray(document, "a");
  FUZZ_CHECK(items && items->size() == 1 && (*items)[0] == text);
}

// In a JSON document the readers take the first member of the key's name,
// wherever it stands, and only a value of their own kind.
void checkMembers(std::string_view text, std::string_view key) {
  const std::optional<JsonValue> document = parseJson(text);
  if (!document) return;
  const JsonValue* member = firstMember(*document, key);
  FUZZ_CHECK(corventide::jsonStringField(text, key) == expectedField(member));
  FUZZ_CHECK(corventide::jsonStringArray(text, key) == expectedArray(member));
}

// Any bytes as a string literal decode as the reference decodes them, as a
// value, as array items and as a member name; where the literal is strict
// JSON, as the strict reader decodes it too.
void checkLiteral(std::string_view text) {
  const std::string literal = closedLiteral(text);
  std::size_t end = 0;
  const std::optional<std::string> expected = referenceLiteral(literal + "\"", 0, end);
  FUZZ_CHECK(expected && end == literal.size());
  const std::string quoted = "\"" + literal + "\"";
  FUZZ_CHECK(corventide::jsonStringField("{\"k\":" + quoted + "}", "k") == expected);
  const auto items = corventide::jsonStringArray("{\"k\":[" + quoted + "," + quoted + "]}", "k");
  FUZZ_CHECK(items && *items == (std::vector<std::string>{*expected, *expected}));
  FUZZ_CHECK(corventide::jsonStringField("{" + quoted + " : \"v\"}", *expected) ==
             std::string("v"));
  if (const std::optional<JsonValue> strict = parseJson(quoted)) {
    FUZZ_CHECK(strict->kind == JsonValue::Kind::String && strict->text == *expected);
  }
}

// Well-formed text written with \u escapes only reads back as its raw
// bytes, in a field and as array items; the UTF-8 check agrees with the
// reference decoder.
void checkUtf8(std::string_view text, bool upper) {
  const std::optional<std::vector<std::uint32_t>> points = codePointsOf(text);
  FUZZ_CHECK(corventide::isValidUtf8(text) == points.has_value());
  if (!points) return;
  const std::string literal = asciiLiteral(*points, upper);
  FUZZ_CHECK(std::all_of(literal.begin(), literal.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80;
  }));
  const std::string document = "{\"modelId\":\"" + literal + "\",\"arguments\":[\"" + literal +
                               "\",\"]\",\"" + literal + "\"]}";
  FUZZ_CHECK(corventide::jsonStringField(document, "modelId") == std::string(text));
  const auto items = corventide::jsonStringArray(document, "arguments");
  FUZZ_CHECK(items && *items == (std::vector<std::string>{std::string(text), "]",
                                                          std::string(text)}));
}

// A present configuration's model path is empty or is the element after a
// "--model" element; its text check names a field exactly when a string is
// not well-formed UTF-8 or holds a NUL.
void checkModelConfig(std::string_view text) {
  const auto config = corventide::parseModelConfig(text);
  if (!config) return;
  const auto& arguments = config->arguments;
  if (!config->modelPath.empty()) {
    bool follows = false;
    for (std::size_t i = 1; i < arguments.size() && !follows; ++i) {
      follows = arguments[i - 1] == "--model" && arguments[i] == config->modelPath;
    }
    FUZZ_CHECK(follows);
  }
  std::vector<std::string> strings = {config->modelId, config->backend, config->executable,
                                      config->workingDirectory};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  const bool sound = std::all_of(strings.begin(), strings.end(), [](const std::string& s) {
    return codePointsOf(s).has_value() && s.find('\0') == std::string::npos;
  });
  FUZZ_CHECK(corventide::configurationTextFault(*config).empty() == sound);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto input = corventide::fuzz::splitInput(
      data, size, {"modelId", "arguments", "executable", "workingDirectory", "backend"});
  const std::string_view text = input.text;

  checkEscape(text);
  checkMembers(text, input.name);
  checkLiteral(text);
  checkUtf8(text, (input.selector & 0x80) != 0);
  checkModelConfig(text);
  return 0;
}
