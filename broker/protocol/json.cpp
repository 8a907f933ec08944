// Hand-written JSON: escaping for output, member search for input. See json.h.

#include "broker/protocol/json.h"

#include <utility>

#include "platform/unicode.h"

namespace corventide {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape whose 'u' stands at `u`. `end` becomes
// the position after the last hex digit read; the value is none when fewer
// than four follow.
std::optional<char32_t> readHex4(std::string_view text, std::size_t u, std::size_t& end) {
  char32_t value = 0;
  end = u + 1;
  for (; end < text.size() && end < u + 5; ++end) {
    const int digit = hexDigitValue(text[end]);
    if (digit < 0) break;
    value = (value << 4) | static_cast<char32_t>(digit);
  }
  if (end != u + 5) return std::nullopt;
  return value;
}

// Decodes the \u escape whose 'u' stands at `u` (a surrogate pair written as
// two escapes counts as one) and appends its character as UTF-8; a lone
// surrogate or fewer than four hex digits give U+FFFD. Returns the position
// after the escape.
std::size_t decodeUnicodeEscape(std::string_view text, std::size_t u, std::string& out) {
  std::size_t end = 0;
  const std::optional<char32_t> code = readHex4(text, u, end);
  if (!code || (*code >= 0xDC00 && *code <= 0xDFFF)) {
    platform::appendUtf8(out, kReplacementCharacter);
    return end;
  }
  if (*code < 0xD800 || *code > 0xDBFF) {
    platform::appendUtf8(out, *code);
    return end;
  }
  // A high surrogate counts only together with the low one right after it.
  if (end + 1 < text.size() && text[end] == '\\' && text[end + 1] == 'u') {
    std::size_t lowEnd = 0;
    const std::optional<char32_t> low = readHex4(text, end + 1, lowEnd);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      platform::appendUtf8(out, 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00));
      return lowEnd;
    }
  }
  platform::appendUtf8(out, kReplacementCharacter);
  return end;
}

// The string literal whose opening double quote stands at `quote`, with
// every escape decoded; `end` becomes the position of its closing double
// quote. None when the text ends first. An escape letter JSON does not know
// stands for itself.
std::optional<std::string> readStringLiteral(std::string_view text, std::size_t quote,
                                             std::size_t& end) {
  std::string value;
  for (std::size_t i = quote + 1; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      end = i;
      return value;
    }
    if (c != '\\' || i + 1 == text.size()) {
      value += c;
      ++i;
      continue;
    }
    const char escaped = text[i + 1];
    switch (escaped) {
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case 'u':
        i = decodeUnicodeEscape(text, i + 1, value);
        continue;
      default:
        value += escaped;  // '"', '\\', '/' and any other byte
    }
    i += 2;
  }
  return std::nullopt;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first position at or after `at` that holds no JSON white space.
std::size_t skipJsonSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && isJsonSpace(text[at])) ++at;
  return at;
}

// The position of the value of the first member named `key`: the first string
// literal that stands outside every other string, is followed (after optional
// white space) by ':' and, once decoded, equals `key`. The result is the first
// byte after the colon and its white space; npos when there is no such member.
// Every string literal is stepped over whole, so a name inside a value, or a
// colon inside a string, is never taken for a member.
std::size_t findMemberValue(std::string_view text, std::string_view key) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    std::size_t end = 0;
    const std::optional<std::string> name = readStringLiteral(text, i, end);
    // A string that never closes: nothing after it stands outside a string.
    if (!name) return std::string_view::npos;
    const std::size_t next = skipJsonSpace(text, end + 1);
    if (next < text.size() && text[next] == ':' && *name == key) {
      return skipJsonSpace(text, next + 1);
    }
    i = end;
  }
  return std::string_view::npos;
}

constexpr std::string_view kModelOption = "--model";

}  // namespace

std::string jsonEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          // Raw control bytes are not allowed inside a JSON string.
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
      }
    }
  }
  return out;
}

std::optional<std::string> jsonStringField(std::string_view text, std::string_view key) {
  const std::size_t value = findMemberValue(text, key);
  if (value >= text.size() || text[value] != '"') return std::nullopt;
  std::size_t end = 0;
  return readStringLiteral(text, value, end);
}

std::optional<std::vector<std::string>> jsonStringArray(std::string_view text,
                                                        std::string_view key) {
  const std::size_t value = findMemberValue(text, key);
  if (value >= text.size() || text[value] != '[') return std::nullopt;

  // String literals separated by commas up to the closing bracket; any other
  // item, a missing comma or bracket make the array unreadable.
  std::vector<std::string> items;
  std::size_t i = skipJsonSpace(text, value + 1);
  if (i < text.size() && text[i] == ']') return items;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    std::size_t end = 0;
    std::optional<std::string> item = readStringLiteral(text, i, end);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
    i = skipJsonSpace(text, end + 1);
    if (i >= text.size()) return std::nullopt;
    if (text[i] == ']') return items;
    if (text[i] != ',') return std::nullopt;
    i = skipJsonSpace(text, i + 1);
  }
}

std::optional<ModelConfig> parseModelConfig(std::string_view text) {
  // All five lookups run, in this order, each over the whole text.
  auto executable = jsonStringField(text, "executable");
  auto workingDirectory = jsonStringField(text, "workingDirectory");
  auto arguments = jsonStringArray(text, "arguments");
  auto modelId = jsonStringField(text, "modelId");
  auto backend = jsonStringField(text, "backend");
  if (!executable || !workingDirectory || !arguments || !modelId || !backend) {
    return std::nullopt;
  }

  std::string modelPath;
  for (std::size_t i = 0; i + 1 < arguments->size(); ++i) {
    if ((*arguments)[i] == kModelOption) {
      modelPath = (*arguments)[i + 1];
      break;
    }
  }

  return ModelConfig{std::move(*modelId),    std::move(modelPath),
                     std::move(*backend),    std::move(*executable),
                     std::move(*workingDirectory), std::move(*arguments)};
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The length of the sequence and the range of its second byte, which
    // rules out overlong forms, surrogates and values above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

std::string configurationTextFault(const ModelConfig& config) {
  auto fault = [](std::string_view value) -> const char* {
    if (!isValidUtf8(value)) return "contains invalid UTF-8 in ";
    if (value.find('\0') != std::string_view::npos) return "contains a NUL character in ";
    return nullptr;
  };
  const std::pair<const char*, const std::string*> fields[] = {
      {"modelId", &config.modelId},
      {"backend", &config.backend},
      {"executable", &config.executable},
      {"workingDirectory", &config.workingDirectory},
  };
  for (const auto& [name, value] : fields) {
    if (const char* what = fault(*value)) return std::string(what) + name;
  }
  for (const std::string& argument : config.arguments) {
    if (const char* what = fault(argument)) return std::string(what) + "arguments";
  }
  return {};
}

}  // namespace corventide
