// What lets a page of another origin use the service from a browser.
//
// A browser hands a page the reply to a request sent to another origin only
// when the reply names the page's origin in Access-Control-Allow-Origin. A
// request that a plain form could not send (a JSON body, a header of its own)
// it sends only after asking with a preflight: OPTIONS with Origin and
// Access-Control-Request-Method, which must get a 2xx reply that allows the
// method and the headers. Which origins pass is the origin check's to decide
// (http/origin_check.h); this module only words the answers.
#pragma once

#include <string_view>

#include "http/request.h"

namespace nv {

// Whether `request` is a preflight: the method OPTIONS (letter case as
// sent), with an Origin and an Access-Control-Request-Method field.
bool isPreflight(const Request& request);

// The answer to a preflight whose origin passed the check: 204 without a
// body or Content-Length, allowing the methods "GET, POST, DELETE" and,
// when every name listed in the Access-Control-Request-Headers fields is a
// valid header name, exactly those (joined by ", "), otherwise a fixed list
// of what MCP clients send, Authorization among them; cached for 600
// seconds; with "Access-Control-Allow-Private-Network: true" when the
// preflight asks for it. allowOrigin adds the origin afterwards. Reads only the headers.
Reply answerPreflight(const Request& request);

// Lets pages of `origin` read `reply`: adds Access-Control-Allow-Origin
// `origin`, "Vary: Origin" and Access-Control-Expose-Headers naming the
// headers clients read ("Mcp-Session-Id, Retry-After", and ", WWW-Authenticate"
// when the reply carries that header). `origin` must be one that passed the
// check; it is copied.
void allowOrigin(std::string_view origin, Reply& reply);

}  // namespace nv
