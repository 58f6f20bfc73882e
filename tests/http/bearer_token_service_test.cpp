// The bearer token against the real binary: with VELLIX_TOKEN_FILE set,
// every request but the open ones is refused with 401 unless it carries the
// token, before its body is read and before anything starts, and the token
// shows nowhere; with the token, requests are served as without the setting.
// Start-up refuses a token file that holds no token.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/capped_log.h"
#include "runner/tool_double.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// 40 characters, every kind that a token may hold.
const std::string kToken = "nv-Test.token_0123456789~abcdef+/XYZ0a==";
constexpr const char* kListed = "http://app.example:8080";
constexpr const char* kRefusalBody = R"({"error":"missing or wrong bearer token","ok":false})";

// Appends to the headers given, so a case can combine the token with an origin, or pass another
// token to get a wrong one.
Headers withToken(Headers headers = {}, const std::string& token = kToken) {
  headers.emplace_back("Authorization", "Bearer " + token);
  return headers;
}

class BearerTokenService : public ::testing::Test {
 protected:
  void start(EnvMap extra = {}) {
    home_.write("Reports/a.docx", "<p>report</p>");
    home_.write("skill.md", "# skill\n");
    // Outside the home, which every tool may read.
    secrets_.write("token", kToken + "\n");
    // emplace leaves a key already in extra as it is, so a test can replace these defaults, as the
    // one that sets FAKE_VELLIX_ACTIONS to "env" does.
    extra.emplace("VELLIX_TOKEN_FILE", secrets_.path() + "/token");
    extra.emplace("VELLIX_NUBORA_SKILL", home_.path() + "/skill.md");
    extra.emplace("FAKE_VELLIX_MCP_CHILD", NV_FAKE_MCP_CHILD);
    extra.emplace("FAKE_VELLIX_ACTIONS", "pidfile:tool-ran");
    server_ = std::make_unique<ServerProcess>(doubleEnv(home_, std::move(extra)));
    ASSERT_TRUE(server_->waitReady()) << server_->log();
  }

  // The whole reply to `method` `target` with `headers` on a connection of
  // its own, as the client reads it (the Date value masked).
  std::string exchange(const std::string& method, const std::string& target,
                       const Headers& headers = {}, const std::string& body = "") {
    // Written out by hand so that the reply can be compared byte for byte, header order included.
    // Closing the connection marks where the reply ends.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return exchangeBytes(server_->port(), request + "Connection: close\r\n\r\n" + body);
  }

  // Every entry below the home root with its size, so that a new file shows.
  std::set<std::string> homeTree() const {
    std::set<std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      tree.insert(entry.path().string() + " " +
                  (entry.is_regular_file() ? std::to_string(entry.file_size()) : "dir"));
    }
    return tree;
  }

  // How many lines the MCP child has read, asked with one more request.
  std::int64_t mcpLinesSeen() {
    // The request that asks is itself a line the child reads, so each call raises the count by
    // one. It carries the token, as a refused request must not reach the child.
    const Response r = fetch(server_->port(), "POST", "/mcp",
                             R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", withToken());
    EXPECT_EQ(r.status, 200u) << r.body;
    return boost::json::parse(r.body).at("result").at("seen").as_int64();
  }

  TempDir home_;
  TempDir secrets_;
  // Members are destroyed in reverse order, so the server goes before the folders it works in.
  std::unique_ptr<ServerProcess> server_;
};

// The 401 as the client reads it: `cors` holds the headers of a listed
// origin, which come before the connection's own.
std::string refusalReply(const std::string& cors = "") {
  // The length 52 is that of kRefusalBody and has to change with it. As callers compare the whole
  // text, the order of the headers counts too; the star stands for the masked date.
  return "HTTP/1.1 401 Unauthorized\r\n"
         "Content-Type: application/json; charset=utf-8\r\n"
         "Content-Length: 52\r\n"
         "WWW-Authenticate: Bearer\r\n" +
         cors + "Connection: close\r\nDate: *\r\n\r\n" + kRefusalBody;
}

struct Call {
  std::string method;
  std::string target;
  std::string body;
};

