/*
 * Decides whether a request may pass on the strength of one shared token. readBearerToken loads
 * and validates the token, and BearerCheck keeps it together with a LoginCookie built from it.
 * answerLoginLink trades a token in the query of "/" for the cookie, and refuse accepts an open
 * path, the header or that cookie. Both build their 401 in refusal, so each refused request is
 * counted and logged the same way.
 */
#include "http/bearer_token.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <utility>

#include "base/sha256.h"
#include "base/unique_fd.h"
#include "http/query.h"
#include "http/reply.h"
#include "metrics/metrics.h"

namespace nv {

namespace {

namespace http = boost::beast::http;

// A token file larger than this holds no token: no client sends one that
// long in a header.
constexpr std::size_t kLargestTokenFile = 16384;

// Compared as whole strings, so "/skill/" or "/health/x" needs the token.
constexpr std::string_view kOpenPaths[] = {"/", "/index.html", "/health", "/skill"};

// The ranges are spelled out so that the locale plays no part. "=" is missing because
// isBearerToken accepts it only at the end.
bool isTokenChar(char c) {
  constexpr std::string_view kMarks = "-._~+/";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(c) != std::string_view::npos;
}

// The token of an Authorization value "Bearer TOKEN", scheme in any case;
// nothing for another form.
std::optional<std::string_view> bearerOf(std::string_view value) {
  constexpr std::string_view kScheme = "Bearer";
  // The length test comes first, so that reading the character after the scheme stays within the
  // value.
  if (value.size() <= kScheme.size() || value[kScheme.size()] != ' ' ||
      !boost::beast::iequals(value.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  // "Bearer  abc" has its first non-blank at index 8, which gives "abc". A value with only blanks
  // after the scheme gives nothing.
  const std::size_t token = value.find_first_not_of(' ', kScheme.size());
  if (token == std::string_view::npos) return std::nullopt;
  return value.substr(token);
}

}  // namespace

bool isBearerToken(std::string_view text) {
  // For "abc==" the last other character is at index 2, so the padding is 5 - 3 = 2. For empty
  // text or "=" signs alone, npos + 1 wraps to 0, the body is empty and the text is rejected.
  const std::size_t padding = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
  const std::string_view body = text.substr(0, text.size() - padding);
  return text.size() >= kShortestBearerToken && !body.empty() &&
         std::ranges::all_of(body, isTokenChar);
}

Result<std::string> readBearerToken(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file)
    return fail(
        ErrorKind::internal,
        "VELLIX_TOKEN_FILE: " + systemError(ErrorKind::internal, "open", path, errno).message);
  std::string content;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail(
          ErrorKind::internal,
          "VELLIX_TOKEN_FILE: " + systemError(ErrorKind::internal, "read", path, errno).message);
    if (n == 0) break;
    content.append(chunk.data(), static_cast<std::size_t>(n));
    // Stopping here keeps the content within 16384 + 4096 = 20480 bytes even when the path leads
    // to an endless source.
    if (content.size() > kLargestTokenFile) break;
  }
  // "\n" has to go first for the "\r" of a "\r\n" to be last. A second line break stays and fails
  // isBearerToken.
  if (content.ends_with('\n')) content.pop_back();
  if (content.ends_with('\r')) content.pop_back();
  if (content.size() > kLargestTokenFile || !isBearerToken(content)) {
    return fail(ErrorKind::internal,
                "VELLIX_TOKEN_FILE: " + path +
                    " holds no bearer token: it must hold one line of 32 or more letters, digits "
                    "and -._~+/ characters, then optional = padding");
  }
  return content;
}

bool isOpenRequest(const Request& request) {
  return (request.method == "GET" || request.method == "HEAD") &&
         std::ranges::find(kOpenPaths, request.path) != std::end(kOpenPaths);
}

// cookie_ reads the member token_, not the parameter, which has been moved from by then. This
// relies on token_ being declared before cookie_.
BearerCheck::BearerCheck(std::string token, std::string_view port)
    : token_(std::move(token)), cookie_(token_, port) {}

std::optional<Reply> BearerCheck::answerLoginLink(const Request& request) {
  if (request.method != "GET" || request.path != "/") return std::nullopt;
  const std::string given = firstQuery(request.rawQuery, kLoginTokenKey, "");
  // A missing token and an empty one look the same here, and both leave "/" to be served as the
  // ordinary page.
  if (given.empty()) return std::nullopt;
  // refuse() lets "/" pass whatever its query holds, so a wrong token in the link is turned away
  // only here.
  if (!equalInConstantTime(given, token_)) return refusal("wrong in the login link, answered 401");
  // The browser goes on to the page itself, so the token leaves its address bar.
  Reply reply = writeBytes(302, kHtmlType, "<a href=\"/\">Found</a>.\n");
  reply.set(http::field::location, "/");
  reply.set(http::field::set_cookie, cookie_.setCookieFor(request));
  return reply;
}

std::optional<Reply> BearerCheck::refuse(const Request& request) {
  if (isOpenRequest(request)) return std::nullopt;
  const auto fields = request.headers.equal_range(http::field::authorization);
  const bool present = fields.first != fields.second;
  // Two Authorization fields are never compared, even if one is right; only the cookie can still
  // admit such a request. Testing `present` first keeps std::next off the end of an empty range.
  if (present && std::next(fields.first) == fields.second) {
    const std::optional<std::string_view> given = bearerOf(fields.first->value());
    if (given && equalInConstantTime(*given, token_)) return std::nullopt;
  }
  // After the header, which is what most clients send.
  if (cookie_.admits(request)) return std::nullopt;
  // "wrong" also covers another scheme or a repeated field, as any Authorization field counts as
  // present.
  return refusal(present ? "wrong, answered 401" : "missing, answered 401");
}

Reply BearerCheck::refusal(std::string_view why) {
  metrics::countRefusal(metrics::Refusal::token);
  refusals_.note(why);
  // The client gets the same message whatever `why` says; the difference shows only in the log.
  Reply reply = writeError(401, "missing or wrong bearer token");
  reply.set(http::field::www_authenticate, "Bearer");
  return reply;
}

}  // namespace nv
