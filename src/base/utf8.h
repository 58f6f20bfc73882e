// Minimal UTF-8 decoding, shared by the JSON encoder and the error messages
// that quote client bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace nv {

struct Utf8Rune {
  char32_t code = 0;
  std::size_t length = 0;  // 0: the first byte starts no valid sequence
};

// Decodes the sequence at the start of `text`. Overlong forms, surrogates,
// values above U+10FFFF and cut-off sequences are invalid (length 0).
Utf8Rune decodeUtf8(std::string_view text);

}  // namespace nv
