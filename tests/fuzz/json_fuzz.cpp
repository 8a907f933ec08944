// Fuzzes the JSON helpers: escaping, the key searches and the model
// configuration parser.
//
// Input: the first byte picks the key (one of the ensure request's keys, or a
// key of up to 15 bytes taken from the input); the rest is the text.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker/protocol/json.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are never written
}

// Reads the contents of a JSON string literal as a strict JSON reader would,
// or none when the text is not valid there (raw control byte, bare quote,
// unknown escape).
std::optional<std::string> decodeJsonString(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (i + 4 >= text.size()) return std::nullopt;
        int value = 0;
        for (int k = 1; k <= 4; ++k) {
          const int digit = hexValue(text[i + k]);
          if (digit < 0) return std::nullopt;
          value = value * 16 + digit;
        }
        if (value >= 0x20) return std::nullopt;  // only control bytes take this form
        out += static_cast<char>(value);
        i += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

void checkEscape(std::string_view text) {
  const std::string escaped = corventide::jsonEscape(text);
  FUZZ_CHECK(escaped.size() >= text.size());
  FUZZ_CHECK(std::none_of(escaped.begin(), escaped.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
  const auto decoded = decodeJsonString(escaped);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(*decoded == text);

  // What the broker writes its own reader reads back, as long as no control
  // byte other than tab, line feed and carriage return is in it.
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
  });
  if (plain) {
    FUZZ_CHECK(corventide::jsonStringField("{\"k\":\"" + escaped + "\"}", "k") == std::string(text));
  }
}

void checkSearches(std::string_view text, std::string_view key) {
  if (const auto value = corventide::jsonStringField(text, key)) {
    FUZZ_CHECK(value->size() < text.size());
  }
  if (const auto items = corventide::jsonStringArray(text, key)) {
    std::size_t total = 0;
    for (const std::string& item : *items) total += item.size() + 1;  // each has its quote
    FUZZ_CHECK(total <= text.size());
  }
}

// A present configuration's model path is empty or is the element after a
// "--model" element.
void checkModelConfig(std::string_view text) {
  const auto config = corventide::parseModelConfig(text);
  if (!config || config->modelPath.empty()) return;
  const auto& arguments = config->arguments;
  bool follows = false;
  for (std::size_t i = 1; i < arguments.size() && !follows; ++i) {
    follows = arguments[i - 1] == "--model" && arguments[i] == config->modelPath;
  }
  FUZZ_CHECK(follows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto input = corventide::fuzz::splitInput(
      data, size, {"modelId", "arguments", "executable", "workingDirectory", "backend"});
  const std::string_view text = input.text;

  checkEscape(text);
  checkSearches(text, input.name);
  checkModelConfig(text);
  return 0;
}
