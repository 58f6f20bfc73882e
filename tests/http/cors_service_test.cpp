// Pages of listed origins against the real binary: preflights are answered
// in front of the routes, and every reply to a request whose Origin passes
// names that origin, byte for byte what a request without Origin gets plus
// the three headers that let the page read it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runner/tool_double.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kListed = "http://app.example:8080";
constexpr const char* kDateMask = "Date: *\r\n";

// The headers that let a page of `origin` read a reply, as they close its
// header block (before the Date the server adds).
std::string allowed(const std::string& origin) {
  return "Access-Control-Allow-Origin: " + origin +
         "\r\nVary: Origin\r\n"
         "Access-Control-Expose-Headers: Mcp-Session-Id, Retry-After\r\n";
}

class CorsService : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.write("Reports/a.docx", "<p>report</p>");
    home_.write("skill.md", "# skill\n");
    server_ = std::make_unique<ServerProcess>(
        doubleEnv(home_, {{"VELLIX_ALLOWED_ORIGINS", std::string(kListed) + ",null"},
                          {"VELLIX_NUBORA_SKILL", home_.path() + "/skill.md"},
                          {"FAKE_VELLIX_MCP_CHILD", NV_FAKE_MCP_CHILD},
                          {"FAKE_VELLIX_ACTIONS", "pidfile:tool-ran"}}));
    ASSERT_TRUE(server_->waitReady()) << server_->log();
    ownHost_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  // The whole reply to one request on a connection of its own, as the client
  // reads it, with the Date value masked. `headers` go after Host (ownHost_
  // unless they name one) and before Content-Length.
  std::string exchange(const std::string& method, const std::string& target,
                       const Headers& headers, const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    bool namesHost = false;
    for (const auto& [name, value] : headers) namesHost = namesHost || name == "Host";
    if (!namesHost) request += "Host: " + ownHost_ + "\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n" + body;
    return exchangeBytes(server_->port(), request);
  }

  TempDir home_;
  std::unique_ptr<ServerProcess> server_;
  std::string ownHost_;
};

// A 204 preflight reply: `allowHeaders`, the private-network grant when
// asked, then the origin's headers.
std::string preflightReply(const std::string& origin, const std::string& allowHeaders,
                           bool privateNetwork = false) {
  return "HTTP/1.1 204 No Content\r\n"
         "Access-Control-Allow-Methods: GET, POST, DELETE\r\n"
         "Access-Control-Allow-Headers: " +
         allowHeaders +
         "\r\n"
         "Access-Control-Max-Age: 600\r\n" +
         (privateNetwork ? "Access-Control-Allow-Private-Network: true\r\n" : "") +
         allowed(origin) + "Connection: close\r\n" + kDateMask + "\r\n";
}

std::string jsonReply(const std::string& status, const std::string& body,
                      const std::string& fields = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json; charset=utf-8\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + fields +
         "Connection: close\r\n" + kDateMask + "\r\n" + body;
}

constexpr const char* kKnownHeaders =
    "Content-Type, Accept, Authorization, MCP-Protocol-Version, Mcp-Session-Id, Last-Event-ID";

