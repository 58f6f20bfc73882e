// "/preview": refusals, the existence test, and the tool's HTML passed through.
#include <gtest/gtest.h>

#include <filesystem>

#include "tool_double.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;

std::string errorBody(const std::string& message) {
  return R"({"error":")" + message + R"(","ok":false})";
}

class PreviewTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE may only be used in a void function. The server must be up
  // before preview() asks it for a port.
  void start(EnvMap extra = {}) {
    server_ = std::make_unique<ServerProcess>(doubleEnv(home_, std::move(extra)));
    ASSERT_TRUE(server_->waitReady());
  }
  Response preview(const std::string& target) { return fetch(server_->port(), "GET", target); }

  // Members are destroyed in reverse order, so the server goes before the home it works on.
  TempDir home_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(PreviewTest, RefusalsAndMissingFilesStartNothing) {
  home_.write("doc.docx", "x");
  home_.mkdirs("d");
  // The link itself exists but its target does not, so this pins that existence is judged through
  // the link.
  fs::create_symlink("nowhere.docx", home_.path() + "/dangling.docx");
  // Any tool run would carry out this action, so the missing "ran" at the end shows that no
  // refused request got as far as the tool.
  start({{"FAKE_VELLIX_ACTIONS", "pidfile:ran"}});
  const std::string empty = errorBody("empty path");
  const std::string missing = errorBody("file does not exist");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/preview", empty},
      {"/preview?path=", empty},
      {"/preview?path=.", empty},
      {"/preview?path=/", empty},
      {"/preview?path=../x", errorBody("path must stay inside the Nubora home mount")},
      {"/preview?path=missing.docx", missing},
      {"/preview?path=dangling.docx", missing},
      {"/preview?path=doc.docx/x", missing},
      // A NUL byte must not shorten the name to one that exists.
      {"/preview?path=doc.docx%2500", missing},
      // A backslash decoded from "%5C" is part of a name: a file "\" in d,
      // and a folder "..\" in the home, neither of which exists.
      {"/preview?path=d%2F%255c", missing},
      {"/preview?path=..%255c%2Fx", missing},
  };
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target);
    const Response response = preview(target);
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.body, body);
  }
  EXPECT_FALSE(fs::exists(home_.path() + "/ran"));
}

// The file exists here, so the existence test cannot be what refuses it: the message must come
// from the separate check on where the path leads.
TEST_F(PreviewTest, ANameThatExistsIsStillRefusedWhereItsBackslashesWouldLeadOut) {
  // The tool may take a backslash for a separator, and read "..\/x" as
  // "../x", which leaves the home.
  home_.write("..\\/x", "x");
  start({{"FAKE_VELLIX_ACTIONS", "pidfile:ran"}});
  // Decoded once this is "..%5c/x", the form the message quotes; decoded again it is "..\/x", the
  // name written above.
  const Response response = preview("/preview?path=..%255c%2Fx");
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body, errorBody("path leaves the home root: ..%5c/x"));
  EXPECT_FALSE(fs::exists(home_.path() + "/ran"));
}

TEST_F(PreviewTest, TheToolsHtmlPassesThroughByteForByte) {
  // The explicit length keeps the bytes after the NUL, and 0xff is never valid UTF-8, so decoding
  // and encoding the text again would change it.
  const std::string html = std::string("<p>Grüße</p>\n\xff\x00 end", 20);
  home_.write("Reports/a.docx", html);
  home_.write("Reports/empty.docx", "");
  std::string big;  // held by the service in many blocks
  while (big.size() < (2u << 20)) big += html + std::to_string(big.size());
  home_.write("big.docx", big);
  fs::create_symlink("Reports/a.docx", home_.path() + "/link.docx");
  start({{"FAKE_VELLIX_ACTIONS", "err:warning"}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/preview?path=Reports/a.docx", html},
      {"/preview?path=/Reports%5Ca.docx", html},
      {"/preview?path=link.docx", html},
      {"/preview?path=Reports/empty.docx", ""},
      {"/preview?path=big.docx", big},
  };
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target);
    // Sent as a POST, unlike preview(), to show that the method and a request body make no
    // difference.
    const Response response = fetch(server_->port(), "POST", target, "ignored body");
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.header("content-length"), std::to_string(body.size()));
    // Compared as a bool so that a failure does not print megabytes of binary.
    EXPECT_TRUE(response.body == body) << "body differs";
  }
}

TEST_F(PreviewTest, TheToolGetsTheCleanedRelativePath) {
  home_.write("Reports/a.docx", "<p/>");
  start({{"FAKE_VELLIX_ACTIONS", "args exit:5"}});
  // Decoded, this is "/Reports\.\a.docx". A backslash encoded once counts as a separator, so
  // cleaning leaves "Reports/a.docx".
  const Response response = preview("/preview?path=%2FReports%5C.%5Ca.docx");
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body, R"({"ok":false,"exitCode":5,"stdout":"arg:)" + fakeVellixPath() +
                               R"(\narg:view\narg:Reports/a.docx\narg:html\n","stderr":""})");
}

// A folder passes the existence test, so this refusal is the tool's own, with its exit code and
// stderr.
TEST_F(PreviewTest, ADirectoryIsHandedToTheTool) {
  home_.mkdirs("Reports");
  start();
  const Response response = preview("/preview?path=Reports");
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body, R"({"ok":false,"exitCode":2,"stdout":"","stderr":"not a document"})");
}

TEST_F(PreviewTest, RunsUnderTheDefaultLimit) {
  home_.write("a.docx", "<p/>");
  start({{"FAKE_VELLIX_ACTIONS", "sleep:10000"}, {"VELLIX_TIMEOUT_SECONDS", "1"}});
  const Response response = preview("/preview?path=a.docx");
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body, errorBody("vellix command timed out"));
}

}  // namespace
}  // namespace nv::test
