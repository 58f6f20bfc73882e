#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <string>

namespace nv {

Utf8Rune decodeUtf8(std::string_view text) {
  if (text.empty()) return {};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t min = 0;
  // C0 and C1 could begin only overlong forms and 80 to BF are continuation bytes, so they fall
  // through to the invalid result. `min` is the smallest value that needs the chosen length.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {};
    // Each continuation byte adds six bits: E2 82 AC starts with 2, then 2 * 64 + 2 = 130, then
    // 130 * 64 + 44 = 8364, which is U+20AC.
    code = (code << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 passes the checks above but yields 0,
  // below 0x800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length};
}

namespace {

bool isUnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
  // Only the ends are decoded: most texts begin and end with a character
  // that is no space. A byte that is no continuation byte starts a character
  // wherever decoding from the front begins, so the last character is found
  // from the back: it is the sequence from the last such byte when that
  // decodes to exactly the end, else the last byte alone.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Rune rune = decodeUtf8(text.substr(begin));
    if (rune.length == 0 || !isUnicodeWhiteSpace(rune.code)) break;
    begin += rune.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Utf8Rune rune = decodeUtf8(text.substr(start, end - start));
    if (rune.length != end - start || !isUnicodeWhiteSpace(rune.code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

void appendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

// glibc's C.UTF-8 locale carries the simple case mapping; a locale object of
// our own keeps the process-wide locale untouched.
std::string lowerCaseUnicode(std::string_view name) {
  static const locale_t utf8Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string key;
  key.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    // ASCII, most of every path, maps within ASCII, the same in C.UTF-8.
    if (const char byte = name[i]; static_cast<unsigned char>(byte) < 0x80) {
      key.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : byte);
      ++i;
      continue;
    }
    const Utf8Rune rune = decodeUtf8(name.substr(i));
    if (rune.length == 0) {
      key.push_back(name[i]);
      ++i;
      continue;
    }
    char32_t lower = rune.code;
    if (utf8Locale != locale_t{}) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(rune.code), utf8Locale));
    }
    appendUtf8(key, lower);
    i += rune.length;
  }
  return key;
}

}  // namespace nv
