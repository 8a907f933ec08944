// The text routines of platform/unicode.h: UTF-8 and UTF-16 conversions and
// the quoting of a Windows command line.
#include "platform/unicode.h"

namespace corventide::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf16(std::u16string& out, char32_t codePoint) {
  if (codePoint < 0x10000) {
    out += static_cast<char16_t>(codePoint);
  } else {
    codePoint -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
    out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
  }
}


// Decodes UTF-8 and hands each code point to `emit`; every maximal part of
// an ill-formed sequence (a stray continuation byte, a cut or overlong
// sequence, a surrogate, a value above U+10FFFF) is handed over as one
// U+FFFD. With `stopAtNul` the decoding ends at the first NUL byte.
template <typename Emit>
void decodeUtf8(std::string_view text, bool stopAtNul, Emit emit) {
  char32_t codePoint = 0;
  int needed = 0;
  int seen = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned byte = static_cast<unsigned char>(text[i]);
    if (needed == 0) {
      if (byte == 0 && stopAtNul) return;
      ++i;
      if (byte < 0x80) {
        emit(byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
        codePoint = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        needed = 2;
        codePoint = byte & 0x0F;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        needed = 3;
        codePoint = byte & 0x07;
      } else {
        emit(kReplacement);
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      // The byte is looked at again as the start of what follows.
      emit(kReplacement);
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    codePoint = (codePoint << 6) | (byte & 0x3F);
    if (++seen == needed) {
      emit(codePoint);
      needed = seen = 0;
    }
  }
  if (needed != 0) emit(kReplacement);
}

}  // namespace

void appendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

std::u16string utf8ToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  decodeUtf8(text, true, [&out](char32_t codePoint) { appendUtf16(out, codePoint); });
  return out;
}

std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  decodeUtf8(text, false, [&out](char32_t codePoint) { appendUtf8(out, codePoint); });
  return out;
}

std::u16string quoteWindowsArgument(std::string_view text) {
  // The parser of a Windows command line reads 2n backslashes before a
  // quotation mark as n backslashes, and 2n + 1 as n and a literal quotation
  // mark; backslashes before anything else stand for themselves.
  const std::u16string wide = utf8ToWide(text);
  std::u16string token(1, u'"');
  std::size_t backslashes = 0;
  for (char16_t unit : wide) {
    if (unit == u'\\') {
      ++backslashes;
      continue;
    }
    if (unit == u'"') {
      token.append(2 * backslashes + 1, u'\\');
    } else {
      token.append(backslashes, u'\\');
    }
    token += unit;
    backslashes = 0;
  }
  token.append(2 * backslashes, u'\\');
  token += u'"';
  return token;
}

std::string wideToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

std::u16string windowsCommandLine(std::string_view executable,
                                  const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& plainArguments) {
  std::u16string line = quoteWindowsArgument(executable);
  for (const std::string& argument : arguments) {
    line += u' ';
    line += quoteWindowsArgument(argument);
  }
  for (const std::string& argument : plainArguments) {
    line += u' ';
    line += utf8ToWide(argument);
  }
  return line;
}

}  // namespace corventide::platform
