/*
 * Both functions walk the raw query one "&" pair at a time, as views into the caller's text, and
 * compare keys in decoded form. firstQuery returns at the first usable pair that has the key,
 * while maskQueryValue goes on through every pair and builds a copy of the text.
 */
#include "http/query.h"

#include "base/percent.h"

namespace nv {

std::string firstQuery(std::string_view rawQuery, std::string_view key, std::string_view fallback) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;

    const std::size_t eq = pair.find('=');
    // Without a "=", eq is npos and substr takes the whole pair as the key.
    auto pairKey = percentDecode(pair.substr(0, eq), PlusSign::kAsBlank);
    if (!pairKey) continue;
    auto value = percentDecode(
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1),
        PlusSign::kAsBlank);
    if (!value) continue;
    if (*pairKey != key) continue;
    // An empty first value ends the search as well: "a=&a=2" with key "a" gives the fallback, not
    // "2".
    return value->empty() ? std::string(fallback) : std::move(*value);
  }
  return std::string(fallback);
}

std::string maskQueryValue(std::string_view rawQuery, std::string_view key) {
  // A key can be spelt without its own letters only through escapes.
  if (rawQuery.find(key) == std::string_view::npos &&
      rawQuery.find('%') == std::string_view::npos) {
    return std::string(rawQuery);
  }
  std::string masked;
  masked.reserve(rawQuery.size());
  // The end is tested only after the pair is appended, so a trailing "&" survives: "a=1&" takes a
  // second turn with an empty pair.
  while (true) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    const std::size_t eq = pair.find('=');
    const std::string_view pairKey = pair.substr(0, eq);
    bool isKey = false;
    if (eq != std::string_view::npos) {
      // Most keys hold no escape: compared as they are, without decoding.
      if (pairKey.find_first_of("%+") == std::string_view::npos) {
        isKey = pairKey == key;
      } else {
        const auto decoded = percentDecode(pairKey, PlusSign::kAsBlank);
        isKey = decoded && *decoded == key;
      }
    }
    if (isKey) {
      masked.append(pair.substr(0, eq + 1)).append("\xE2\x80\xA6");
    } else {
      masked.append(pair);
    }
    if (amp == std::string_view::npos) break;
    masked += '&';
    rawQuery.remove_prefix(amp + 1);
  }
  return masked;
}

}  // namespace nv
