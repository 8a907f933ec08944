// Fuzzes the JSON helpers: escaping, the key searches and the model
// configuration parser, the UTF-8 check of a configuration's text.
//
// Input: the first byte picks the key (one of the ensure request's keys, or a
// key of up to 15 bytes taken from the input); the rest is the text.
//
// The two readers are compared with a reference written here in another way:
// escapes first become a list of units (raw bytes, UTF-16 code units of \u
// escapes, replacement characters for malformed ones), and a second pass joins
// surrogate pairs and writes UTF-8.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/json.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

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

std::size_t quotedKeyAt(std::string_view text, std::string_view key) {
  return text.find("\"" + std::string(key) + "\"");
}

std::optional<std::string> referenceField(std::string_view text, std::string_view key) {
  const std::size_t keyAt = quotedKeyAt(text, key);
  if (keyAt == std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.find(':', keyAt);
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t quote = text.find('"', colon + 1);
  if (quote == std::string_view::npos) return std::nullopt;
  std::size_t end = 0;
  return referenceLiteral(text, quote + 1, end);
}

std::optional<std::vector<std::string>> referenceArray(std::string_view text,
                                                       std::string_view key) {
  const std::size_t keyAt = quotedKeyAt(text, key);
  if (keyAt == std::string_view::npos) return std::nullopt;
  std::size_t i = text.find('[', keyAt);
  if (i == std::string_view::npos) return std::nullopt;
  std::vector<std::string> items;
  int depth = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == '[') ++depth;
    if (text[i] == ']' && --depth == 0) return items;
    if (text[i] == '"') {
      std::optional<std::string> item = referenceLiteral(text, i + 1, i);
      if (!item) return std::nullopt;
      items.push_back(*item);
    }
  }
  return std::nullopt;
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
  // What the broker writes, both readers and the reference read back.
  const std::string document = "{\"k\":\"" + escaped + "\",\"a\":[\"" + escaped + "\"]}";
  FUZZ_CHECK(referenceField(document, "k") == std::string(text));
  FUZZ_CHECK(corventide::jsonStringField(document, "k") == std::string(text));
  const auto items = corventide::jsonStringArray(document, "a");
  FUZZ_CHECK(items && items->size() == 1 && (*items)[0] == text);
}

void checkReaders(std::string_view text, std::string_view key) {
  FUZZ_CHECK(corventide::jsonStringField(text, key) == referenceField(text, key));
  FUZZ_CHECK(corventide::jsonStringArray(text, key) == referenceArray(text, key));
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
  checkReaders(text, input.name);
  checkUtf8(text, (input.selector & 0x80) != 0);
  checkModelConfig(text);
  return 0;
}
