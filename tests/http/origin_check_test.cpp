// The origin and host rules, one header set at a time.
#include "http/origin_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nv {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The refusal body for `request` with `headers`, or "pass".
std::string verdict(const Headers& headers, const Settings& settings) {
  Request request;
  request.method = "POST";
  request.target = request.path = "/api/cli";
  // Headers are inserted one by one rather than set by name, so a case can send the same name
  // twice, as the one with two Origin headers does.
  for (const auto& [name, value] : headers) request.headers.insert(name, value);
  const std::optional<Reply> refusal = refuseForeignRequest(request, settings);
  if (!refusal) return "pass";
  // Status and content type are checked here for every refusal, which lets the tables below list
  // only the body. These are EXPECTs because an ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(refusal->result_int(), 403);
  EXPECT_EQ(refusal->at(boost::beast::http::field::content_type),
            "application/json; charset=utf-8");
  return refusal->body().str();
}

std::string origin(const std::string& sent) {
  return R"({"error":"origin not allowed: )" + sent + R"(","ok":false})";
}
// Takes the name the refusal reports, which is the Host value without its port and brackets but
// with its letter case kept.
std::string host(const std::string& part) {
  return R"({"error":"host not allowed: )" + part + R"(","ok":false})";
}

struct Case {
  Headers headers;
  std::string expected;
};

// A mismatch does not stop the loop, so one run reports each failing case, together with the
// headers it sent.
void expectVerdicts(const std::vector<Case>& cases, const Settings& settings) {
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.headers) shown += name + ": " + value + " | ";
    EXPECT_EQ(verdict(c.headers, settings), c.expected) << shown;
  }
}