TEST_F(BearerTokenService, EveryRequestButTheOpenOnesNeedsTheToken) {
  start();
  // Open calls are matched by exact text: "/health/", "/Index.html" and "get" each differ from an
  // open call in one detail and stay guarded. The two OPTIONS calls carry no origin, so they do
  // not pass as preflights.
  const Call guarded[] = {
      {"POST", "/api/cli", R"({"args":["view","out:hello"]})"},
      {"POST", "/api/mkdir", R"({"path":"made"})"},
      {"GET", "/api/files?dir=.", ""},
      {"GET", "/preview?path=Reports/a.docx", ""},
      {"POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
      {"GET", "/mcp", ""},
      {"DELETE", "/mcp", ""},
      {"GET", "/mcp/deep", ""},
      // Unrouted paths, paths the router would redirect, other methods and
      // other spellings of the open paths.
      {"GET", "/nowhere", ""},
      {"GET", "/favicon.ico", ""},
      {"GET", "//health", ""},
      {"GET", "/./skill", ""},
      {"GET", "/health/", ""},
      {"GET", "/Index.html", ""},
      {"POST", "/health", ""},
      {"POST", "/", "x"},
      {"PUT", "/skill", ""},
      {"get", "/health", ""},
      {"OPTIONS", "/health", ""},
      {"OPTIONS", "/mcp", ""},
  };
  for (const Call& call : guarded) {
    SCOPED_TRACE(call.method + " " + call.target);
    // The same call goes out twice. Without the token the reply must be the refusal to the byte,
    // whatever the path or method; with it any other status will do, since some of these paths are
    // not served at all.
    EXPECT_EQ(exchange(call.method, call.target, {}, call.body), refusalReply());
    const Response served =
        fetch(server_->port(), call.method, call.target, call.body, withToken());
    EXPECT_NE(served.status, 401u) << served.body;
    EXPECT_EQ(served.header("www-authenticate"), "");
  }

  // Open are GET and HEAD of four paths, with the query left out of the match, as
  // "/index.html?x=1" shows.
  const Call open[] = {
      {"GET", "/", ""},
      {"HEAD", "/", ""},
      {"GET", "/index.html?x=1", ""},
      {"HEAD", "/index.html", ""},
      {"GET", "/health", ""},
      {"HEAD", "/health", ""},
      {"GET", "/skill", ""},
      {"HEAD", "/skill", ""},
  };
  for (const Call& call : open) {
    SCOPED_TRACE(call.method + " " + call.target);
    const Response r = fetch(server_->port(), call.method, call.target);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_FALSE(r.has("www-authenticate"));
  }
}

TEST_F(BearerTokenService, OnlyTheBearerSchemeWithTheExactTokenPasses) {
  start();
  // The scheme passes in any letter case and with several spaces, but not with a tab. The token is
  // compared whole: one character more, 39 of the 40, a changed first character or text after it
  // all fail, and so does the right token sent in two headers.
  const std::pair<Headers, bool> cases[] = {
      {withToken(), true},
      {{{"Authorization", "bearer " + kToken}}, true},
      {{{"Authorization", "BEARER   " + kToken}}, true},
      {{}, false},
      {{{"Authorization", "Bearer"}}, false},
      {{{"Authorization", "Bearer "}}, false},
      {{{"Authorization", kToken}}, false},
      {{{"Authorization", "Basic " + kToken}}, false},
      {{{"Authorization", "Bearer\t" + kToken}}, false},
      {withToken({}, kToken + "x"), false},
      {withToken({}, kToken.substr(0, kToken.size() - 1)), false},
      {withToken({}, "X" + kToken.substr(1)), false},
      {withToken({}, kToken + ","), false},
      {withToken({}, kToken + " x"), false},
      {{{"Authorization", "Bearer " + kToken}, {"Authorization", "Bearer " + kToken}}, false},
      {{{"X-Authorization", "Bearer " + kToken}}, false},
  };
  for (const auto& [headers, passes] : cases) {
    SCOPED_TRACE(headers.empty() ? "(none)" : headers.front().second);
    const Response r = fetch(server_->port(), "GET", "/api/files?dir=.", "", headers);
    EXPECT_EQ(r.status, passes ? 200u : 401u) << r.body;
  }
  // Missing are the request without headers and the one with X-Authorization, which is not the
  // header looked at.
  EXPECT_EQ(server_->logLinesWith("bearer token: missing, answered 401").size(), 2u)
      << server_->log();
  // Of the 13 refused cases 2 count as missing, which leaves 11. An Authorization header with
  // nothing after the scheme, or with another scheme, counts as wrong and not as missing.
  EXPECT_EQ(server_->logLinesWith("bearer token: wrong, answered 401").size(), 11u)
      << server_->log();
}

TEST_F(BearerTokenService, ARefusalReadsNoBodyAndStartsNothing) {
  start();
  const std::set<std::string> before = homeTree();
  const std::int64_t seenBefore = mcpLinesSeen();
  // The notification has no id, so by the protocol the child would not answer it; the count of
  // lines is what would betray its arrival.
  const Call calls[] = {
      {"POST", "/api/cli", R"({"args":["view","out:hello"]})"},
      {"POST", "/api/mkdir", R"({"path":"made"})"},
      {"GET", "/preview?path=Reports/a.docx", ""},
      {"POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"POST", "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.method + " " + call.target);
    EXPECT_EQ(
        fetch(server_->port(), call.method, call.target, call.body, withToken({}, "x")).status,
        401u);
  }
  EXPECT_EQ(homeTree(), before) << "a refused request changed the home tree";
  // The one extra line is this very question. Had a refused message got through, the difference
  // would be 2 or more.
  EXPECT_EQ(mcpLinesSeen(), seenBefore + 1) << "a refused message reached the MCP child";

  // A client that waits for "100 Continue" before it sends its body gets the
  // refusal instead.
  HttpClient client(server_->port());
  // The header announces 17 bytes that are not sent, so a server that read the body before
  // deciding would leave readResponse waiting.
  client.sendRaw(
      "POST /api/mkdir HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: 17\r\n\r\n");
  const Response r = client.readResponse();
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, kRefusalBody);
}

