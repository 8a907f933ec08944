// Shared pieces of the fuzz targets: invariant checks, and the split of an
// input into a chosen name and the text the name is looked up in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

// A broken invariant prints where and aborts, which libFuzzer reports as a
// crash together with the input that caused it.
#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)

namespace corventide::fuzz {

struct NamedText {
  std::string_view name;
  std::string_view text;
  std::uint8_t selector;
};

// The first byte of a non-empty input picks the name: one of `names` (up to
// eight), or else up to 15 bytes taken from the front of the rest of the
// input. The remaining bytes are the text.
inline NamedText splitInput(const std::uint8_t* data, std::size_t size,
                            std::initializer_list<std::string_view> names) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  NamedText result{{}, input.substr(1), data[0]};
  const std::size_t choice = data[0] % 8;
  if (choice < names.size()) {
    result.name = names.begin()[choice];
  } else {
    const std::size_t length = std::min<std::size_t>(data[0] >> 4, result.text.size());
    result.name = result.text.substr(0, length);
    result.text = result.text.substr(length);
  }
  return result;
}

}  // namespace corventide::fuzz
