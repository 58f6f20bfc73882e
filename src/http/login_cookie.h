// A browser's way to carry the bearer token: the login link and its cookie.
//
// A browser sends no Authorization header for a page it opens, so whoever
// runs the service opens the link /?token=TOKEN once; its answer sets a
// cookie and sends the browser on to "/", so the token leaves the address
// bar. The cookie holds an HMAC of the token under a key drawn at each
// start: it never holds the token, and it dies with the service. Browsers
// send a host's cookies to every port of it, so the cookie is named with the
// service's port, and two services on one machine keep theirs apart.
//
// The cookie only reads: it counts for GET and HEAD of the paths a browser
// shows ("/", "/index.html", "/preview", "/api/files", "/mcp", and
// "/favicon.ico", which it asks for by itself), so no page can make the
// browser change anything through it. Since cookies do not
// tell ports apart either, pages of other services on the same host are
// kept off by the origin and host checks in front of this one, and by the
// cookie counting only for what the browser marks as the user's own doing
// or the service's own page (Sec-Fetch-Site "none" or "same-origin"; a
// browser that sends no Sec-Fetch-Site cannot be told apart).
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace nv {

// The query key of the login link: /?token=TOKEN.
inline constexpr std::string_view kLoginTokenKey = "token";

class LoginCookie {
 public:
  // The cookie of a service that listens on `port` and asks for `token`,
  // under a fresh random key. Keeps neither the token nor the key.
  LoginCookie(std::string_view token, std::string_view port);

  // The Set-Cookie value that hands the cookie to the browser of `request`:
  // "NAME=VALUE; Path=/; HttpOnly; SameSite=Strict", and "; Secure" when a
  // proxy in front says that the request came over TLS (X-Forwarded-Proto
  // or Forwarded naming "https").
  std::string setCookieFor(const Request& request) const;

  // Whether `request` counts as carrying the token: GET or HEAD (as sent) of
  // one of the cookie's paths, marked by the browser as above, with a Cookie
  // field that holds this cookie with its value. Reads only the method, the
  // decoded path and the headers.
  bool admits(const Request& request) const;

 private:
  std::string name_;
  std::string value_;
};

}  // namespace nv
