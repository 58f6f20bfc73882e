#include "http/login_cookie.h"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <optional>

#include "base/random.h"
#include "base/sha256.h"

namespace nv {

namespace {

namespace http = boost::beast::http;
using boost::beast::iequals;

// The browser asks for the icon with every page it shows; with the cookie it
// gets the plain 404 instead of a refusal and its log line.
constexpr std::array<std::string_view, 6> kCookiePaths = {"/", "/index.html", "/preview",
                                                          "/api/files", "/mcp", "/favicon.ico"};

std::string_view trimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Calls `visit(name, value)` for each item of a "name=value; name=value"
// list, blanks around each item trimmed; an item without "=" is skipped.
template <typename Visit>
void forEachPair(std::string_view list, Visit visit) {
  while (!list.empty()) {
    const std::size_t semicolon = std::min(list.find(';'), list.size());
    const std::string_view pair = trimBlanks(list.substr(0, semicolon));
    list.remove_prefix(std::min(semicolon + 1, list.size()));
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos) visit(pair.substr(0, eq), pair.substr(eq + 1));
  }
}

// Whether the browser marks `request` as something the user did (typed or
// bookmarked) or as a request of the service's own page. One that sends no
// Sec-Fetch-Site (no browser, or one over plain HTTP to a name that is not
// local) passes: it cannot be told apart.
bool isOwnDoing(const Request& request) {
  const auto site = request.headers.find(http::field::sec_fetch_site);
  if (site == request.headers.end()) return true;
  return iequals(site->value(), "none") || iequals(site->value(), "same-origin");
}

// Whether a proxy in front says that `request` came over TLS: the first
// X-Forwarded-Proto value, or the first "proto" of Forwarded (RFC 7239),
// is "https".
bool cameOverTls(const Request& request) {
  const auto forwardedProto = request.headers.find("X-Forwarded-Proto");
  if (forwardedProto != request.headers.end()) {
    const std::string_view value = forwardedProto->value();
    return iequals(trimBlanks(value.substr(0, value.find(','))), "https");
  }
  const auto forwarded = request.headers.find(http::field::forwarded);
  if (forwarded == request.headers.end()) return false;
  const std::string_view value = forwarded->value();
  std::optional<std::string_view> proto;
  forEachPair(value.substr(0, value.find(',')), [&proto](std::string_view name, std::string_view v) {
    if (!proto && iequals(name, "proto")) proto = v;
  });
  if (proto && proto->size() >= 2 && proto->front() == '"' && proto->back() == '"') {
    proto = proto->substr(1, proto->size() - 2);
  }
  return proto && iequals(*proto, "https");
}

}  // namespace

LoginCookie::LoginCookie(std::string_view token, std::string_view port)
    : name_("nubora-vellix-" + std::string(port)) {
  std::array<std::uint8_t, 32> key;
  fillRandom(key);
  value_ = base64url(hmacSha256(key, bytesOf(token)));
}

std::string LoginCookie::setCookieFor(const Request& request) const {
  std::string cookie = name_ + "=" + value_ + "; Path=/; HttpOnly; SameSite=Strict";
  if (cameOverTls(request)) cookie += "; Secure";
  return cookie;
}

bool LoginCookie::admits(const Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") return false;
  if (std::ranges::find(kCookiePaths, request.path) == kCookiePaths.end()) return false;
  if (!isOwnDoing(request)) return false;
  bool found = false;
  const auto fields = request.headers.equal_range(http::field::cookie);
  for (auto field = fields.first; field != fields.second; ++field) {
    forEachPair(field->value(), [this, &found](std::string_view name, std::string_view value) {
      // Every copy is compared, so the time does not tell which matched.
      if (name == name_) found |= equalInConstantTime(value, value_);
    });
  }
  return found;
}

}  // namespace nv
