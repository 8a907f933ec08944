// A strict JSON reader, enough to take llama-server's answers and the broker's
// status document apart, and the decoding of a chunked body: tests read the
// programs' answers with these rather than with the key search of the
// program under test.
//
// Threads: stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corventide::testing {

struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  // In document order, duplicates kept.
  std::vector<JsonMember> members;

  // The member named `key`; null when this is no object or has no such member.
  const JsonValue* find(const std::string& key) const;
  // The string member `key`, or none.
  std::optional<std::string> stringAt(const std::string& key) const;
};

// A member of an object: a struct rather than a std::pair, which clang with
// libstdc++ cannot instantiate while the value type is still being defined.
struct JsonMember {
  std::string name;
  JsonValue value;
};

// The one value that the whole text holds, or none when it is not JSON
// (escapes decoded, surrogate pairs joined, nesting up to 64 deep).
std::optional<JsonValue> parseJson(std::string_view text);

// The payload of a chunked body that ends with its last chunk and nothing
// after it; none when the framing is broken.
std::optional<std::string> dechunk(const std::string& body);

}  // namespace corventide::testing
