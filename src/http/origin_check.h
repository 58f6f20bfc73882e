// Refusing what a web page makes a browser send.
//
// A page on another site can make the user's browser post to the service
// (a "simple" request needs no preflight), and a page under a hostile name
// that resolves to the service (DNS rebinding) can also read the replies.
// Browsers mark their requests: every write carries Origin, and requests to
// secure or local origins carry the Sec-Fetch- family, Sec-Fetch-Site always
// among them. Agents, SDKs and proxies send no Origin and no Sec-Fetch-Site,
// so they pass untouched unless allowedHosts is set.
//
// The rules, in order:
//  1. Origin: absent, or "http://" followed by the request's Host value (the
//     host compared without letter case, ":80" the same as no port), or one
//     of allowedOrigins exactly. "null" is refused unless listed.
//  2. Host, for requests that carry Origin or Sec-Fetch-Site, and for every
//     request once allowedHosts is not empty; a request without Host passes.
//     The host part of the Host value (port dropped, IPv6 brackets removed)
//     must be an IP address literal, "localhost" or a name ending in
//     ".localhost", a name without a dot, a name ending in ".local", ".lan",
//     ".home.arpa" or ".internal", or one of allowedHosts, compared without
//     letter case ("*" allows every host).
#pragma once

#include <optional>
#include <string_view>

#include "http/request.h"
#include "settings/settings.h"

namespace nv {

// Nothing when `request` may go on to the router; otherwise the refusal to
// send instead, status 403 with {"error":"origin not allowed: ORIGIN",...}
// or {"error":"host not allowed: HOST",...} (the origin as sent; the host
// part as sent). Reads only the request's headers.
std::optional<Reply> refuseForeignRequest(const Request& request, const Settings& settings);

// The request's Origin value when it is the request's only Origin field and
// passes rule 1 (the Host rule is refuseForeignRequest's alone): the origin
// whose pages may read the reply. Nothing without an Origin, with several, or
// with one that fails. The view points into `request.headers` and lives as
// long as that field does.
std::optional<std::string_view> passedOrigin(const Request& request, const Settings& settings);

}  // namespace nv
