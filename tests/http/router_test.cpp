// The router and reply helpers as handlers see them, without a socket.
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/reply.h"
#include "support/string_body.h"

namespace nv {
namespace {

using boost::asio::awaitable;
using test::TestRequest;

Handler answer(std::string name) {
  // The coroutine reads the name from the lambda object, not from its own frame, so the handler
  // must stay alive until the reply is done. The router's stored copy sees to that here.
  return [name](Request&) -> awaitable<Reply> { co_return writeText(200, "text/plain", name); };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.add("/", answer("index"));
    router_.add("/health", answer("health"));
    router_.add("/mcp", answer("mcp"));
    router_.add("/mcp/", answer("mcp subtree"));
    router_.add("/mcp/deep/", answer("deeper"));
    handler_ = [this](Request& r) { return router_.route(r); };
  }

  Reply get(const std::string& path, const std::string& query = "") {
    TestRequest t("GET", path, query);
    return test::runHandler(handler_, t.request);
  }

  Router router_;
  Handler handler_;
};

TEST_F(RouterTest, LongestMatchingPatternWins) {
  // A pattern ending in a slash matches everything below it, and one without matches only itself.
  // So /health/ falls back to "/", and /mcp/deep, lacking the final slash, goes to /mcp/ rather
  // than /mcp/deep/. Case counts: /MCP is not /mcp.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "index"},          {"/health", "health"},  {"/health/", "index"},
      {"/healthz", "index"},   {"/mcp", "mcp"},        {"/mcp/", "mcp subtree"},
      {"/mcp/x/y", "mcp subtree"}, {"/mcp/deep/", "deeper"}, {"/mcp/deep", "mcp subtree"},
      {"/MCP", "index"},
  };
  for (const auto& [path, handler] : cases) {
    Reply reply = get(path);
    EXPECT_EQ(reply.result_int(), 200u) << path;
    EXPECT_EQ(reply.body().str(), handler) << path;
  }
}

TEST_F(RouterTest, UncleanPathsRedirectWithTheQueryKept) {
  Reply reply = get("//api//files", "dir=.&x=%20");
  EXPECT_EQ(reply.result_int(), 301u);
  EXPECT_EQ(reply[boost::beast::http::field::location], "/api/files?dir=.&x=%20");

  // The ".." removes /mcp and the "." segment disappears, but the slash before it stays, giving
  // /health/.
  Reply dots = get("/mcp/../health/./");
  EXPECT_EQ(dots[boost::beast::http::field::location], "/health/");

  // The path is held unescaped, so the space has to be escaped again for the Location header.
  Reply escaped = get("/a b//c");
  EXPECT_EQ(escaped[boost::beast::http::field::location], "/a%20b/c");
}

// Paths on both sides of the quick test that lets a clean path through
// without building its cleaned form: each is served as it is exactly when
// cleaning leaves it unchanged, and otherwise redirected to its cleaned form.
TEST_F(RouterTest, OnlyPathsThatCleaningChangesAreRedirected) {
  const char* const paths[] = {"/",     "/a/",    "/a//b", "//",      "/.",      "/./",
                               "/a/.",  "/a/..",  "/a/./b", "/a/../b", "/.hidden", "/..x",
                               "/x..",  "/a./b",  "/...",  "/a/.../", "/a/b/",   "/../a"};
  for (const std::string path : paths) {
    // The expectation comes from cleanRequestPath itself, so this checks that the router agrees
    // with it, not what cleaning should yield. Clean paths reach the "/" handler and answer 200.
    // None of these paths needs escaping, so Location can be compared directly.
    const std::string cleaned = cleanRequestPath(path);
    Reply reply = get(path);
    if (cleaned == path) {
      EXPECT_EQ(reply.result_int(), 200u) << path;
    } else {
      EXPECT_EQ(reply.result_int(), 301u) << path;
      EXPECT_EQ(reply[boost::beast::http::field::location], cleaned) << path;
    }
  }
}

TEST(ReplyHelpers, StatusRepliesAndExactLengths) {
  Reply error = writeError(400, "bad <input> & more");
  EXPECT_EQ(error.result_int(), 400u);
  EXPECT_EQ(error.body().str(), R"({"error":"bad \u003cinput\u003e \u0026 more","ok":false})");
  EXPECT_EQ(error[boost::beast::http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(error[boost::beast::http::field::content_length], std::to_string(error.body().size()));

  Reply empty = writeBytes(200, kMarkdownType, "");
  // An empty body still states its length, so the client knows that nothing follows.
  EXPECT_EQ(empty[boost::beast::http::field::content_length], "0");

  Reply accepted = writeStatus(202);
  EXPECT_EQ(accepted[boost::beast::http::field::content_length], "0");
  EXPECT_EQ(accepted.count(boost::beast::http::field::content_type), 0u);
}

TEST(ReplyHelpers, ReadJsonAppliesTheBodyLimitFirst) {
  std::string path;
  const JsonField fields[] = {{"path", &path}};
  auto decode = [&](std::string body, std::int64_t limit) {
    TestRequest t("POST", "/x", "", std::move(body));
    boost::asio::io_context io;
    // The coroutine runs only inside io.run(), so asking the future for its result before that
    // would block forever.
    auto future = boost::asio::co_spawn(io, readJSON(t.request, limit, fields),
                                        boost::asio::use_future);
    io.run();
    auto result = future.get();
    return result ? std::string("ok") : result.error().message;
  };
  // The body is exactly 12 bytes long, so a limit of 12 accepts it and 11 does not. An empty body
  // passes even with a limit of 0 and counts as success, while a negative limit refuses the two
  // bytes of {}.
  EXPECT_EQ(decode(R"({"path":"a"})", 12), "ok");
  EXPECT_EQ(path, "a");
  EXPECT_EQ(decode(R"({"path":"a"})", 11), "http: request body too large");
  EXPECT_EQ(decode("", 0), "ok");
  EXPECT_EQ(decode("{}", -5), "http: request body too large");
}

}  // namespace
}  // namespace nv
