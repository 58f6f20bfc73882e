// The HTTP server and the request log, against the real binary.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nv::test {
namespace {

// Each test starts its own server process on its own empty home folder, so log lines and created
// folders cannot leak from one test into another. home_ is declared before server_, so members are
// destroyed in the order that drops the process object first and the folder after it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(EnvMap{{"VELLIX_HOME_ROOT", home_.path()},
                                                     {"VELLIX_BIN", "/opt/tool/vellix"}});
    // A fatal failure in SetUp keeps the test body from running, so the tests can use
    // server_->port() without checking again that the server came up.
    ASSERT_TRUE(server_->waitReady()) << server_->log();
  }

  // The exact bytes of the health reply, with its keys in alphabetical order. The home path is
  // pasted in without JSON escaping, so the comparison holds only while the path has no quote,
  // backslash or control character.
  std::string healthBody() const {
    return R"({"homeRoot":")" + home_.path() +
           R"(","mcp":"/mcp","ok":true,"service":"nubora-vellix","vellix":"/opt/tool/vellix"})";
  }

  TempDir home_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ServerTest, HealthAnswersEveryMethodTokenAlike) {
  HttpClient client(server_->port());
  for (const char* method : {"GET", "POST", "DELETE", "get", "FOO", "OPTIONS"}) {
    // Only POST begins with 'P', so it alone carries a body. The lower-case "get" and the made-up
    // "FOO" show that this route does not look at the method token.
    Response r = client.request(method, "/health", method[0] == 'P' ? "ignored body" : "");
    EXPECT_EQ(r.status, 200u) << method;
    EXPECT_EQ(r.body, healthBody()) << method;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("content-length"), std::to_string(healthBody().size()));
    EXPECT_TRUE(std::regex_match(r.header("date"),
                                 std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
        << r.header("date");
    // The three are Content-Type, Content-Length and Date. A Connection field on an ordinary
    // HTTP/1.1 reply would already make four and fail here.
    EXPECT_EQ(r.headers.size(), 3u) << "only the headers the service sets, and Date";
  }
}

TEST_F(ServerTest, HeadGetsHeadersWithoutBodyAndKeepsTheConnection) {
  HttpClient client(server_->port());
  Response head = client.request("HEAD", "/health");
  EXPECT_EQ(head.status, 200u);
  // A HEAD reply announces the length a GET would have, though no body follows. Body bytes sent by
  // mistake would stand in front of the reply to the GET below and spoil it.
  EXPECT_EQ(head.header("content-length"), std::to_string(healthBody().size()));
  EXPECT_EQ(head.body, "");
  Response next = client.request("GET", "/health");
  EXPECT_EQ(next.body, healthBody());
}

TEST_F(ServerTest, UnroutedPathsAndTrailingSlashesGetNotFound) {
  // These paths are clean already, so they end in 404 and not in a redirect. A trailing slash is
  // kept by the cleaning and makes "/health/" a different path from "/health"; letter case counts
  // as well.
  for (const char* path : {"/health/", "/nope", "/favicon.ico", "/index.html/", "/INDEX.html"}) {
    Response r = fetch(server_->port(), "GET", path);
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.body, R"({"error":"not found","ok":false})") << path;
  }
}

TEST_F(ServerTest, UncleanPathsRedirectAndAreLogged) {
  // Only the path is cleaned: "//api//files" becomes "/api/files", while the query goes into
  // Location byte for byte, with its "dir=." and "%20" untouched.
  Response r = fetch(server_->port(), "GET", "//api//files?dir=.&x=a%20b");
  EXPECT_EQ(r.status, 301u);
  EXPECT_EQ(r.header("location"), "/api/files?dir=.&x=a%20b");

  // The escapes are decoded before the path is cleaned: "/%2e%2e/health" is read as "/../health",
  // and ".." at the root falls away, which leaves "/health".
  Response encoded = fetch(server_->port(), "GET", "/%2e%2e/health");
  EXPECT_EQ(encoded.status, 301u);
  EXPECT_EQ(encoded.header("location"), "/health");

  // The blank at the end of each search text stands between the target and the duration, so the
  // whole target has to match and not just its beginning. The log shows the path as it was sent,
  // not the cleaned one.
  ASSERT_TRUE(server_->waitForLog("GET //api//files?dir=.&x=a%20b "));
  ASSERT_TRUE(server_->waitForLog("GET /%2e%2e/health "));
  EXPECT_EQ(server_->logLinesWith("GET /%2e%2e/health ").size(), 1u);
}