TEST(OriginCheck, OwnOriginIsHttpAndTheHostValue) {
  expectVerdicts(
      {
          {{{"Host", "127.0.0.1:26316"}}, "pass"},
          {{{"Host", "127.0.0.1:26316"}, {"Origin", "http://127.0.0.1:26316"}}, "pass"},
          {{{"Host", "LocalHost:26316"}, {"Origin", "http://localhost:26316"}}, "pass"},
          {{{"Host", "nas"}, {"Origin", "http://nas:80"}}, "pass"},
          {{{"Host", "nas:80"}, {"Origin", "http://nas"}}, "pass"},
          {{{"Host", "[::1]:26316"}, {"Origin", "http://[::1]:26316"}}, "pass"},
          {{{"Host", "127.0.0.1:26316"}, {"Origin", "http://127.0.0.1:8080"}},
           origin("http://127.0.0.1:8080")},
          {{{"Host", "127.0.0.1:26316"}, {"Origin", "https://127.0.0.1:26316"}},
           origin("https://127.0.0.1:26316")},
          {{{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1:443"}},
           origin("http://127.0.0.1:443")},
          {{{"Host", "127.0.0.1:26316"}, {"Origin", "http://127.0.0.1:26316/"}},
           origin("http://127.0.0.1:26316/")},
          {{{"Host", "127.0.0.1:26316"}, {"Origin", "http://evil@127.0.0.1:26316"}},
           origin("http://evil@127.0.0.1:26316")},
          {{{"Host", "127.0.0.1:26316"}, {"Origin", "https://evil.example"}},
           origin("https://evil.example")},
          {{{"Host", "127.0.0.1:26316"}, {"Origin", "null"}}, origin("null")},
          {{{"Host", "127.0.0.1:26316"}, {"Origin", ""}}, origin("")},
          // No Host: nothing is the service's own origin.
          {{{"Origin", "http://127.0.0.1"}}, origin("http://127.0.0.1")},
          // Every Origin header must pass; the first that fails is named.
          {{{"Host", "nas"}, {"Origin", "http://nas"}, {"Origin", "http://x\"<"}},
           origin(R"(http://x\"\u003c)")},
      },
      Settings{});
}

TEST(OriginCheck, ListedOriginsPassExactly) {
  Settings settings;
  // Unlike the service's own origin, listed origins are compared exactly: "NAS" in capitals fails,
  // and so does leaving out port 8443. The word null can be listed like any other value.
  settings.allowedOrigins = {"https://nas.example:8443", "null"};
  expectVerdicts(
      {
          {{{"Host", "127.0.0.1:26316"}, {"Origin", "https://nas.example:8443"}}, "pass"},
          {{{"Host", "127.0.0.1:26316"}, {"Origin", "null"}}, "pass"},
          {{{"Host", "127.0.0.1:26316"}, {"Origin", "https://NAS.example:8443"}},
           origin("https://NAS.example:8443")},
          {{{"Host", "127.0.0.1:26316"}, {"Origin", "https://nas.example"}},
           origin("https://nas.example")},
          // A listed origin still goes through the host rule.
          {{{"Host", "nas.example:8443"}, {"Origin", "https://nas.example:8443"}},
           host("nas.example")},
      },
      settings);
}

TEST(OriginCheck, BrowserRequestsNeedALocalOrListedHost) {
  // This one header marks the request as coming from a browser, which brings in the host rule even
  // though no hosts are listed. Its value same-origin does not excuse a foreign name.
  const Headers site = {{"Sec-Fetch-Site", "same-origin"}};
  // The header set is taken by value, so each case gets its own copy and the shared one never
  // collects a second Host.
  auto withHost = [](Headers headers, const std::string& value) {
    headers.emplace_back("Host", value);
    return headers;
  };
  std::vector<Case> cases;
  // Local names are IP addresses, names without a dot, localhost and names below it, and names
  // ending in .local, .lan, .home.arpa or .internal, in either letter case and with or without a
  // port.
  for (const char* local : {"127.0.0.1:26316", "10.0.0.7", "[::1]:26316", "[fe80::1]", "localhost",
                            "LOCALHOST:1", "app.localhost", "nas", "NAS:8080", "printer.local",
                            "nas.lan", "box.home.arpa", "svc.internal", "a.b.Internal"}) {
    cases.push_back({withHost(site, local), "pass"});
  }
  // Only the end of a name makes it local, so an address or localhost in front of .evil.example
  // does not help, nor do brackets around something that is no address. The second string is the
  // reported part: port and brackets are gone, while case and a trailing dot stay. An empty Host
  // value is refused, though a missing header passes.
  for (const auto& [value, part] : std::vector<std::pair<std::string, std::string>>{
           {"rebind.example:26316", "rebind.example"},
           {"Rebind.Example", "Rebind.Example"},
           {"127.0.0.1.evil.example", "127.0.0.1.evil.example"},
           {"localhost.evil.example", "localhost.evil.example"},
           {"evil.example.", "evil.example."},
           {"", ""},
           {"[1.2.3.4.example]:80", "1.2.3.4.example"},
           {"x&y.example", R"(x\u0026y.example)"},
       }) {
    cases.push_back({withHost(site, value), host(part)});
  }
  // Origin marks a browser too: a rebinding page's own origin passes the
  // origin rule and fails here.
  cases.push_back({{{"Host", "rebind.example:26316"}, {"Origin", "http://rebind.example:26316"}},
                   host("rebind.example")});
  // Neither Origin nor Sec-Fetch-Site: any host. Node's fetch sends
  // Sec-Fetch-Mode on every request; that alone is no browser.
  for (const Headers& agent :
       {Headers{{"Host", "rebind.example"}},
        Headers{{"Host", "vellix.example.com"}, {"Sec-Fetch-Mode", "cors"}},
        Headers{{"Host", "vellix.example.com"}, {"Sec-Fetch-Dest", "empty"}}}) {
    cases.push_back({agent, "pass"});
  }
  // Without a Host header there is no name to check.
  cases.push_back({site, "pass"});
  expectVerdicts(cases, Settings{});
}

TEST(OriginCheck, ListedHostsApplyTheHostRuleToEveryRequest) {
  Settings settings;
  settings.allowedHosts = {"nas.example.com", "Files.Example"};
  expectVerdicts(
      {
          {{{"Host", "nas.example.com:26316"}}, "pass"},
          {{{"Host", "NAS.Example.Com"}, {"Sec-Fetch-Site", "none"}}, "pass"},
          {{{"Host", "files.example"}}, "pass"},
          {{{"Host", "127.0.0.1:26316"}}, "pass"},
          {{{"Host", "nas.lan"}}, "pass"},
          {{{"Host", "rebind.example:26316"}}, host("rebind.example")},
          {{{"Host", "example.com"}}, host("example.com")},
          {{}, "pass"},
      },
      settings);

  settings.allowedHosts = {"*"};
  expectVerdicts(
      {
          {{{"Host", "rebind.example"}, {"Sec-Fetch-Site", "cross-site"}}, "pass"},
          {{{"Host", "rebind.example"}, {"Origin", "http://other.example"}},
           origin("http://other.example")},
      },
      settings);
}

// The origin a reply may name: the one Origin, when it passes the origin
// rule; the Host rule does not count here.
TEST(OriginCheck, PassedOriginIsTheOnlyOriginWhenItPasses) {
  Settings settings;
  settings.allowedOrigins = {"https://nas.example:8443"};
  // Two Origin headers give no result even when they are equal and would each pass, because there
  // is then no single origin to name. The rebind.example case passes here although
  // refuseForeignRequest would refuse its host.
  const std::pair<Headers, std::optional<std::string>> cases[] = {
      {{{"Host", "nas.lan"}, {"Origin", "https://nas.example:8443"}}, "https://nas.example:8443"},
      {{{"Origin", "https://nas.example:8443"}}, "https://nas.example:8443"},
      {{{"Host", "rebind.example"}, {"Origin", "https://nas.example:8443"}},
       "https://nas.example:8443"},
      {{{"Host", "nas:80"}, {"Origin", "http://nas"}}, "http://nas"},
      {{{"Host", "nas"}, {"Origin", "https://evil.example"}}, std::nullopt},
      {{{"Host", "nas"}, {"Origin", "http://nas"}, {"Origin", "http://nas"}}, std::nullopt},
      {{{"Host", "nas"}, {"Sec-Fetch-Site", "cross-site"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [headers, expected] : cases) {
    Request request;
    for (const auto& [name, value] : headers) request.headers.insert(name, value);
    const std::optional<std::string_view> passed = passedOrigin(request, settings);
    // The result is a view that does not own its text, so it is copied into a string for the
    // comparison while the request and settings are still alive.
    EXPECT_EQ(passed ? std::optional<std::string>(*passed) : std::nullopt, expected)
        << headers.size();
  }
}

}  // namespace
}  // namespace nv
