#include "http/cors.h"

#include <algorithm>
#include <string>

namespace nv {

namespace {

namespace http = boost::beast::http;

constexpr std::string_view kAllowedMethods = "GET, POST, DELETE";
// What the MCP clients of browsers send besides the headers every page may
// send, for a preflight whose list cannot be echoed.
constexpr std::string_view kKnownRequestHeaders =
    "Content-Type, Accept, Authorization, MCP-Protocol-Version, Mcp-Session-Id, Last-Event-ID";
constexpr std::string_view kExposedHeaders = "Mcp-Session-Id, Retry-After";
// Exposed besides on a refusal for want of the bearer token, so that the
// page can tell it from other failures.
constexpr std::string_view kExposedChallenge = ", WWW-Authenticate";
constexpr std::string_view kMaxAgeSeconds = "600";
constexpr std::string_view kAskPrivateNetwork = "Access-Control-Request-Private-Network";
constexpr std::string_view kAllowPrivateNetwork = "Access-Control-Allow-Private-Network";

bool isTokenChar(char c) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(c) != std::string_view::npos;
}

std::string_view trimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The names of every Access-Control-Request-Headers field joined by ", ";
// empty when there is none, or when one item is not a header name (an empty
// item included).
std::string requestedHeaders(const http::fields& headers) {
  std::string joined;
  const auto fields = headers.equal_range(http::field::access_control_request_headers);
  for (auto field = fields.first; field != fields.second; ++field) {
    std::string_view rest = field->value();
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view name = trimBlanks(rest.substr(0, comma));
      if (name.empty() || !std::ranges::all_of(name, isTokenChar)) return {};
      if (!joined.empty()) joined += ", ";
      joined += name;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return joined;
}

}  // namespace

bool isPreflight(const Request& request) {
  const http::fields& headers = request.headers;
  return request.method == "OPTIONS" && headers.find(http::field::origin) != headers.end() &&
         headers.find(http::field::access_control_request_method) != headers.end();
}

Reply answerPreflight(const Request& request) {
  Reply reply{http::status::no_content, 11};
  reply.set(http::field::access_control_allow_methods, kAllowedMethods);
  const std::string requested = requestedHeaders(request.headers);
  reply.set(http::field::access_control_allow_headers,
            requested.empty() ? std::string(kKnownRequestHeaders) : requested);
  reply.set(http::field::access_control_max_age, kMaxAgeSeconds);
  if (request.headers[kAskPrivateNetwork] == "true") reply.set(kAllowPrivateNetwork, "true");
  return reply;
}

void allowOrigin(std::string_view origin, Reply& reply) {
  reply.set(http::field::access_control_allow_origin, origin);
  reply.insert(http::field::vary, "Origin");
  std::string exposed(kExposedHeaders);
  if (reply.find(http::field::www_authenticate) != reply.end()) exposed += kExposedChallenge;
  reply.set(http::field::access_control_expose_headers, exposed);
}

}  // namespace nv