TEST_F(ServerTest, LogLinesHaveTheFixedForm) {
  fetch(server_->port(), "PUT", "/health?a=1");
  ASSERT_TRUE(server_->waitForLog("PUT /health?a=1 "));
  // at(0) throws on an empty list, so the wait above has to succeed first; the log is written by
  // another process and may lag behind the reply.
  const std::string line = server_->logLinesWith("PUT /health?a=1 ").at(0);
  // regex_match must cover the whole line, so nothing may stand before the timestamp or after the
  // duration. The duration may be "0s", whole milliseconds such as "12ms", or seconds such as
  // "1.234s"; a request of a minute or more would not match.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} PUT /health\?a=1 (0s|\d+ms|\d+(\.\d+)?s))")))
      << line;
  const std::string start = server_->logLinesWith("listening").at(0);
  // The home path enters the pattern unescaped, so its characters are read as regex syntax; a dot
  // in it, for instance, matches any character.
  EXPECT_TRUE(std::regex_match(
      start, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} nubora-vellix listening on 127\.0\.0\.1:)" +
                        std::to_string(server_->port()) + ", home=" + home_.path())))
      << start;
}

TEST_F(ServerTest, LogShowsThePathEscapedAndTheQueryAsSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"/\xC3\xA9t\xC3\xA9", "GET /%C3%A9t%C3%A9 "},
      {"/%C3%A9t%C3%A9?q=\xC3\xA9&r", "GET /%C3%A9t%C3%A9?q=\xC3\xA9&r "},
      {"http://h/x\xFF/?", "GET /x%FF/? "},
      {"/\"{v}\"", "GET /%22%7Bv%7D%22 "},
  };
  for (const auto& [target, logged] : cases) {
    HttpClient client(server_->port());
    client.sendRaw("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Any status will do, since these paths lead to different answers; the test is about the log
    // line. Reading the reply first shows that the request was taken as a request at all.
    EXPECT_NE(client.readResponse().status, 0u) << target;
    EXPECT_TRUE(server_->waitForLog(logged)) << logged << "\n" << server_->log();
  }
}

TEST_F(ServerTest, MalformedRequestsAreRefusedBeforeRouting) {
  const std::pair<std::string, unsigned> cases[] = {
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},          // undecodable target
      {"GET /health HTTP/1.1\r\nBad Header\r\n\r\n", 400},    // no colon
      {"GET /health HTTP/9.9\r\nHost: x\r\n\r\n", 400},
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET health HTTP/1.1\r\nHost: x\r\n\r\n", 400},         // no leading slash
      {"GET /health HTTP/1.1\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& [raw, status] : cases) {
    HttpClient client(server_->port());
    client.sendRaw(raw);
    Response r = client.readResponse();
    // Cutting the text to 40 bytes keeps the field of 1,048,576 bytes out of a failure message.
    EXPECT_EQ(r.status, status) << raw.substr(0, 40);
    EXPECT_TRUE(r.closed);
  }
  // None of them reached the request log.
  fetch(server_->port(), "GET", "/health?marker");
  // This request comes after all the refused ones, so once its line is there the log can be
  // searched for lines that must be absent.
  ASSERT_TRUE(server_->waitForLog("GET /health?marker "));
  EXPECT_TRUE(server_->logLinesWith("/%zz").empty());
  // The marker request accounts for the single " GET " line. A logged refusal, including the one
  // that begins with "NOT", would raise the sum above 1.
  EXPECT_EQ(server_->logLinesWith(" GET ").size() + server_->logLinesWith(" NOT ").size(), 1u);
}

