// Query-string parsing for firstQuery, and the query as the log shows it.
#pragma once

#include <string>
#include <string_view>

namespace nv {

// The first value given for `key` in the raw query text, or `fallback` when
// the key is absent or its first value is empty. Pairs are split at "&"; a
// pair that holds ";" is dropped; a pair splits at its first "=" (no "=":
// empty value); keys and values are form-decoded ("+" is a blank) and a pair
// with a malformed escape is dropped. Keys compare exactly.
std::string firstQuery(std::string_view rawQuery, std::string_view key, std::string_view fallback);

// `rawQuery` with the value of each pair whose key, read as firstQuery reads
// keys, is `key` written as "…" (U+2026): for the log, which must not show
// the token of a login link. The rest is left as sent.
std::string maskQueryValue(std::string_view rawQuery, std::string_view key);

}  // namespace nv
