// Paths from and to UTF-8 text. The program keeps every text in UTF-8; a
// path built from a narrow string directly would be read in the ANSI code
// page on Windows, so every conversion between the two goes through here.
//
// Threads: stateless.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corventide::platform {

// The path that the UTF-8 `text` names. On POSIX the bytes are taken as they
// are; on Windows ill-formed UTF-8 becomes U+FFFD.
std::filesystem::path pathFromUtf8(std::string_view text);

// `path` as UTF-8 text (on POSIX its bytes as they are).
std::string pathToUtf8(const std::filesystem::path& path);

}  // namespace corventide::platform