// A request to make a folder, hidden where a body would be: if the framing
// of the request before it were misread, it would be served next.
std::string smuggledMkdir(const std::string& folder) {
  // The folder name is pasted into the JSON as it is, so it must need no escaping. For "smuggled"
  // the body is 19 bytes, and Content-Length is computed from it, so the hidden request is
  // complete and would be served if it were read.
  const std::string body = R"({"path":")" + folder + R"("})";
  return "POST /api/mkdir HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Frames the bytes as one chunk followed by the last chunk and an empty trailer. The size is in
// hexadecimal: an 18-byte body is sent as "12". The input must not be empty, because a first chunk
// of size 0 would already end the body.
std::string chunk(const std::string& bytes) {
  // Room for 16 hexadecimal digits of a 64-bit size, CR, LF and the terminating zero, 19 bytes in
  // all.
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n0\r\n\r\n";
}

// The server's own refusal as the client reads it, Date masked.
std::string plainRefusal(unsigned status, const std::string& reason) {
  // Status line and body share this text, so Content-Length follows from it: "400 Bad Request"
  // gives 15. The order of the fields matters too, because the reply is compared as one string.
  const std::string text = std::to_string(status) + " " + reason;
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\nDate: *\r\n\r\n" + text;
}

TEST_F(ServerTest, TransferEncodingOtherThanALoneChunkedIsRefusedAndNothingOfItsBodyIsServed) {
  const std::string smuggled = smuggledMkdir("smuggled");
  const std::string badRequest = plainRefusal(400, "Bad Request");
  const std::string notImplemented = plainRefusal(501, "Not Implemented");
  const struct {
    std::string fields;  // the Transfer-Encoding and Content-Length fields
    std::string version;
    std::string body;
    std::string reply;
  } cases[] = {
      // Codings the service does not implement, alone or before chunked.
      {"Transfer-Encoding: identity\r\n", "1.1", smuggled, notImplemented},
      {"Transfer-Encoding: gzip\r\n", "1.1", smuggled, notImplemented},
      {"Transfer-Encoding: xchunked\r\n", "1.1", smuggled, notImplemented},
      {"Transfer-Encoding: chunked;q=1\r\n", "1.1", chunk(smuggled), notImplemented},
      {"Transfer-Encoding: gzip, chunked\r\n", "1.1", chunk(smuggled), notImplemented},
      {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", "1.1", chunk(smuggled),
       notImplemented},
      // Chunked that is not the last coding, or no list of codings.
      {"Transfer-Encoding: chunked, identity\r\n", "1.1", chunk(smuggled), badRequest},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "1.1", chunk(smuggled),
       badRequest},
      {"Transfer-Encoding: ,\r\n", "1.1", smuggled, badRequest},
      {"Transfer-Encoding: \"chunked\"\r\n", "1.1", chunk(smuggled), badRequest},
      // Beside Content-Length, in either order.
      {"Transfer-Encoding: chunked, identity\r\nContent-Length: 0\r\n", "1.1", smuggled,
       badRequest},
      {"Content-Length: 0\r\nTransfer-Encoding: xchunked\r\n", "1.1", smuggled, badRequest},
      {"Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", "1.1", smuggled, badRequest},
      {"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", "1.1", smuggled, badRequest},
      // Any Transfer-Encoding on HTTP/1.0.
      {"Transfer-Encoding: chunked\r\n", "1.0", chunk(smuggled), badRequest},
      {"Transfer-Encoding: identity\r\n", "1.0", smuggled, badRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.fields);
    // The connection would stay open for the request in the body, and a
    // last request would close it once served.
    const std::string request = "POST /health HTTP/" + c.version +
                                "\r\nHost: x\r\nConnection: keep-alive\r\n" + c.fields + "\r\n" +
                                c.body + "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // All the bytes that come back are compared, so a second reply fails the test, whether it
    // answers the hidden mkdir or the GET at the end. The refusal has to be the last thing sent on
    // the connection.
    EXPECT_EQ(exchangeBytes(server_->port(), request), c.reply);
  }
  // Each connection has closed, so a request read from a body would have
  // been served by now.
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/smuggled"));

  // A lone chunked, in any letter case, frames the body, and the
  // connection serves on.
  HttpClient client(server_->port());
  client.sendRaw("POST /api/mkdir HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n" +
                 chunk(R"({"path":"chunked"})"));
  EXPECT_EQ(client.readResponse().status, 200u);
  EXPECT_TRUE(std::filesystem::is_directory(home_.path() + "/chunked"));
  // Reusing the client shows that the chunked body was consumed exactly to its end; leftover bytes
  // would be taken for the start of this request.
  EXPECT_EQ(client.request("GET", "/health").status, 200u);
}

