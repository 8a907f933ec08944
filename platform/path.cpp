// Paths from and to UTF-8: see path.h. The native string of a path is narrow
// on POSIX (taken byte for byte) and UTF-16 on Windows (converted).
#include "platform/path.h"

#include "platform/unicode.h"

namespace corventide::platform {

namespace {

[[maybe_unused]] std::string toNative(std::string_view text, char) { return std::string(text); }

[[maybe_unused]] std::wstring toNative(std::string_view text, wchar_t) {
  const std::u16string wide = utf8ToWide(text);
  return std::wstring(wide.begin(), wide.end());
}

[[maybe_unused]] std::string fromNative(const std::string& native) { return native; }

[[maybe_unused]] std::string fromNative(const std::wstring& native) {
  return wideToUtf8(std::u16string(native.begin(), native.end()));
}

}  // namespace

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(toNative(text, std::filesystem::path::value_type{}));
}

std::string pathToUtf8(const std::filesystem::path& path) { return fromNative(path.native()); }

}  // namespace corventide::platform
