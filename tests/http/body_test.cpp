// Request bodies as the server reads them: size limits, chunked bodies,
// "100 Continue", and clients that break off. Uses "/api/mkdir", the
// smallest endpoint that decodes a JSON body.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nv::test {
namespace {

// Each test starts a real server process on a fresh temporary home and posts to it over HTTP,
// mostly checking the exact JSON that comes back. Plain cases go through fetch, while cases about
// framing write raw bytes with HttpClient, so that chunk sizes, interim replies and half-sent
// bodies are under the test's control. The home is declared before the server in every test, so
// the process object is destroyed before its directory.
constexpr char kTooLarge[] = R"({"error":"http: request body too large","ok":false})";

// An empty limit leaves the variable unset, which is how the tests reach the default. A server
// that fails to become ready is reported with its log but still returned.
std::unique_ptr<ServerProcess> startWithLimit(const TempDir& home, const std::string& limit) {
  EnvMap env{{"VELLIX_HOME_ROOT", home.path()}};
  if (!limit.empty()) env["VELLIX_MAX_BODY"] = limit;
  auto server = std::make_unique<ServerProcess>(env);
  EXPECT_TRUE(server->waitReady()) << server->log();
  return server;
}

// {"path":"d"} padded with blanks to exactly `size` bytes.
std::string paddedBody(std::size_t size) {
  // The JSON itself takes 12 bytes, so a smaller size would cut it short; at 16 it is followed by
  // 4 blanks, which the decoder must accept.
  std::string body = R"({"path":"d"})";
  body.resize(size, ' ');
  return body;
}

TEST(BodyLimit, ExactlyTheLimitPassesOneByteMoreIsRefused) {
  const std::pair<std::string, std::size_t> limits[] = {{"", 2097152}, {"16", 16},
                                                        {"1048576", 1048576}};
  for (const auto& [setting, limit] : limits) {
    TempDir home;
    auto server = startWithLimit(home, setting);
    Response ok = fetch(server->port(), "POST", "/api/mkdir", paddedBody(limit));
    EXPECT_EQ(ok.status, 200u) << setting;
    EXPECT_EQ(ok.body, R"({"ok":true,"path":"d"})");
    Response over = fetch(server->port(), "POST", "/api/mkdir", paddedBody(limit + 1));
    EXPECT_EQ(over.status, 400u) << setting;
    EXPECT_EQ(over.body, kTooLarge);
  }
}

TEST(BodyLimit, ZeroAndNegativeLimitsAdmitOnlyEmptyBodies) {
  // With no body the request gets as far as the path check, while the single byte "{" is refused
  // for its size before its broken JSON can matter.
  for (const char* setting : {"0", "-5"}) {
    TempDir home;
    auto server = startWithLimit(home, setting);
    EXPECT_EQ(fetch(server->port(), "POST", "/api/mkdir").body,
              R"({"error":"empty path","ok":false})");
    EXPECT_EQ(fetch(server->port(), "POST", "/api/mkdir", "{").body, kTooLarge);
  }
}

TEST(BodyLimit, UnparsableLimitsFallBackToTheDefault) {
  // A unit suffix, a leading blank and a number beyond 64 bits. Taking "2MB" as 2 or " 100" as 100
  // would refuse the first body below.
  for (const char* setting : {"2MB", " 100", "99999999999999999999"}) {
    TempDir home;
    auto server = startWithLimit(home, setting);
    EXPECT_EQ(fetch(server->port(), "POST", "/api/mkdir", paddedBody(2097152)).status, 200u);
    EXPECT_EQ(fetch(server->port(), "POST", "/api/mkdir", paddedBody(2097153)).body, kTooLarge);
  }
}

TEST(Body, ChunkedBodiesAreDecodedAndLimited) {
  TempDir home;
  auto server = startWithLimit(home, "32");
  HttpClient client(server->port());
  // Chunk sizes are hexadecimal and the split falls inside the key: 6 bytes, then 8, make a
  // 14-byte body under the limit of 32.
  client.sendRaw(
      "POST /api/mkdir HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\n{\"path\r\n8\r\n\":\"a/b\"}\r\n0\r\n\r\n");
  Response ok = client.readResponse();
  EXPECT_EQ(ok.body, R"({"ok":true,"path":"a/b"})");
  EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/a/b"));

  // Hex 21 is 33 bytes, one over the limit. No Content-Length announces it, so the size shows only
  // in the chunks. Reusing the connection also proves the first body was consumed to its end.
  client.sendRaw("POST /api/mkdir HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "21\r\n" + std::string(33, ' ') + "\r\n0\r\n\r\n");
  EXPECT_EQ(client.readResponse().body, kTooLarge);

  HttpClient broken(server->port());
  broken.sendRaw("POST /api/mkdir HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "zz\r\n{}\r\n0\r\n\r\n");
  Response malformed = broken.readResponse();
  EXPECT_EQ(malformed.status, 400u);
  // Only the failure flag is checked, leaving the error text free to change.
  EXPECT_NE(malformed.body.find(R"("ok":false)"), std::string::npos);
}

TEST(Body, ContinueIsSentWhenTheHandlerReadsTheBody) {
  TempDir home;
  auto server = startWithLimit(home, "");
  HttpClient client(server->port());
  const std::string body = R"({"path":"later"})";
  // The headers go out alone; the body is held back until the interim reply has been read.
  client.sendRaw("POST /api/mkdir HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n");
  Response interim = client.readResponse();
  EXPECT_EQ(interim.status, 100u);
  client.sendRaw(body);
  EXPECT_EQ(client.readResponse().body, R"({"ok":true,"path":"later"})");

  // A body the handler never asks for is never invited; the reply closes.
  HttpClient health(server->port());
  health.sendRaw("POST /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  Response r = health.readResponse();
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.closed);
}

TEST(Body, BlankAndEmptyBodies) {
  TempDir home;
  auto server = startWithLimit(home, "");
  EXPECT_EQ(fetch(server->port(), "GET", "/api/mkdir").body, R"({"error":"empty path","ok":false})");
  // Blanks are not an empty body: they reach the JSON parser, which finds no value.
  EXPECT_EQ(fetch(server->port(), "POST", "/api/mkdir", " \n\r\n").body,
            R"({"error":"unexpected end of JSON input","ok":false})");
  EXPECT_EQ(fetch(server->port(), "POST", "/api/mkdir", R"({"path":"a"}{"path":"b"})").body,
            R"({"error":"invalid character '{' after top-level value","ok":false})");
  // A null document parses but supplies no path, so it ends like an empty body.
  EXPECT_EQ(fetch(server->port(), "POST", "/api/mkdir", "null").body,
            R"({"error":"empty path","ok":false})");
}

TEST(Body, ClientsThatBreakOffDoNotHurtTheService) {
  TempDir home;
  auto server = startWithLimit(home, "");
  for (int i = 0; i < 20; ++i) {
    HttpClient client(server->port());
    // Only 4 of the 1000 announced bytes are sent before the client goes out of scope.
    client.sendRaw("POST /api/mkdir HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"pa");
  }
  EXPECT_EQ(fetch(server->port(), "GET", "/health").status, 200u);
  // An oversized body the service did not read closes that connection only.
  HttpClient client(server->port());
  Response over = client.request("POST", "/api/mkdir", paddedBody(2097153));
  EXPECT_EQ(over.body, kTooLarge);
  EXPECT_EQ(fetch(server->port(), "GET", "/health").status, 200u);
}

TEST(Body, TrailerFieldsPastWhatAFieldHoldsEndTheConnectionNotTheService) {
  TempDir home;
  auto server = startWithLimit(home, "");
  const std::string trailer = "X: " + std::string(70000, 'a') + "\r\n\r\n";
  // Read by the handler, and dropped after a handler that does not read it.
  for (const char* target : {"/api/mkdir", "/health"}) {
    HttpClient client(server->port());
    // Hex c is 12, the exact length of the JSON, so the body is well formed and only the trailer
    // is out of bounds.
    client.sendRaw(std::string("POST ") + target +
                   " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "c\r\n{\"path\":\"d\"}\r\n0\r\n" + trailer);
    Response r = client.readResponse();
    // Which status arrives is left open; what counts is a reply followed by a close.
    EXPECT_NE(r.status, 0u) << target;
    EXPECT_TRUE(client.serverClosed()) << target;
    EXPECT_EQ(fetch(server->port(), "GET", "/health").status, 200u) << target;
  }
}

}  // namespace
}  // namespace nv::test