TEST_F(ServerTest, ARefusalGoesOutAtOnceAndTheClientReadsItBeforeTheClose) {
  const struct {
    std::string head;  // the request line and the fields that draw the refusal
    unsigned status;
  } cases[] = {
      {"POST /nowhere HTTP/1.1\r\n", 404},
      {"PUT /mcp HTTP/1.1\r\n", 405},
      {"POST /api/mkdir HTTP/1.1\r\nOrigin: http://evil.example\r\n", 403},
  };
  // Of the body announced, none or the first part: the server answers
  // without waiting for the rest, and drops what came before it closes.
  for (const std::size_t sent : {std::size_t{0}, std::size_t{32} << 10}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.head + std::to_string(sent) + " bytes sent");
      HttpClient client(server_->port());
      client.sendRaw(c.head + "Host: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(std::size_t{64} << 10) + "\r\n\r\n" + std::string(sent, 'x'));
      // Closing a TCP socket that still holds unread input can send a reset, and the client may
      // then lose a reply already on its way. The cases with 32 KiB sent put exactly that input in
      // front of the close.
      const Response r = client.readResponse();
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(r.closed);
      EXPECT_TRUE(client.serverClosed());
    }
  }
}

TEST_F(ServerTest, HeaderFieldsPastWhatAFieldHoldsGet431AndTheServiceServesOn) {
  // With "X: " or ": v" added, the field line is three bytes longer than the run: 65,533 gives
  // 65,536 and passes, 65,534 gives 65,537 and is refused. The run of 70,000 is also past what 16
  // bits hold; a length cut to 16 bits would come out as 4,464 and look harmless.
  const std::string fits(65533, 'a'), over(65534, 'a'), far(70000, 'a');
  const std::pair<std::string, unsigned> cases[] = {
      {"X: " + fits, 200},
      {fits + ": v", 200},
      {"X: " + over, 431},
      {over + ": v", 431},
      {"X: " + far, 431},
      {far + ": v", 431},
      {"X: a\r\nY: " + far + "\r\nZ: b", 431},
  };
  const std::string refusal = "431 Request Header Fields Too Large";
  for (const auto& [field, status] : cases) {
    HttpClient client(server_->port());
    client.sendRaw("GET /health HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n");
    Response r = client.readResponse();
    EXPECT_EQ(r.status, status) << field.substr(0, 20) << " (" << field.size() << " bytes)";
    // Only a refusal has to close the connection. Its body is plain text, unlike the JSON that the
    // 404 for an unknown path carries.
    if (status == 431) {
      EXPECT_EQ(r.body, refusal);
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(r.closed);
    }
    // A new connection after each case shows that the process survived the field and still answers
    // others.
    EXPECT_EQ(fetch(server_->port(), "GET", "/health").status, 200u);
  }
}