TEST_F(CorsService, PreflightsAreAnsweredInFrontOfTheRoutes) {
  const std::string own = "http://" + ownHost_;
  const std::string notAllowed = R"({"error":"method not allowed","ok":false})";
  const std::string mcp405Fields = "Allow: GET, POST, DELETE\r\n";
  struct Case {
    std::string method;
    std::string target;
    Headers headers;
    std::string reply;
  };
  const Headers listed = {{"Origin", kListed}, {"Access-Control-Request-Method", "POST"}};
  auto with = [](Headers headers, Headers more) {
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
  };
  const Case cases[] = {
      // What the MCP SDK's transport asks before its first and later posts.
      {"OPTIONS", "/mcp", with(listed, {{"Access-Control-Request-Headers", "content-type"}}),
       preflightReply(kListed, "content-type")},
      {"OPTIONS", "/mcp",
       with(listed, {{"Access-Control-Request-Headers", "content-type,mcp-protocol-version"}}),
       preflightReply(kListed, "content-type, mcp-protocol-version")},
      // Every route, and paths no route serves or the router would redirect.
      {"OPTIONS", "/api/cli", listed, preflightReply(kListed, kKnownHeaders)},
      {"OPTIONS", "/api/mkdir?x=1", listed, preflightReply(kListed, kKnownHeaders)},
      {"OPTIONS", "/mcp/deep", listed, preflightReply(kListed, kKnownHeaders)},
      {"OPTIONS", "/nowhere", listed, preflightReply(kListed, kKnownHeaders)},
      {"OPTIONS", "//api//files", listed, preflightReply(kListed, kKnownHeaders)},
      {"OPTIONS", "/health",
       {{"Origin", "null"}, {"Access-Control-Request-Method", "GET"}},
       preflightReply("null", kKnownHeaders)},
      // Unusual but valid names are echoed; one name that is not a header
      // name (a blank inside, an empty item, a separator, a non-ASCII
      // letter) gives the fixed list.
      {"OPTIONS", "/mcp",
       with(listed, {{"Access-Control-Request-Headers", " X-a!#$%&'*+.^_`|~9 ,\tx-b "}}),
       preflightReply(kListed, "X-a!#$%&'*+.^_`|~9, x-b")},
      {"OPTIONS", "/mcp",
       with(listed, {{"Access-Control-Request-Headers", "a"},
                     {"Access-Control-Request-Headers", "b, c"}}),
       preflightReply(kListed, "a, b, c")},
      {"OPTIONS", "/mcp", with(listed, {{"Access-Control-Request-Headers", "content-type, x y"}}),
       preflightReply(kListed, kKnownHeaders)},
      {"OPTIONS", "/mcp", with(listed, {{"Access-Control-Request-Headers", "accept,,x"}}),
       preflightReply(kListed, kKnownHeaders)},
      {"OPTIONS", "/mcp", with(listed, {{"Access-Control-Request-Headers", "x-a(b)"}}),
       preflightReply(kListed, kKnownHeaders)},
      {"OPTIONS", "/mcp", with(listed, {{"Access-Control-Request-Headers", "x-\xC3\xA9"}}),
       preflightReply(kListed, kKnownHeaders)},
      {"OPTIONS", "/mcp", with(listed, {{"Access-Control-Request-Headers", ""}}),
       preflightReply(kListed, kKnownHeaders)},
      // A page on a public origin asking for a service on a private address.
      {"OPTIONS", "/mcp", with(listed, {{"Access-Control-Request-Private-Network", "true"}}),
       preflightReply(kListed, kKnownHeaders, true)},
      // The service's own pages pass as they always have.
      {"OPTIONS", "/api/cli", {{"Origin", own}, {"Access-Control-Request-Method", "POST"}},
       preflightReply(own, kKnownHeaders)},
      // An unlisted origin is refused as any request of it, and its reply
      // names no origin; a listed one under a foreign name fails the Host
      // rule, and is told so.
      {"OPTIONS", "/mcp",
       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}},
       jsonReply("403 Forbidden", R"({"error":"origin not allowed: http://evil.example","ok":false})")},
      {"OPTIONS", "/mcp",
       with(listed, {{"Origin", "http://evil.example"}}),
       jsonReply("403 Forbidden", R"({"error":"origin not allowed: http://evil.example","ok":false})")},
      {"OPTIONS", "/mcp", with({{"Host", "rebind.example"}}, listed),
       jsonReply("403 Forbidden", R"({"error":"host not allowed: rebind.example","ok":false})",
                 allowed(kListed))},
      // Without Origin or Access-Control-Request-Method, or as another
      // method, it is no preflight: the route answers, and a passing origin
      // is named.
      {"OPTIONS", "/mcp", {{"Access-Control-Request-Method", "POST"}},
       jsonReply("405 Method Not Allowed", notAllowed, mcp405Fields)},
      {"OPTIONS", "/mcp", {{"Origin", kListed}},
       jsonReply("405 Method Not Allowed", notAllowed, mcp405Fields + allowed(kListed))},
      {"options", "/mcp", listed,
       jsonReply("405 Method Not Allowed", notAllowed, mcp405Fields + allowed(kListed))},
      {"OPTIONS", "/api/mkdir", {{"Access-Control-Request-Method", "POST"}},
       jsonReply("400 Bad Request", R"({"error":"empty path","ok":false})")},
  };
  for (const Case& c : cases) {
    std::string shown = c.method + " " + c.target;
    for (const auto& [name, value] : c.headers) shown += " | " + name + ": " + value;
    EXPECT_EQ(exchange(c.method, c.target, c.headers), c.reply) << shown;
  }
}

TEST_F(CorsService, APreflightReadsStartsAndChangesNothing) {
  // A preflight carrying what would be a request body: it stays unread, and
  // the connection serves its next request.
  const Headers preflight = {{"Origin", kListed}, {"Access-Control-Request-Method", "POST"}};
  HttpClient client(server_->port());
  const std::pair<std::string, std::string> posts[] = {
      {"/api/mkdir", R"({"path":"made"})"},
      {"/api/cli", R"({"args":["view","out:hello"]})"},
      {"/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
  };
  for (const auto& [target, body] : posts) {
    const Response r = client.request("OPTIONS", target, body, preflight);
    EXPECT_EQ(r.status, 204u) << target;
    EXPECT_EQ(r.body, "") << target;
  }
  // The first line the MCP child reads after the gateway's initialize, its
  // notification and its log level is this one.
  const Response listed =
      client.request("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_NE(listed.body.find(R"("seen":4})"), std::string::npos) << listed.body;
  EXPECT_FALSE(fs::exists(home_.path() + "/made"));
  EXPECT_FALSE(fs::exists(home_.path() + "/tool-ran")) << "a preflight ran the tool";
  EXPECT_TRUE(server_->waitForLogLines("OPTIONS /api/mkdir ", 1)) << "a preflight is logged";
}

TEST_F(CorsService, EveryRouteNamesAPassingOriginAndOnlyThen) {
  struct Route {
    std::string method;
    std::string target;
    std::string body;
  };
  const Route routes[] = {
      {"GET", "/", ""},
      {"GET", "/index.html", ""},
      {"GET", "/nowhere", ""},
      {"GET", "//health", ""},
      {"GET", "/health", ""},
      {"HEAD", "/health", ""},
      {"GET", "/skill", ""},
      {"GET", "/api/files?path=Reports", ""},
      {"POST", "/api/mkdir", R"({"path":"Reports"})"},
      {"POST", "/api/mkdir", R"({"path":"../out"})"},
      {"POST", "/api/cli", R"({"args":["view","out:hello"]})"},
      {"POST", "/api/cli", R"({"args":["install"]})"},
      {"GET", "/preview?path=Reports/a.docx", ""},
      {"GET", "/mcp", ""},
      {"GET", "/mcp/x", ""},
      {"DELETE", "/mcp", ""},
      {"POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"POST", "/mcp",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"vellix","arguments":{"command":"mcp"}}})"},
  };
  const std::string own = "http://" + ownHost_;
  for (const Route& route : routes) {
    const std::string shown = route.method + " " + route.target + " " + route.body;
    const std::string plain = exchange(route.method, route.target, {}, route.body);
    const std::size_t date = plain.find(kDateMask);
    ASSERT_NE(date, std::string::npos) << plain;
    for (const std::string& origin : {std::string(kListed), own}) {
      std::string expected = plain;
      expected.insert(date - std::string("Connection: close\r\n").size(), allowed(origin));
      EXPECT_EQ(exchange(route.method, route.target, {{"Origin", origin}}, route.body), expected)
          << shown;
    }
    // Sec-Fetch- headers alone, or two Origin fields even when both pass,
    // name no origin.
    EXPECT_EQ(exchange(route.method, route.target, {{"Sec-Fetch-Site", "cross-site"}}, route.body),
              plain)
        << shown;
    EXPECT_EQ(exchange(route.method, route.target, {{"Origin", kListed}, {"Origin", kListed}},
                       route.body),
              plain)
        << shown;
  }
}

}  // namespace
}  // namespace nv::test
