// The router's view of a request path: percent-decoding, then cleaning. A
// cleaned path is rooted, has no empty, "." or ".." component, cleans to
// itself, and survives the trip through a redirect's Location header, so a
// redirect can never loop.
#include <cstdint>
#include <string>

#include "base/percent.h"
#include "check.h"
#include "http/router.h"
#include "oracle.h"

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool hasMalformedEscape(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    if (i + 2 >= raw.size() || !isHex(raw[i + 1]) || !isHex(raw[i + 2])) return true;
    i += 2;
  }
  return false;
}

void checkCleaned(const std::string& decoded) {
  const std::string cleaned = nv::cleanRequestPath(decoded);
  NV_FUZZ_CHECK(cleaned.starts_with('/'), decoded);
  NV_FUZZ_CHECK(cleaned.find("//") == std::string::npos, decoded);

  auto pieces = nv::fuzz::splitAtSlashes(cleaned);
  pieces.erase(pieces.begin());                  // before the leading "/"
  if (pieces.back().empty()) pieces.pop_back();  // after a kept trailing "/"
  for (std::string_view piece : pieces) {
    NV_FUZZ_CHECK(!piece.empty() && piece != "." && piece != "..", decoded);
  }
  NV_FUZZ_CHECK(nv::cleanRequestPath(cleaned) == cleaned, decoded);

  // Cleaning only removes what resolving would: the components are those
  // of the path resolved from the root, and a trailing "/" survives.
  const std::string rooted = "/" + decoded;
  const auto resolved = nv::fuzz::resolvedComponents(rooted);
  NV_FUZZ_CHECK(std::equal(pieces.begin(), pieces.end(), resolved.begin(), resolved.end()),
                decoded);
  if (decoded.ends_with('/')) NV_FUZZ_CHECK(cleaned.ends_with('/'), decoded);

  // The redirect's Location decodes back to the cleaned path.
  const std::string location = nv::escapePath(cleaned);
  for (char c : location) NV_FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '"' && c != '?', location);
  const auto followed = nv::percentDecode(location);
  NV_FUZZ_CHECK(followed && *followed == cleaned, decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto decoded = nv::percentDecode(raw);
  NV_FUZZ_CHECK(decoded.has_value() == !hasMalformedEscape(raw), raw);
  if (!decoded) {
    NV_FUZZ_CHECK(decoded.error().message.starts_with("invalid URL escape \"%"), raw);
    return 0;
  }
  NV_FUZZ_CHECK(decoded->size() <= raw.size(), raw);
  checkCleaned(*decoded);
  return 0;
}
