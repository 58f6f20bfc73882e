// Table tests for the small text rules the HTTP layer applies: durations in
// the request log, query parsing, request-path cleaning and path escaping
// (for Location headers and for the request log).
#include <gtest/gtest.h>

#include "base/path_clean.h"
#include "base/percent.h"
#include "http/duration.h"
#include "http/query.h"
#include "http/router.h"

namespace nv {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(Duration, CompactFormTruncatedToMilliseconds) {
  const std::pair<nanoseconds, std::string> cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(999'999), "0s"},
      {milliseconds(1), "1ms"},
      {nanoseconds(12'999'999), "12ms"},
      {milliseconds(999), "999ms"},
      {milliseconds(1000), "1s"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(1'234'500'000), "1.234s"},
      {milliseconds(1010), "1.01s"},
      {milliseconds(59'999), "59.999s"},
      {milliseconds(60'000), "1m0s"},
      {milliseconds(123'004), "2m3.004s"},
      {milliseconds(3'600'000), "1h0m0s"},
      {milliseconds(3'661'001), "1h1m1.001s"},
      {milliseconds(90'000'000), "25h0m0s"},
  };
  for (const auto& [elapsed, text] : cases) {
    EXPECT_EQ(formatDuration(elapsed), text) << elapsed.count() << "ns";
  }
}

struct QueryCase {
  std::string query;
  std::string key;
  std::string expected;
};

TEST(FirstQuery, PairsEscapesAndDefaults) {
  const QueryCase cases[] = {
      {"", "dir", "<default>"},
      {"dir=Reports", "dir", "Reports"},
      {"dir=", "dir", "<default>"},
      {"dir", "dir", "<default>"},
      {"dir=&dir=x", "dir", "<default>"},          // the first value counts, even empty
      {"dir=a&dir=b", "dir", "a"},
      {"x=1&dir=a+b", "dir", "a b"},               // "+" is a blank
      {"dir=a%2Bb", "dir", "a+b"},
      {"dir=100%25", "dir", "100%"},
      {"dir=100%", "dir", "<default>"},            // malformed escape drops the pair
      {"dir=100%&dir=ok", "dir", "ok"},
      {"dir=a;b", "dir", "<default>"},             // a pair with ";" is dropped
      {"dir=a;b&dir=c", "dir", "c"},
      {"Dir=a", "dir", "<default>"},               // keys compare exactly
      {"d%69r=x", "dir", "x"},                     // keys are decoded too
      {"&&dir=x&&", "dir", "x"},
      {"dir=a=b", "dir", "a=b"},                   // split at the first "="
      {"dir=%E4%B8%AD", "dir", "中"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstQuery(c.query, c.key, "<default>"), c.expected) << "query: " << c.query;
  }
}

// The log line of a request: the token of a login link never shows,
// however its key is spelt, and the rest of the target is as sent.
TEST(LoggedRequest, MasksTheLoginTokenAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"/?token=SECRET", "GET /?token=\u2026"},
      {"/?token=SECRET&x=1", "GET /?token=\u2026&x=1"},
      {"/?x=1&token=SECRET&token=AGAIN", "GET /?x=1&token=\u2026&token=\u2026"},
      {"/?%74oken=SECRET", "GET /?%74oken=\u2026"},
      {"/?tok%65n=SECRET&+token=kept", "GET /?tok%65n=\u2026&+token=kept"},
      {"/api/files?dir=.&token=SECRET", "GET /api/files?dir=.&token=\u2026"},
      {"/?token=", "GET /?token=\u2026"},
      {"/?token", "GET /?token"},
      {"/?Token=kept&tokens=kept&xtoken=kept", "GET /?Token=kept&tokens=kept&xtoken=kept"},
      {"/api/files?dir=Reports", "GET /api/files?dir=Reports"},
      {"/a%20b?", "GET /a%20b?"},
      {"/plain", "GET /plain"},
  };
  for (const auto& [target, line] : cases) {
    Request request;
    request.method = "GET";
    request.target = target;
    EXPECT_EQ(loggedRequest(request), line) << target;
  }
}

TEST(CleanPath, LexicalRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},          {"//", "/"},
      {"/a//b/", "/a/b"},  {"a/./b", "a/b"},    {"a/../b", "b"},     {"/../a", "/a"},
      {"../a", "../a"},    {"a/../../b", "../b"}, {"../../a/..", "../.."}, {"/a/b/../..", "/"},
      {"a/..", "."},       {"./", "."},         {"...", "..."},      {"..a/b", "..a/b"},
      // Paths that are clean already come back as they are; one step from
      // clean does not.
      {"a", "a"},          {"/a/b.c", "/a/b.c"}, {"/a/..b", "/a/..b"}, {"a/", "a"},
      {"/a/.", "/a"},      {"/a/b/..", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << "path: " << in;
}

TEST(CleanRequestPath, KeepsTrailingSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"/health", "/health"},
      {"/health/", "/health/"},
      {"//api//files", "/api/files"},
      {"/mcp/./x/../", "/mcp/"},
      {"/a/..", "/"},
      {"/../..", "/"},
      {"/index.html/.", "/index.html"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanRequestPath(in), out) << "path: " << in;
}

TEST(EscapePath, EscapesWhatAPathCannotHoldAsIs) {
  EXPECT_EQ(escapePath("/api/files"), "/api/files");
  EXPECT_EQ(escapePath("/a b/c?d#e%"), "/a%20b/c%3Fd%23e%25");
  EXPECT_EQ(escapePath("/中"), "/%E4%B8%AD");
  EXPECT_EQ(escapePath("/a-b_c.d~e$&+,:;=@"), "/a-b_c.d~e$&+,:;=@");
}

TEST(EscapeSentPath, RawBytesEscapedWhatWasSentEscapedKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"/health", "/health"},
      {"/\xC3\xA9t\xC3\xA9", "/%C3%A9t%C3%A9"},                   // raw UTF-8
      {"/%C3%A9t%c3%a9", "/%C3%A9t%c3%a9"},                         // sent escaped: as sent
      {"/a%2Fb/\xE4\xB8\xAD", "/a%2Fb/%E4%B8%AD"},                 // escapes kept beside raw bytes
      {"/%2e%2e/x", "/%2e%2e/x"},
      {"/a-b_c.d~e!$&'()*+,;=:@", "/a-b_c.d~e!$&'()*+,;=:@"},       // path characters
      {"/[v6]", "/[v6]"},
      {"/\"#<>\\^`{|}", "/%22%23%3C%3E%5C%5E%60%7B%7C%7D"},       // never in a path as is
      {std::string("/\x00\x01\x7F\xFF", 5), "/%00%01%7F%FF"},
      {"/100%", "/100%25"},                                          // "%" beginning no escape
      {"/%zz%4", "/%25zz%254"},
      {"//api//files", "//api//files"},
      {"", ""},
  };
  for (const auto& [sent, logged] : cases) EXPECT_EQ(escapeSentPath(sent), logged) << sent;
}

// Escapes and "+" at the start, in the middle and at the end of the text,
// after a plain run that is copied whole.
TEST(PercentDecode, DecodesEscapesWhereverTheyStand) {
  struct Case {
    std::string text;
    PlusSign plus;
    std::string decoded;  // or the failure's message
  };
  const Case cases[] = {
      {"/health", PlusSign::kKeep, "/health"},
      {"", PlusSign::kKeep, ""},
      {"%41bc", PlusSign::kKeep, "Abc"},
      {"ab%2fc%2F", PlusSign::kKeep, "ab/c/"},
      {"a+b%20c+", PlusSign::kKeep, "a+b c+"},
      {"a+b%20c+", PlusSign::kAsBlank, "a b c "},
      {"+", PlusSign::kAsBlank, " "},
      {std::string("x%00y", 5), PlusSign::kKeep, std::string("x\0y", 3)},
      {"long/plain/text/before%e4%b8%ad", PlusSign::kKeep, "long/plain/text/before\xE4\xB8\xAD"},
      {"plain%zz", PlusSign::kKeep, R"(invalid URL escape "%zz")"},
      {"plain+%4", PlusSign::kAsBlank, R"(invalid URL escape "%4")"},
  };
  for (const auto& [text, plus, decoded] : cases) {
    const Result<std::string> result = percentDecode(text, plus);
    EXPECT_EQ(result ? *result : result.error().message, decoded) << text;
  }
}

}  // namespace
}  // namespace nv
