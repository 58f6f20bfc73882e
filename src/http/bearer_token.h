// Who may call: the bearer token that every request must carry, once one is
// set, except what a browser or a health check fetches without asking.
//
// On the platform nothing here is in force: the platform's own forwarding
// guards the port. Off it, a service that anyone who reaches the port may
// call hands them the home drive, so whoever runs it sets VELLIX_TOKEN_FILE
// and gives the token to its clients, which send "Authorization: Bearer
// TOKEN" (RFC 6750). The token comes from a file, not from a variable,
// because every tool process inherits the service's environment.
//
// A browser, which sends no such header for a page it opens, gets the
// token's effect through the login link and its cookie (http/login_cookie.h).
//
// The check runs after the origin and host checks and after the answer to
// preflights (a browser sends no credentials with those), before the router
// and before any body is read, so a refused request starts nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/capped_log.h"
#include "base/error.h"
#include "http/login_cookie.h"
#include "http/request.h"

namespace nv {

// The shortest token accepted: 32 characters.
inline constexpr std::size_t kShortestBearerToken = 32;

// Whether `text` can be a token: kShortestBearerToken characters or more of
// an RFC 6750 b64token (letters, digits and "-._~+/", then optional "="
// padding).
bool isBearerToken(std::string_view text);

// The token in the file at `path`: its content with one trailing line break
// ("\n" or "\r\n") dropped, which must pass isBearerToken. The errors are
// fatal start-up lines and never hold the file's content:
// "VELLIX_TOKEN_FILE: open /x: no such file or directory", or
// "VELLIX_TOKEN_FILE: /x holds no bearer token: ..." naming the rule.
Result<std::string> readBearerToken(const std::string& path);

// Whether `request` passes without the token: GET or HEAD (as sent) of the
// decoded path exactly "/", "/index.html", "/health" or "/skill", before
// any redirect. Everything else needs it, whatever its method or path.
bool isOpenRequest(const Request& request);

// The check of one service. Thread-safe; the token is copied in and never
// leaves the object.
class BearerCheck {
 public:
  // The check of a service that listens on `port` (the name of its login
  // cookie) and asks for `token`.
  BearerCheck(std::string token, std::string_view port);

  // The answer to a login link: for GET of the decoded path "/" whose query
  // names a non-empty "token" (firstQuery), a 302 redirect to "/" that sets
  // the login cookie (http/login_cookie.h) when that is the token (compared
  // in constant time), or the refusal of refuse() when it is not, logged in
  // short ("bearer token: wrong in the login link, answered 401"). Nothing
  // for every other request. Reads only the method, path, query and headers.
  std::optional<Reply> answerLoginLink(const Request& request);

  // Nothing when `request` is open (isOpenRequest), carries the login cookie
  // where it counts (LoginCookie::admits) or carries exactly one
  // Authorization field "Bearer TOKEN" (the scheme in any letter case, one
  // or more blanks, the token compared in constant time). Otherwise the
  // refusal to send instead: 401 with "WWW-Authenticate: Bearer" and
  // {"error":"missing or wrong bearer token","ok":false}; each refusal is
  // logged in short and capped ("bearer token: missing, answered 401").
  // Reads only the request's method, path and headers.
  std::optional<Reply> refuse(const Request& request);

 private:
  // The refusal, noted in the log as `why`.
  Reply refusal(std::string_view why);

  const std::string token_;
  const LoginCookie cookie_;
  CappedLog refusals_{"bearer token: ", "refusals"};
};

}  // namespace nv
