// Minimal UTF-8 decoding, shared by the JSON encoder and the error messages
// that quote client bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nv {

struct Utf8Rune {
  char32_t code = 0;
  std::size_t length = 0;  // 0: the first byte starts no valid sequence
};

// Decodes the sequence at the start of `text`. Overlong forms, surrogates,
// values above U+10FFFF and cut-off sequences are invalid (length 0).
Utf8Rune decodeUtf8(std::string_view text);

// `text` without white space at either end, white space being what Unicode's
// White_Space property names (ASCII blank, tab, line feed, vertical tab, form
// feed, carriage return, U+0085, U+00A0 and others); a view into `text`.
// Bytes that start no valid UTF-8 sequence count as ordinary characters.
std::string_view trimUnicodeSpace(std::string_view text);

// `text` lower-cased character by character by Unicode's simple case
// mapping (ASCII only where the C.UTF-8 locale is missing). Bytes that start
// no valid UTF-8 sequence stay as they are. Thread-safe.
std::string lowerCaseUnicode(std::string_view text);

}  // namespace nv
