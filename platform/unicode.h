// Text routines for the Windows side of the platform layer, kept pure and
// portable so that they are tested on every platform: UTF-8 to UTF-16 and
// back, and the quoting of a child's command line.
//
// Threads: stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corventide::platform {

// UTF-8 to UTF-16, as MultiByteToWideChar with the UTF-8 code page and no
// flags does it: the conversion ends at the first NUL byte, and every maximal
// part of an ill-formed sequence (a stray continuation byte, a cut or
// overlong sequence, a surrogate, a value above U+10FFFF) becomes one U+FFFD.
std::u16string utf8ToWide(std::string_view text);

// `text` with every maximal part of an ill-formed UTF-8 sequence replaced by
// U+FFFD, as utf8ToWide reads it (NUL bytes are kept); well-formed text comes
// back unchanged.
std::string replaceInvalidUtf8(std::string_view text);

// Appends the UTF-8 form of `codePoint` (at most U+10FFFF) to `out`.
void appendUtf8(std::string& out, char32_t codePoint);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string wideToUtf8(std::u16string_view text);

// One command-line token for `text` (UTF-8), as the Windows command-line
// parser reads it back: a quotation mark, the text with every quotation mark
// written as backslash and quotation mark, and a closing quotation mark.
// Backslashes that stand before an escaped or the closing quotation mark are
// doubled, so that the child receives the text exactly; every other
// backslash is copied unchanged. Every token is quoted, an empty one too.
std::u16string quoteWindowsArgument(std::string_view text);

// A child's whole command line: `executable` and each of `arguments` quoted
// by quoteWindowsArgument, then each of `plainArguments` as it stands; one
// blank between tokens.
std::u16string windowsCommandLine(std::string_view executable,
                                  const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& plainArguments);

}  // namespace corventide::platform
