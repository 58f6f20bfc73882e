// "/api/cli": decoding, the command check, the argument screen and the reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tool_double.h"

namespace nv::test {
namespace {

using ::testing::ElementsAre;

std::string errorBody(const std::string& message) {
  return R"({"error":")" + message + R"(","ok":false})";
}

class CliEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(doubleEnv(home_));
    ASSERT_TRUE(server_->waitReady());
  }
  // Declared before the server so that it is destroyed after it, since members go in reverse
  // order.
  TempDir home_;
  std::unique_ptr<ServerProcess> server_;
};

// Some rows break two rules to fix the order of the checks. View with a/../b.docx must get the
// command message, so the command is judged before its arguments. The two rows holding both a
// traversal and /etc/passwd differ in argument order, and the first offending argument decides the
// message.
TEST_F(CliEndpointTest, RefusalsComeFirstAndStartNothing) {
  const std::string noArgs = errorBody("body must contain non-empty args array");
  const std::string traversal =
      errorBody("argument contains parent-directory traversal: a/../b.docx");
  struct Case {
    std::string body;
    std::string reply;
  };
  // Every refused command line also asks the double to leave a trace.
  const std::vector<Case> cases = {
      {"", noArgs},
      {"null", noArgs},
      {"{}", noArgs},
      {R"({"args":null})", noArgs},
      {R"({"args":[]})", noArgs},
      {R"({"args":"view"})",
       errorBody(R"(json: cannot unmarshal string into field \"args\" of type array of strings)")},
      {R"({"args":["view","pidfile:ran"],"timeoutSeconds":1.5})",
       errorBody(
           R"(json: cannot unmarshal number 1.5 into field \"timeoutSeconds\" of type integer)")},
      {R"({"args":["view","pidfile:ran"],"timeoutSeconds":"5"})",
       errorBody(R"(json: cannot unmarshal string into field \"timeoutSeconds\" of type integer)")},
      {R"({"args":["View","pidfile:ran"]})",
       errorBody("command is not allowed through HTTP wrapper: View")},
      {R"({"args":["mcp"]})", errorBody("command is not allowed through HTTP wrapper: mcp")},
      {R"({"args":["View","a/../b.docx"]})",
       errorBody("command is not allowed through HTTP wrapper: View")},
      {R"({"args":["view","pidfile:ran","a/../b.docx","/etc/passwd"]})", traversal},
      {R"({"args":["view","pidfile:ran","/etc/passwd","a/../b.docx"]})",
       errorBody("absolute filesystem paths are not allowed; use paths relative to the Nubora "
                 "home mount")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response response = fetch(server_->port(), "POST", "/api/cli", c.body);
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, c.reply);
  }
  // One look after the loop covers all rows, because each pidfile argument names the same file in
  // the home.
  struct stat st {};
  EXPECT_NE(::stat((home_.path() + "/ran").c_str(), &st), 0) << "a refused command line ran";
}

TEST_F(CliEndpointTest, ArgumentsReachTheToolUnchangedWhateverTheMethod) {
  const std::vector<std::string> args = {"view", "args",       "Reports/a.docx",         "--json",
                                         "x=y",  "/body/p[1]", home_.path() + "/in.docx"};
  for (const char* method : {"POST", "GET", "PUT"}) {
    SCOPED_TRACE(method);
    const Response response = fetch(server_->port(), method, "/api/cli", cliBody(args));
    ASSERT_EQ(response.status, 200u) << response.body;
    // The first element is the tool's own path, so this compares the whole argument vector and
    // would show anything added, dropped or reordered.
    EXPECT_THAT(linesWith(parseResult(response).stdoutText, "arg:"),
                ElementsAre(fakeVellixPath(), "view", "args", "Reports/a.docx", "--json", "x=y",
                            "/body/p[1]", home_.path() + "/in.docx"));
  }
}

TEST_F(CliEndpointTest, MemberNamesMatchWithoutRegardToCase) {
  const Response response = fetch(server_->port(), "POST", "/api/cli",
                                  R"({"ARGS":["view","out:hi"],"TimeoutSeconds":30})");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"ok":true,"exitCode":0,"stdout":"hi","stderr":""})");
}

}  // namespace
}  // namespace nv::test