// "//" and the 70,000 letters clean to a path of 70,001 bytes, so the server wants to redirect and
// fails while building the reply. The request itself is accepted, since the long text stands in
// the request line and not in a header field.
TEST_F(ServerTest, AHandlerThatFailsGets500AndOneLogLine) {
  // The redirect to "/" + 70,000 bytes cannot be held in a Location field.
  const std::string path = "//" + std::string(70000, 'a');
  HttpClient client(server_->port());
  client.sendRaw("GET " + path + "?q HTTP/1.1\r\nHost: x\r\n\r\n");
  Response r = client.readResponse();
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "500 Internal Server Error");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(client.serverClosed());
  EXPECT_EQ(fetch(server_->port(), "GET", "/health").status, 200u);
  ASSERT_TRUE(server_->waitForLog("handler failed"));
  const auto lines = server_->logLinesWith("handler failed");
  ASSERT_EQ(lines.size(), 1u);
  // The timestamp in front varies, so only the end of the line is compared. The path appears in
  // full, with its double slash and query, however long it is.
  EXPECT_TRUE(lines[0].ends_with(" http: GET " + path +
                                 "?q: handler failed, answered 500: field value too large"))
      << lines[0].substr(0, 60);
}

// Three connections, one per rule: HTTP/1.0 closes by default, HTTP/1.0 with keep-alive stays open
// and says so in the reply, and HTTP/1.1 stays open until "Connection: close".
TEST_F(ServerTest, KeepAliveFollowsTheProtocolVersion) {
  {
    HttpClient client(server_->port());
    client.sendRaw("GET /health HTTP/1.0\r\n\r\n");
    Response r = client.readResponse();
    EXPECT_EQ(r.body, healthBody());
    EXPECT_TRUE(client.serverClosed());
  }
  {
    HttpClient client(server_->port());
    client.sendRaw("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Response r = client.readResponse();
    EXPECT_EQ(r.header("connection"), "keep-alive");
    // Getting an answer to a second request here proves that the HTTP/1.0 connection was really
    // kept, beyond what its header claims.
    client.sendRaw("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.readResponse().body, healthBody());
    EXPECT_TRUE(client.serverClosed());
  }
  {
    // Pipelined requests are answered in order on one connection.
    HttpClient client(server_->port());
    // Both requests go out in one write. Their different statuses, 200 and 404, tell the replies
    // apart and so show the order.
    client.sendRaw("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.readResponse().status, 200u);
    EXPECT_EQ(client.readResponse().status, 404u);
  }
}

// The count includes "." and "..", so it serves for comparing two counts of one folder and not as
// a number of files. A folder that cannot be opened counts as 0.
std::size_t countEntries(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

TEST_F(ServerTest, ManyIdleConnectionsCostNoThreads) {
  // A thousand connections at each end, and what else each process holds.
  if (auto why = whyFewerDescriptorsThan(1200); !why.empty()) GTEST_SKIP() << why;
  // Linux lists one entry per thread in this folder.
  const std::string task = "/proc/" + std::to_string(server_->pid()) + "/task";
  // Once a request has been answered, every thread the service runs exists.
  ASSERT_EQ(fetch(server_->port(), "GET", "/health").status, 200u);
  const std::size_t threadsBefore = countEntries(task);
  // Holding the clients here keeps their connections open until the test ends; destroying them
  // earlier would empty the measurement below.
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<HttpClient>(server_->port()));
    // Ten of the thousand, at 0, 100 and so on up to 900, make one request and then fall idle. The
    // others connect and never send a byte, so both kinds of idle connection are covered.
    if (i % 100 == 0) {
      EXPECT_EQ(idle.back()->request("GET", "/health").status, 200u);
    }
  }
  EXPECT_EQ(fetch(server_->port(), "GET", "/health").body, healthBody());
  // Counted while all thousand connections are still held. Equality means that not even one thread
  // was added for them.
  EXPECT_EQ(countEntries(task), threadsBefore);
}

}  // namespace
}  // namespace nv::test
