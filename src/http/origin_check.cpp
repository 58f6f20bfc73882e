#include "http/origin_check.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <string>
#include <string_view>

#include "http/reply.h"
#include "metrics/metrics.h"

namespace nv {

namespace {

namespace http = boost::beast::http;
using boost::beast::iequals;

// A "host[:port]" text split at its port; a bracketed IPv6 host loses its
// brackets. Views into the text.
struct Authority {
  std::string_view host;
  std::string_view port;
};

Authority splitAuthority(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return {text.substr(1), {}};
    std::string_view rest = text.substr(close + 1);
    if (rest.starts_with(':')) rest.remove_prefix(1);
    return {text.substr(1, close - 1), rest};
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {text, {}};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

std::string_view portOrDefault(std::string_view port) { return port.empty() ? "80" : port; }

// Whether `origin` is the origin of a page this service served under the
// name the request names in its Host header.
bool isOwnOrigin(std::string_view origin, std::string_view hostValue) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || !iequals(origin.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  const Authority sent = splitAuthority(origin.substr(kScheme.size()));
  const Authority own = splitAuthority(hostValue);
  return iequals(sent.host, own.host) && portOrDefault(sent.port) == portOrDefault(own.port);
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

bool isIPLiteral(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// Names that a public DNS record cannot give a hostile page: local names,
// names of the home network, and addresses written as such.
bool isLocalHost(std::string_view host) {
  constexpr std::array<std::string_view, 5> kLocalSuffixes = {".localhost", ".local", ".lan",
                                                              ".home.arpa", ".internal"};
  if (host.empty()) return false;
  if (iequals(host, "localhost") || host.find('.') == std::string_view::npos) return true;
  if (std::ranges::any_of(kLocalSuffixes, [host](std::string_view suffix) {
        return endsWithNoCase(host, suffix);
      })) {
    return true;
  }
  return isIPLiteral(host);
}

bool isListedHost(std::string_view host, const std::vector<std::string>& allowedHosts) {
  return std::ranges::any_of(allowedHosts, [host](const std::string& allowed) {
    return allowed == "*" || iequals(allowed, host);
  });
}

bool isListedOrigin(std::string_view origin, const std::vector<std::string>& allowedOrigins) {
  return std::ranges::find(allowedOrigins, origin) != allowedOrigins.end();
}

// The Host field's value; nothing when the request names no host.
std::optional<std::string_view> hostValueOf(const http::fields& headers) {
  const auto field = headers.find(http::field::host);
  if (field == headers.end()) return std::nullopt;
  return std::string_view(field->value());
}

// Rule 1 for one Origin value.
bool originPasses(std::string_view origin, std::optional<std::string_view> hostValue,
                  const Settings& settings) {
  return (hostValue && isOwnOrigin(origin, *hostValue)) ||
         isListedOrigin(origin, settings.allowedOrigins);
}

}  // namespace

std::optional<Reply> refuseForeignRequest(const Request& request, const Settings& settings) {
  const http::fields& headers = request.headers;
  const std::optional<std::string_view> hostValue = hostValueOf(headers);

  const auto origins = headers.equal_range(http::field::origin);
  for (auto it = origins.first; it != origins.second; ++it) {
    const std::string_view origin = it->value();
    if (!originPasses(origin, hostValue, settings)) {
      metrics::countRefusal(metrics::Refusal::origin);
      return writeError(403, "origin not allowed: " + std::string(origin));
    }
  }

  // Node's fetch adds Sec-Fetch-Mode to every request; only browsers send
  // Sec-Fetch-Site, so it, not the whole family, marks a browser.
  const bool fromBrowser =
      origins.first != origins.second || headers.find(http::field::sec_fetch_site) != headers.end();
  if (!hostValue || (!fromBrowser && settings.allowedHosts.empty())) return std::nullopt;
  const std::string_view host = splitAuthority(*hostValue).host;
  if (isLocalHost(host) || isListedHost(host, settings.allowedHosts)) return std::nullopt;
  metrics::countRefusal(metrics::Refusal::host);
  return writeError(403, "host not allowed: " + std::string(host));
}

std::optional<std::string_view> passedOrigin(const Request& request, const Settings& settings) {
  const http::fields& headers = request.headers;
  const auto origin = headers.find(http::field::origin);
  if (origin == headers.end() || headers.count(http::field::origin) != 1) return std::nullopt;
  const std::string_view value = origin->value();
  if (!originPasses(value, hostValueOf(headers), settings)) return std::nullopt;
  return value;
}

}  // namespace nv