TEST_F(BearerTokenService, ARefusalComesAtOnceThoughTheBodyNeverDoes) {
  start();
  const std::set<std::string> before = homeTree();
  // Sent: the header that announces a body, and none of the body. The reply
  // is the whole exchange: the server ends the connection after it.
  EXPECT_EQ(exchangeBytes(server_->port(),
                          "POST /api/mkdir HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/json\r\nContent-Length: 17\r\n\r\n"),
            refusalReply());
  EXPECT_EQ(homeTree(), before);
}

TEST_F(BearerTokenService, BrowserPagesOfListedOriginsAskFirstAndReadTheRefusal) {
  start({{"VELLIX_ALLOWED_ORIGINS", kListed}});
  // The lines stand in the order the server sends them, as refusalReply puts them into a text
  // compared whole. WWW-Authenticate is listed because a page's script can read that header across
  // origins only when it is exposed.
  const std::string cors = std::string("Access-Control-Allow-Origin: ") + kListed +
                           "\r\nVary: Origin\r\n"
                           "Access-Control-Expose-Headers: Mcp-Session-Id, Retry-After, "
                           "WWW-Authenticate\r\n";
  // The preflight carries no credentials; it is answered without the token
  // and allows Authorization.
  const std::string preflight =
      exchange("OPTIONS", "/mcp",
               {{"Origin", kListed},
                {"Access-Control-Request-Method", "POST"},
                {"Access-Control-Request-Headers", "authorization,content-type"}});
  EXPECT_EQ(preflight.substr(0, preflight.find("\r\n")), "HTTP/1.1 204 No Content");
  EXPECT_NE(preflight.find("\r\nAccess-Control-Allow-Headers: authorization, content-type\r\n"),
            std::string::npos)
      << preflight;
  // With no Access-Control-Request-Headers to answer, the fixed list is sent, and it must name
  // Authorization too.
  const std::string fixedList = exchange(
      "OPTIONS", "/api/cli", {{"Origin", kListed}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_NE(fixedList.find("Access-Control-Allow-Headers: Content-Type, Accept, Authorization, "),
            std::string::npos)
      << fixedList;

  EXPECT_EQ(exchange("POST", "/mcp", {{"Origin", kListed}, {"Content-Type", "application/json"}},
                     R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
            refusalReply(cors));
  const Response served =
      fetch(server_->port(), "GET", "/api/files?dir=.", "", withToken({{"Origin", kListed}}));
  EXPECT_EQ(served.status, 200u) << served.body;
  // A reply that is not a refusal has no WWW-Authenticate header, so the list is shorter than in
  // the 401.
  EXPECT_EQ(served.header("access-control-expose-headers"), "Mcp-Session-Id, Retry-After");
  // The origin check comes first: another origin learns nothing of the token.
  const Response foreign =
      fetch(server_->port(), "POST", "/mcp", "{}", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403u) << foreign.body;
}

TEST_F(BearerTokenService, RefusalsAreLoggedInShortAndCappedAndTheTokenShowsNowhere) {
  start({{"FAKE_VELLIX_ACTIONS", "env"}});
  // Five more than the cap, so that lines beyond it have to be left out.
  const int refusals = CappedLog::kLinesPerWindow + 5;
  for (int i = 0; i < refusals; ++i) {
    // The wrong token holds the right one in front of an added 0. Should the log quote what was
    // sent, the search for kToken at the end would find it.
    EXPECT_EQ(fetch(server_->port(), "POST", "/api/cli", "", withToken({}, kToken + "0")).status,
              401u);
  }
  // The request lines are not capped. Waiting until all of them have appeared keeps the count
  // below from being taken too early.
  ASSERT_TRUE(server_->waitForLogLines("POST /api/cli ", static_cast<std::size_t>(refusals)));
  EXPECT_EQ(server_->logLinesWith("bearer token: ").size(),
            static_cast<std::size_t>(CappedLog::kLinesPerWindow))
      << server_->log();

  // The tool inherits the service's environment, which names only the file.
  const Response run = fetch(server_->port(), "POST", "/api/cli",
                             R"({"args":["view","Reports/a.docx"]})", withToken());
  ASSERT_EQ(run.status, 200u) << run.body;
  const ParsedResult result = parseResult(run);
  EXPECT_NE(result.stdoutText.find("env:VELLIX_TOKEN_FILE=" + secrets_.path() + "/token"),
            std::string::npos)
      << result.stdoutText;
  EXPECT_EQ(result.stdoutText.find(kToken), std::string::npos);
  EXPECT_EQ(fetch(server_->port(), "GET", "/health").body.find(kToken), std::string::npos);
  EXPECT_EQ(server_->log().find(kToken), std::string::npos) << server_->log();
}

// The login link for `token`: "+" would read as a blank in a query.
std::string loginLink(const std::string& token = kToken) {
  std::string link = "/?token=";
  for (char c : token) link += c == '+' ? std::string("%2B") : std::string(1, c);
  return link;
}

// The login link: GET /?token=TOKEN sets a cookie named with the port,
// holding neither the token nor anything that outlives the service, and
// sends the browser on to "/".
TEST_F(BearerTokenService, TheLoginLinkSetsACookieAndRedirectsToThePage) {
  start();
  const std::string port = std::to_string(server_->port());
  const std::regex exact(
      "HTTP/1\\.1 302 Found\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Length: 23\r\n"
      "Location: /\r\n"
      "Set-Cookie: nubora-vellix-" + port + "=([A-Za-z0-9_-]{43}); Path=/; HttpOnly; "
      "SameSite=Strict(; Secure)?\r\n"
      "Connection: close\r\nDate: \\*\r\n\r\n"
      "<a href=\"/\">Found</a>\\.\n");
  std::smatch reply;
  const std::string plain = exchange("GET", loginLink());
  ASSERT_TRUE(std::regex_match(plain, reply, exact)) << plain;
  EXPECT_FALSE(reply[2].matched) << "Secure without TLS in front";
  const std::string cookie = reply[1];
  EXPECT_EQ(cookie.find(kToken.substr(0, 8)), std::string::npos);
  // The same cookie each time, with Secure only where a proxy says TLS.
  const std::pair<Headers, bool> proxies[] = {
      {{{"X-Forwarded-Proto", "https"}}, true},
      {{{"X-Forwarded-Proto", "HTTPS, http"}}, true},
      {{{"Forwarded", "for=192.0.2.1;proto=https;by=x"}}, true},
      {{{"Forwarded", "proto=\"https\""}}, true},
      {{{"X-Forwarded-Proto", "http"}}, false},
      {{{"Forwarded", "for=192.0.2.1, proto=https"}}, false},
  };
  for (const auto& [headers, secure] : proxies) {
    SCOPED_TRACE(headers.front().first + ": " + headers.front().second);
    const std::string proxied = exchange("GET", loginLink(), headers);
    ASSERT_TRUE(std::regex_match(proxied, reply, exact)) << proxied;
    EXPECT_EQ(reply[1], cookie);
    EXPECT_EQ(reply[2].matched, secure);
  }
  // The page it leads to is the landing page, and the address bar loses
  // the token: the log shows it masked.
  EXPECT_EQ(fetch(server_->port(), "GET", "/").status, 200u);
  EXPECT_TRUE(server_->waitForLog("GET /?token=\u2026 "));
  EXPECT_EQ(server_->log().find(loginLink().substr(8, 12)), std::string::npos) << server_->log();

  // Another start of the same service, with the same token, has another key.
  ServerProcess again(doubleEnv(home_, {{"VELLIX_TOKEN_FILE", secrets_.path() + "/token"}}));
  ASSERT_TRUE(again.waitReady()) << again.log();
  const std::string other = exchangeBytes(
      again.port(), "GET " + loginLink() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::regex anyCookie("Set-Cookie: nubora-vellix-" + std::to_string(again.port()) +
                             "=([A-Za-z0-9_-]{43});");
  ASSERT_TRUE(std::regex_search(other, reply, anyCookie)) << other;
  EXPECT_NE(reply[1], cookie);
  EXPECT_EQ(fetch(again.port(), "GET", "/api/files?dir=.", "",
                  {{"Cookie", "nubora-vellix-" + std::to_string(again.port()) + "=" + cookie}})
                .status,
            401u)
      << "a cookie of another start passed";
}

TEST_F(BearerTokenService, OnlyTheLoginLinkWithTheTokenSetsTheCookie) {
  start();
  EXPECT_EQ(exchange("GET", loginLink(kToken + "x")), refusalReply());
  EXPECT_EQ(exchange("GET", loginLink(kToken.substr(1))), refusalReply());
  EXPECT_EQ(exchange("GET", "/?x=1&token=wrong"), refusalReply());
  EXPECT_EQ(server_->logLinesWith("bearer token: wrong in the login link, answered 401").size(),
            3u)
      << server_->log();
  // Other paths, methods and forms of the query are what they were.
  const Call notLinks[] = {
      {"GET", "/index.html" + loginLink().substr(1), ""},
      {"HEAD", loginLink(), ""},
      {"GET", "/?token=", ""},
      {"GET", "/health" + loginLink().substr(1), ""},
  };
  for (const Call& call : notLinks) {
    SCOPED_TRACE(call.method + " " + call.target);
    const Response r = fetch(server_->port(), call.method, call.target);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_FALSE(r.has("set-cookie"));
  }
  for (const std::string& target : {"/api/files" + loginLink().substr(1), "/" + loginLink()}) {
    SCOPED_TRACE(target);
    const Response r = fetch(server_->port(), "GET", target);
    EXPECT_EQ(r.status, 401u) << r.body;
    EXPECT_FALSE(r.has("set-cookie"));
  }
  const Response posted = fetch(server_->port(), "POST", loginLink(), "x");
  EXPECT_EQ(posted.status, 401u);
  EXPECT_FALSE(posted.has("set-cookie"));
  EXPECT_EQ(server_->log().find(loginLink().substr(8, 12)), std::string::npos) << server_->log();
}

// What the cookie opens: reading the pages a browser shows, asked by the
// user or by the service's own page, and nothing else.
TEST_F(BearerTokenService, TheCookieCountsForReadingThePagesABrowserShowsOnly) {
  start({{"VELLIX_ALLOWED_ORIGINS", kListed}});
  const std::string set = exchange("GET", loginLink());
  std::smatch found;
  ASSERT_TRUE(std::regex_search(set, found, std::regex("Set-Cookie: ([^;]+);"))) << set;
  const std::string cookie = found[1];
  const std::string name = cookie.substr(0, cookie.find('='));
  auto withCookie = [&cookie](Headers headers = {}) {
    headers.emplace_back("Cookie", "theme=dark; " + cookie + "; other=1");
    return headers;
  };

  const Call admitted[] = {
      {"GET", "/api/files?dir=.", ""},
      {"HEAD", "/api/files", ""},
      {"GET", "/preview?path=Reports/a.docx", ""},
      {"HEAD", "/preview?path=Reports/a.docx", ""},
      {"GET", "/mcp", ""},
      {"HEAD", "/mcp", ""},
      {"GET", "/favicon.ico", ""},
  };
  const std::string sites[] = {"", "none", "same-origin"};
  for (const Call& call : admitted) {
    for (const std::string& site : sites) {
      SCOPED_TRACE(call.method + " " + call.target + " Sec-Fetch-Site: " + site);
      Headers headers;
      if (!site.empty()) headers.emplace_back("Sec-Fetch-Site", site);
      const Response r = fetch(server_->port(), call.method, call.target, "", withCookie(headers));
      EXPECT_NE(r.status, 401u) << r.body;
      EXPECT_EQ(fetch(server_->port(), call.method, call.target, "", headers).status, 401u);
    }
  }

  const std::set<std::string> before = homeTree();
  const Call refused[] = {
      {"POST", "/api/mkdir", R"({"path":"made"})"},
      {"POST", "/api/cli", R"({"args":["create","made.docx"]})"},
      {"GET", "/api/cli", ""},
      {"GET", "/api/mkdir?path=made", ""},
      {"POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
      {"POST", "/preview?path=Reports/a.docx", ""},
      {"DELETE", "/mcp", ""},
      {"GET", "/mcp/", ""},
      {"GET", "/api/files/", ""},
      {"GET", "/nowhere", ""},
      {"get", "/api/files", ""},
      {"OPTIONS", "/api/files", ""},
  };
  for (const Call& call : refused) {
    SCOPED_TRACE(call.method + " " + call.target);
    EXPECT_EQ(fetch(server_->port(), call.method, call.target, call.body, withCookie()).status,
              401u);
  }
  // A request that a page of another site (another port of this host is the
  // same site) made the browser send does not count, nor a wrong value.
  const Headers notCounted[] = {
      withCookie({{"Sec-Fetch-Site", "same-site"}}),
      withCookie({{"Sec-Fetch-Site", "cross-site"}}),
      {{"Cookie", name + "=" + std::string(43, 'A')}},
      {{"Cookie", name + "="}},
      {{"Cookie", "x" + cookie}},
      {{"Cookie", name + "=" + kToken}},
  };
  for (const Headers& headers : notCounted) {
    SCOPED_TRACE(headers.front().second + (headers.size() > 1 ? " " + headers[1].second : ""));
    EXPECT_EQ(fetch(server_->port(), "GET", "/api/files?dir=.", "", headers).status, 401u);
  }
  EXPECT_EQ(homeTree(), before) << "a request with only the cookie changed the home";
  // The origin check stays in front: another origin gets 403 whatever it carries.
  const Response foreign = fetch(server_->port(), "GET", "/api/files?dir=.", "",
                                 withCookie({{"Origin", "http://127.0.0.1:1"},
                                             {"Sec-Fetch-Site", "same-site"}}));
  EXPECT_EQ(foreign.status, 403u) << foreign.body;
}

// The preview, which a browser now reaches with the cookie, is the
// document's HTML: it is shown sandboxed and never sniffed.
TEST_F(BearerTokenService, PreviewRepliesAreSandboxed) {
  start();
  for (const char* target : {"/preview?path=Reports/a.docx", "/preview?path=missing.docx",
                                   "/preview?path=../x"}) {
    SCOPED_TRACE(target);
    const Response r = fetch(server_->port(), "GET", target, "", withToken());
    EXPECT_NE(r.status, 401u);
    EXPECT_EQ(r.header("content-security-policy"), "sandbox");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
}

// Start-up against token files: the service starts only with one that holds
// a token, and says why otherwise without showing what the file holds.
TEST(BearerTokenStartUp, AFileWithoutATokenStopsTheService) {
  TempDir dir;
  const std::string rule =
      " holds no bearer token: it must hold one line of 32 or more letters, digits and -._~+/ "
      "characters, then optional = padding";
  const std::string thirtyTwo(32, 'a');
  // Most rows spoil 32 good letters, which are just enough, with one flaw, so that length is not
  // what refuses them. One line break at the end is dropped, and "two-breaks" still has another.
  // The 40 equals signs are long enough but have no character before the padding.
  const std::pair<std::string, std::string> bad[] = {
      {"short", std::string(31, 'a')},
      {"empty", ""},
      {"blank", thirtyTwo + " "},
      {"colon", "a:" + thirtyTwo},
      {"inner-padding", "a=" + thirtyTwo},
      {"padding-only", std::string(40, '=')},
      {"two-lines", thirtyTwo + "\n" + thirtyTwo},
      {"two-breaks", thirtyTwo + "\n\n"},
      {"non-ascii", thirtyTwo + "\xC3\xA9"},
  };
  for (const auto& [name, content] : bad) {
    SCOPED_TRACE(name);
    dir.write(name, content);
    const std::string path = dir.path() + "/" + name;
    ServerProcess server({{"VELLIX_HOME_ROOT", dir.path()}, {"VELLIX_TOKEN_FILE", path}});
    // The service must end by itself, with status 1, rather than run without a token.
    EXPECT_EQ(server.waitExit(), 1);
    EXPECT_EQ(server.logLinesWith("VELLIX_TOKEN_FILE: " + path + rule).size(), 1u) << server.log();
    // An empty text is found at position 0 of any log, so the empty file is left out of this
    // check.
    if (!content.empty()) {
      EXPECT_EQ(server.log().find(content), std::string::npos);
    }
  }
  dir.mkdirs("folder");
  // Opening a folder for reading succeeds and the first read fails, hence "read" in one reason and
  // "open" in the other.
  const std::pair<std::string, std::string> unreadable[] = {
      {dir.path() + "/missing", "open " + dir.path() + "/missing: no such file or directory"},
      {dir.path() + "/folder", "read " + dir.path() + "/folder: is a directory"},
  };
  for (const auto& [path, reason] : unreadable) {
    SCOPED_TRACE(path);
    ServerProcess server({{"VELLIX_HOME_ROOT", dir.path()}, {"VELLIX_TOKEN_FILE", path}});
    EXPECT_EQ(server.waitExit(), 1);
    EXPECT_EQ(server.logLinesWith("VELLIX_TOKEN_FILE: " + reason).size(), 1u) << server.log();
  }
}

TEST(BearerTokenStartUp, OneTrailingLineBreakIsDroppedAndPaddingKept) {
  TempDir dir;
  // Thirty letters and two padding signs make 32, so the padding counts towards the least length.
  const std::string token = std::string(30, 'b') + "==";
  const std::pair<std::string, std::string> good[] = {
      {"bare", token},
      {"line", token + "\n"},
      {"crlf", token + "\r\n"},
  };
  for (const auto& [name, content] : good) {
    SCOPED_TRACE(name);
    dir.write(name, content);
    ServerProcess server(
        {{"VELLIX_HOME_ROOT", dir.path()}, {"VELLIX_TOKEN_FILE", dir.path() + "/" + name}});
    ASSERT_TRUE(server.waitReady()) << server.log();
    // Sending the token with its padding shows that the service kept both signs: had it dropped
    // them, the texts would differ.
    EXPECT_EQ(fetch(server.port(), "GET", "/api/files", "", withToken({}, token)).status, 200u);
  }
}

}  // namespace
}  // namespace nv::test
