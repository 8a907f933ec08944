/*
 * Parses JSON text into a tree of values by recursive descent, and joins the chunks of an HTTP
 * body into its payload. The reader moves one cursor forward through the text: a value's first
 * character picks the routine, and objects and arrays call back for their contents with a greater
 * depth. Failure travels up as false and becomes an empty result, so a caller never sees a
 * half-built tree. The chunk decoder is separate and shares just the hexadecimal digit lookup.
 */
#include "tests/support/json_document.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/unicode.h"

namespace corventide::testing {

namespace {

// The value of one hexadecimal digit, or -1.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Good for one parse: after a failure the cursor stays where reading stopped. It holds a view, so
// the text must outlive it.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  std::optional<JsonValue> document() {
    JsonValue value;
    if (!readValue(value, 0)) return std::nullopt;
    skipSpace();
    // Anything but white space after the value fails the parse, so "1 2" gives none.
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool take(char c) {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool readValue(JsonValue& out, int depth) {
    // The outermost value has depth 0 and each container adds one, so depth 64 is read and 65
    // refused. This bounds the recursion.
    if (depth > 64) return false;
    skipSpace();
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{': return readObject(out, depth);
      case '[': return readArray(out, depth);
      case '"': out.kind = JsonValue::Kind::String; return readString(out.text);
      case 't':
        out.kind = JsonValue::Kind::Boolean;
        out.boolean = true;
        return readWord("true");
      // Relies on `boolean` still having its default false, so `out` must be a fresh value.
      case 'f': out.kind = JsonValue::Kind::Boolean; return readWord("false");
      case 'n': out.kind = JsonValue::Kind::Null; return readWord("null");
      default: return readNumber(out);
    }
  }

  bool readWord(std::string_view word) {
    // substr shortens the piece at the end of the text, so a cut-off word compares unequal.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool readObject(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::Object;
    ++at_;
    if (take('}')) return true;
    do {
      skipSpace();
      std::string key;
      JsonValue value;
      // The quote is tested first because readString skips one character unchecked. It also
      // refuses a trailing comma, as in {"a":1,}.
      if (at_ >= text_.size() || text_[at_] != '"' || !readString(key) || !take(':') ||
          !readValue(value, depth + 1)) {
        return false;
      }
      out.members.push_back(JsonMember{std::move(key), std::move(value)});
    } while (take(','));
    return take('}');
  }

  bool readArray(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::Array;
    ++at_;
    if (take(']')) return true;
    do {
      JsonValue value;
      if (!readValue(value, depth + 1)) return false;
      out.items.push_back(std::move(value));
    } while (take(','));
    return take(']');
  }

  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool readNumber(JsonValue& out) {
    out.kind = JsonValue::Kind::Number;
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    // A leading zero stands alone: "01" reads as 0 and the leftover "1" then fails in the caller.
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    out.number = std::strtod(std::string(text_.substr(start, at_ - start)).c_str(), nullptr);
    return true;
  }

  bool readHex4(std::uint32_t& code) {
    if (at_ + 4 > text_.size()) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigit(text_[at_++]);
      if (digit < 0) return false;
      code = (code << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // A string literal at `at_` (on its opening quote), escapes decoded.
  bool readString(std::string& out) {
    ++at_;
    while (at_ < text_.size()) {
      // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters below;
      // they are copied unchanged.
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char escape = text_[at_++];
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t code = 0;
          if (!readHex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00) {
            std::uint32_t low = 0;
            if (!readWord("\\u") || !readHex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code < 0xE000) {
            return false;
          }
          platform::appendUtf8(out, code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

const JsonValue* JsonValue::find(const std::string& key) const {
  // With duplicate names the first in document order wins.
  for (const JsonMember& member : members) {
    if (member.name == key) return &member.value;
  }
  return nullptr;
}

std::optional<std::string> JsonValue::stringAt(const std::string& key) const {
  const JsonValue* value = find(key);
  if (value == nullptr || value->kind != Kind::String) return std::nullopt;
  return value->text;
}

std::optional<JsonValue> parseJson(std::string_view text) { return JsonReader(text).document(); }

// In "3\r\nabc\r\n0\r\n\r\n" the size line gives 3, "abc" is appended, and `at` moves to 8, where
// the zero size ends the loop.
std::optional<std::string> dechunk(const std::string& body) {
  std::string payload;
  std::size_t at = 0;
  for (;;) {
    const std::size_t lineEnd = body.find("\r\n", at);
    if (lineEnd == std::string::npos || lineEnd == at) return std::nullopt;
    std::size_t size = 0;
    for (std::size_t i = at; i < lineEnd; ++i) {
      const int digit = hexDigit(body[i]);
      // Tested before multiplying, so the size cannot overflow. A chunk extension is refused too,
      // since ';' is no digit.
      if (digit < 0 || size > (SIZE_MAX >> 4)) return std::nullopt;
      size = size * 16 + static_cast<std::size_t>(digit);
    }
    at = lineEnd + 2;
    if (size == 0) {
      // Compares the whole rest, so trailer fields after the last chunk are refused.
      if (body.compare(at, std::string::npos, "\r\n") != 0) return std::nullopt;
      return payload;
    }
    if (body.size() < at + size + 2 || body.compare(at + size, 2, "\r\n") != 0) return std::nullopt;
    payload.append(body, at, size);
    at += size + 2;
  }
}

}  // namespace corventide::testing
