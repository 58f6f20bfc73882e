// Browser requests from other origins and under foreign host names, against
// the real binary: refused before any handler runs, while every request
// without browser headers is answered as before.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "runner/tool_double.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One request per route, each of which leaves a trace when its handler runs:
// every tool run writes "tool-ran" (FAKE_VELLIX_ACTIONS), mkdir makes a
// directory, and every message the MCP child reads counts in its "seen".
struct Route {
  std::string method;
  std::string target;
  std::string body;
};
const Route kRoutes[] = {
    {"POST", "/api/cli", R"({"args":["view","out:hello"]})"},
    {"POST", "/api/mkdir", R"({"path":"made"})"},
    {"POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
    {"GET", "/api/files", ""},
    {"GET", "/preview?path=Reports/a.docx", ""},
};

std::string refusal(const std::string& what, const std::string& value) {
  return R"({"error":")" + what + " not allowed: " + value + R"(","ok":false})";
}

class OriginCheckService : public ::testing::Test {
 protected:
  void start(EnvMap extra = {}) {
    home_.write("Reports/a.docx", "<p>report</p>");
    extra.emplace("FAKE_VELLIX_MCP_CHILD", NV_FAKE_MCP_CHILD);
    extra.emplace("FAKE_VELLIX_ACTIONS", "pidfile:tool-ran");
    server_ = std::make_unique<ServerProcess>(doubleEnv(home_, std::move(extra)));
    ASSERT_TRUE(server_->waitReady()) << server_->log();
  }

  Response send(const Route& route, const Headers& headers) {
    return fetch(server_->port(), route.method, route.target, route.body, headers);
  }

  // Every entry below the home root with its size and modification time, so
  // that a new or rewritten file shows.
  std::set<std::string> homeTree() const {
    std::set<std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      tree.insert(entry.path().string() + " " +
                  (entry.is_regular_file() ? std::to_string(entry.file_size()) : "dir") + " " +
                  std::to_string(entry.last_write_time().time_since_epoch().count()));
    }
    return tree;
  }

  // How many lines the MCP child has read, asked with one more request.
  std::int64_t mcpLinesSeen() {
    const Response r =
        fetch(server_->port(), "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    EXPECT_EQ(r.status, 200u) << r.body;
    const boost::json::value reply = boost::json::parse(r.body);
    return reply.at("result").at("seen").as_int64();
  }

  // Each refused request carries a query of its own ("refused=N"), which the
  // origin check never reads, so that its log line is told from every other:
  // a request's line is written just after its reply, and may come after the
  // next request has begun.
  void expectRefused(const Headers& headers, const std::string& body) {
    const std::set<std::string> before = homeTree();
    const std::int64_t seenBefore = mcpLinesSeen();
    for (const Route& route : kRoutes) {
      SCOPED_TRACE(route.method + " " + route.target);
      const std::string tag = "refused=" + std::to_string(++refusals_);
      Route tagged = route;
      tagged.target += (route.target.find('?') == std::string::npos ? "?" : "&") + tag;
      const std::string logLine = tagged.method + " " + tagged.target + " ";
      const Response r = send(tagged, headers);
      EXPECT_EQ(r.status, 403u);
      EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
      EXPECT_EQ(r.header("content-length"), std::to_string(body.size()));
      EXPECT_EQ(r.body, body);
      EXPECT_TRUE(server_->waitForLog(logLine)) << "a refusal is logged";
      EXPECT_EQ(server_->logLinesWith(logLine).size(), 1u);
    }
    EXPECT_EQ(homeTree(), before) << "a refused request changed the home tree";
    // The probe itself is the only line the child read since the last one.
    EXPECT_EQ(mcpLinesSeen(), seenBefore + 1) << "a refused message reached the MCP child";
  }

  // Each route answers `headers` exactly as it answers a request that names
  // no Host, Origin or Sec-Fetch- header.
  void expectServedAsBefore(const Headers& headers) {
    for (const Route& route : kRoutes) {
      SCOPED_TRACE(route.method + " " + route.target);
      const Response plain = send(route, {});
      const Response browser = send(route, headers);
      EXPECT_LT(plain.status, 300u) << plain.body;
      EXPECT_EQ(browser.status, plain.status);
      EXPECT_EQ(browser.header("content-type"), plain.header("content-type"));
      EXPECT_EQ(browser.header("content-length"), plain.header("content-length"));
      EXPECT_EQ(browser.body, plain.body);
    }
  }

  TempDir home_;
  std::unique_ptr<ServerProcess> server_;
  int refusals_ = 0;
};

TEST_F(OriginCheckService, ForeignOriginsAndHostsOfBrowsersAreRefusedBeforeAnyHandler) {
  start();
  const std::string port = std::to_string(server_->port());
  const std::string own = "127.0.0.1:" + port;
  struct Case {
    Headers headers;
    std::string body;
  };
  const Case cases[] = {
      // A page on another site posting a "simple" request.
      {{{"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}},
       refusal("origin", "https://evil.example")},
      // A page on another loopback port is another origin.
      {{{"Host", own}, {"Origin", "http://127.0.0.1:1"}, {"Sec-Fetch-Site", "same-site"}},
       refusal("origin", "http://127.0.0.1:1")},
      {{{"Host", own}, {"Origin", "http://localhost:" + port}},
       refusal("origin", "http://localhost:" + port)},
      // Sandboxed frames and data: pages.
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, refusal("origin", "null")},
      {{{"Origin", "http://a\"<b>&"}}, refusal("origin", R"(http://a\"\u003cb\u003e\u0026)")},
      // A rebinding page posts with its own origin: the name is what fails.
      {{{"Host", "rebind.example:" + port}, {"Origin", "http://rebind.example:" + port}},
       refusal("host", "rebind.example")},
      {{{"Host", "Rebind.Example"}, {"Sec-Fetch-Site", "same-origin"}},
       refusal("host", "Rebind.Example")},
      {{{"Host", "127.0.0.1.rebind.example:" + port}, {"Sec-Fetch-Site", "none"}},
       refusal("host", "127.0.0.1.rebind.example")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    expectRefused(c.headers, c.body);
  }
}

TEST_F(OriginCheckService, OwnAndListedOriginsAndRequestsWithoutBrowserHeadersAreServedAsBefore) {
  start({{"VELLIX_ALLOWED_ORIGINS", " https://nas.example:8443 ,null"}});
  const std::string port = std::to_string(server_->port());
  const Headers cases[] = {
      // Agents, SDKs and proxies: no Origin, no Sec-Fetch-Site, any name.
      {{"Host", "vellix.example.com"}},
      {{"Host", "rebind.example:" + port}, {"Content-Type", "text/plain"}},
      // What Node's fetch (and so the MCP SDK) sends.
      {{"Host", "mcp.example.org"}, {"Sec-Fetch-Mode", "cors"}, {"Accept-Language", "*"}},
      // Pages of the service itself, under local names.
      {{"Host", "127.0.0.1:" + port},
       {"Origin", "http://127.0.0.1:" + port},
       {"Sec-Fetch-Site", "same-origin"}},
      {{"Host", "LOCALHOST:" + port}, {"Origin", "http://localhost:" + port}},
      {{"Host", "nas"}, {"Origin", "http://nas:80"}},
      {{"Host", "[::1]:" + port}, {"Sec-Fetch-Site", "none"}},
      {{"Host", "box.home.arpa"}, {"Sec-Fetch-Site", "cross-site"}},
      // Listed origins, served under a local name.
      {{"Host", "nas.lan"}, {"Origin", "https://nas.example:8443"}},
      {{"Origin", "null"}},
  };
  for (const Headers& headers : cases) {
    SCOPED_TRACE(headers.front().first + ": " + headers.front().second);
    expectServedAsBefore(headers);
  }
}

TEST_F(OriginCheckService, ListedHostsGuardEveryRequest) {
  start({{"VELLIX_ALLOWED_HOSTS", "nas.example.com, Files.Example"}});
  expectRefused({{"Host", "rebind.example"}}, refusal("host", "rebind.example"));
  expectRefused({{"Host", "vellix.example.com:8080"}, {"Sec-Fetch-Mode", "cors"}},
                refusal("host", "vellix.example.com"));
  for (const Headers& headers :
       {Headers{{"Host", "NAS.example.com:443"}}, Headers{{"Host", "files.example"}},
        Headers{{"Host", "127.0.0.1"}}, Headers{{"Host", "nas.internal"}}}) {
    SCOPED_TRACE(headers.front().second);
    expectServedAsBefore(headers);
  }
  // HTTP/1.0 without a Host header names nothing to refuse.
  HttpClient client(server_->port());
  client.sendRaw("GET /api/files HTTP/1.0\r\n\r\n");
  const Response r = client.readResponse();
  EXPECT_EQ(r.status, 200u) << r.body;
}

}  // namespace
}  // namespace nv::test
