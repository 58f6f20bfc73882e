// firstQuery against the query rules restated: the answer is the fallback or
// the decoded value of the first well-formed pair whose decoded key matches.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>

#include "check.h"
#include "http/query.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte; nullopt for a malformed "%".
std::optional<std::string> formDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else if (i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      // The byte goes straight to the output and is not looked at again, so "%2B" (2 * 16 + 11 =
      // 43) gives a plus, not a blank.
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string expectedAnswer(std::string_view query, std::string_view key,
                           std::string_view fallback) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(start, amp - start);
    // Moved on before any continue, so a skipped pair cannot stall the loop; after the last pair
    // start is size + 1, which ends it.
    start = amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const auto pairKey = formDecoded(pair.substr(0, eq));
    const auto value =
        formDecoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A pair that fails to decode is passed over, so k=%zz&k=2 answers 2 for key k.
    if (!pairKey || !value || *pairKey != key) continue;
    // The first match settles the answer even when its value is empty: k=&k=2 gives the fallback,
    // not 2.
    return value->empty() ? std::string(fallback) : *value;
  }
  return std::string(fallback);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Key and fallback take at most 16 bytes each; what is left becomes the query.
  const std::string key = input.ConsumeRandomLengthString(16);
  const std::string fallback = input.ConsumeRandomLengthString(16);
  const std::string query = input.ConsumeRemainingBytesAsString();

  const std::string answer = nv::firstQuery(query, key, fallback);
  NV_FUZZ_CHECK(answer == expectedAnswer(query, key, fallback), query);
  return 0;
}
