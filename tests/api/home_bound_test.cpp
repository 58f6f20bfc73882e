// The home root holds for what paths resolve to: every endpoint and the MCP
// relay, with the stand-in tool, through symbolic links that leave the home
// root and links that stay inside it; and MCP tool arguments screened as
// command-line arguments are.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Checks that paths are judged by where symbolic links lead, through listing, creation, the
// command line, preview and the MCP relay alike. Each test prepares a home full of links beside an
// outside folder, starts a server with the confinement settings it needs, and sends requests
// through several entrances. Refusals are compared word for word, and snapshots of the whole tree
// before and after show that a refused request changed nothing. Permitted requests are checked by
// the files they leave at the links' real targets.
std::string jsonText(const std::string& text) { return json::serialize(json::value(text)); }

// The message is escaped here, so callers pass plain text, unlike a helper that pastes it in raw.
std::string errorBody(const std::string& message) {
  return R"({"error":)" + jsonText(message) + R"(,"ok":false})";
}

// The id is the one that toolCall sends, since a JSON-RPC reply repeats its request's id. The code
// is the standard one for invalid parameters.
std::string mcpError(const std::string& message) {
  return R"({"error":{"code":-32602,"message":)" + jsonText(message) +
         R"(},"id":1,"jsonrpc":"2.0"})";
}

// The path is repeated exactly as the client wrote it, including a trailing slash or a prefix such
// as "src=", and not in its resolved form.
std::string leaves(const std::string& clientPath) {
  return "path leaves the home root: " + clientPath;
}

// The arguments go in as raw text, so they must already be a valid JSON value.
std::string toolCall(const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vellix",)"
         R"("arguments":)" +
         arguments + "}}";
}

std::string cliBody(const std::vector<std::string>& args) {
  json::array list;
  for (const std::string& arg : args) list.emplace_back(arg);
  return json::serialize(json::object{{"args", std::move(list)}});
}

// Every entry below `root`, links not followed, with its kind, size and
// modification time: equal before and after exactly when nothing changed.
std::string treeState(const std::string& root) {
  std::string state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto status = entry.symlink_status();
    state += entry.path().string() + " " + std::to_string(static_cast<int>(status.type()));
    // Size and time are read for regular files alone. Links fail this test because their own
    // status is used, so a dangling or looping link is recorded by path and kind without being
    // opened.
    if (status.type() == fs::file_type::regular) {
      state += " " + std::to_string(entry.file_size()) + " " +
               std::to_string(entry.last_write_time().time_since_epoch().count());
    }
    state += "\n";
  }
  return state;
}

// A home root beside a folder outside it, and links in the home that lead
// out of it or stay inside.
class HomeBound : public ::testing::Test {
 protected:
  // No server is started here, because the tests differ in the environment they give it.
  void SetUp() override {
    temp_.mkdirs("home/docs");
    temp_.mkdirs("outside");
    home_ = temp_.path() + "/home";
    outside_ = temp_.path() + "/outside";
    makeDocument(outside_ + "/o.docx");
    makeDocument(home_ + "/docs/d.docx");
    fs::create_directory_symlink(outside_, home_ + "/out");
    // A relative target is resolved from the folder that holds the link, so this reaches the same
    // place as the absolute link above.
    fs::create_directory_symlink("../outside", home_ + "/up");
    fs::create_directory_symlink("/tmp", home_ + "/tmp");
    fs::create_directory_symlink("/etc", home_ + "/etc");
    // The target does not exist yet: creating a document through this link would make new.docx
    // outside the home.
    fs::create_symlink(outside_ + "/new.docx", home_ + "/dangling.docx");
    // The link names itself, so following it never arrives anywhere.
    fs::create_symlink("loop", home_ + "/loop");
    fs::create_directory_symlink(home_ + "/docs", home_ + "/in");
    fs::create_directory_symlink("docs", home_ + "/rel");
  }

  static void makeDocument(const std::string& path) {
    // The path is put in single quotes for the shell and must not contain one itself.
    const std::string command =
        std::string(VELLIX_LITE_BINARY) + " create '" + path + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Must run before any request helper, as they all take the port from the server made here.
  void start(EnvMap extra = {}) {
    extra.emplace("VELLIX_HOME_ROOT", home_);
    extra.emplace("VELLIX_BIN", VELLIX_LITE_BINARY);
    server_ = std::make_unique<ServerProcess>(std::move(extra));
    ASSERT_TRUE(server_->waitReady()) << server_->log();
  }

  Response get(const std::string& target) { return fetch(server_->port(), "GET", target); }
  Response post(const std::string& target, const std::string& body) {
    return fetch(server_->port(), "POST", target, body);
  }
  Response cli(const std::vector<std::string>& args) { return post("/api/cli", cliBody(args)); }
  Response mcp(const std::string& arguments) { return post("/mcp", toolCall(arguments)); }

  // Fails the test unless the reply is a tool result that is no error.
  static void expectToolSucceeds(const Response& response) {
    EXPECT_EQ(response.status, 200u);
    boost::system::error_code ec;
    const json::value reply = json::parse(response.body, ec);
    // A body that does not parse, or a reply with an error in place of a result, leaves this null,
    // and the check below then prints the body.
    const json::value* result = ec ? nullptr : reply.as_object().if_contains("result");
    EXPECT_TRUE(result != nullptr && !result->at("isError").as_bool())
        << "no successful tool result: " << response.body;
  }

  // Declared ahead of the server so that the tree is removed after the server object is destroyed.
  TempDir temp_;
  std::string home_;
  std::string outside_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(HomeBound, PathsThroughLinksThatLeaveTheHomeAreRefusedEverywhere) {
  start();
  // A name under /tmp that nothing else uses, to see that nothing is made.
  const std::string tmpName = fs::path(temp_.path()).filename().string() + "-made";
  // Taken before the table is built, because building it is what sends the requests.
  const std::string before = treeState(temp_.path());

  struct Case {
    std::string what;
    Response response;
    std::string clientPath;
  };
  // The requests run in order while this list is initialized; the loop below merely compares
  // stored replies. Absolute paths under the home are included because their text alone looks
  // acceptable, and "src=up/o.docx" because the path there begins after the equals sign.
  const std::vector<Case> cases = {
      {"list", get("/api/files?dir=out"), "out"},
      {"list", get("/api/files?dir=up/"), "up/"},
      {"list", get("/api/files?dir=tmp"), "tmp"},
      {"list", get("/api/files?dir=etc"), "etc"},
      {"list", get("/api/files?dir=loop"), "loop"},
      {"mkdir", post("/api/mkdir", R"({"path":"out/newdir"})"), "out/newdir"},
      {"mkdir", post("/api/mkdir", R"({"path":"up/a/b"})"), "up/a/b"},
      {"mkdir", post("/api/mkdir", R"({"path":"tmp/)" + tmpName + R"("})"), "tmp/" + tmpName},
      {"cli", cli({"create", "out/made.docx"}), "out/made.docx"},
      {"cli", cli({"create", "dangling.docx"}), "dangling.docx"},
      {"cli", cli({"create", home_ + "/out/abs.docx"}), home_ + "/out/abs.docx"},
      {"cli", cli({"create", "tmp/" + tmpName}), "tmp/" + tmpName},
      {"cli", cli({"view", "out/o.docx", "text"}), "out/o.docx"},
      {"cli", cli({"view", "etc/hostname"}), "etc/hostname"},
      {"cli", cli({"view", "docs/d.docx", "src=up/o.docx"}), "src=up/o.docx"},
      {"cli", cli({"view", "loop/x.docx"}), "loop/x.docx"},
      {"preview", get("/preview?path=out/o.docx"), "out/o.docx"},
      {"preview", get("/preview?path=etc/hostname"), "etc/hostname"},
      {"preview", get("/preview?path=dangling.docx"), "dangling.docx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + " " + c.clientPath);
    EXPECT_EQ(c.response.status, 400u);
    EXPECT_EQ(c.response.body, errorBody(leaves(c.clientPath)));
  }

  // In out/../outside/o.docx, folding the text first would give home/outside/o.docx, which is
  // inside. Followed step by step, out leads to the outside folder, the two dots to its parent,
  // and the rest to the real outside document. The last row hides its path in a nested property
  // and behind an equals sign.
  const std::vector<std::pair<std::string, std::string>> mcpCases = {
      {R"({"command":"add","file":"out/o.docx","args":["/body"],"type":"paragraph",)"
       R"("prop":{"text":"changed"}})",
       "out/o.docx"},
      {R"({"command":"view","file":"etc/hostname"})", "etc/hostname"},
      // The tool steps back from where the link led, not to the home.
      {R"({"command":"add","file":"out/../outside/o.docx","args":["/body"],)"
       R"("type":"paragraph","prop":{"text":"changed"}})",
       "out/../outside/o.docx"},
      {R"({"command":"create","args":["up/m.docx"]})", "up/m.docx"},
      {R"({"command":"create","file":"dangling.docx"})", "dangling.docx"},
      {R"({"command":"create","file":")" + home_ + R"(/tmp/)" + tmpName + R"("})",
       home_ + "/tmp/" + tmpName},
      {R"({"command":"view","file":"docs/d.docx","prop":{"a":"x=out/o.docx"}})", "x=out/o.docx"},
  };
  for (const auto& [arguments, clientPath] : mcpCases) {
    SCOPED_TRACE(arguments);
    const Response response = mcp(arguments);
    // The relay reports a refusal inside a JSON-RPC reply, so the HTTP status stays 200 where the
    // other endpoints answer 400.
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, mcpError(leaves(clientPath)));
  }

  EXPECT_EQ(treeState(temp_.path()), before);
  // The snapshot does not follow the link to /tmp, so that folder needs its own look. The link's
  // own status is used, so even a dangling link left there would be found.
  EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/" + tmpName)));
}

// The steps build on each other: a.docx is created through one link, changed through it by the
// relay, and then read through the other link and in the preview. Finding the added text shows
// that all of them reach the same document.
TEST_F(HomeBound, LinksThatStayInsideTheHomeWorkEverywhere) {
  start();
  for (const char* dir : {"in", "rel", "in/"}) {
    SCOPED_TRACE(dir);
    const Response listing = get(std::string("/api/files?dir=") + dir);
    EXPECT_EQ(listing.status, 200u);
    EXPECT_NE(listing.body.find(R"("name":"d.docx")"), std::string::npos) << listing.body;
  }
  // Both missing levels are made beyond the link, so they appear under docs.
  EXPECT_EQ(post("/api/mkdir", R"({"path":"in/made/deeper"})").status, 200u);
  EXPECT_TRUE(fs::is_directory(home_ + "/docs/made/deeper"));

  EXPECT_EQ(cli({"create", "in/a.docx"}).status, 200u);
  // An absolute path is accepted when it lies under the home, also when it passes through a link.
  EXPECT_EQ(cli({"create", home_ + "/rel/b.docx"}).status, 200u);
  EXPECT_TRUE(fs::is_regular_file(home_ + "/docs/a.docx"));
  EXPECT_TRUE(fs::is_regular_file(home_ + "/docs/b.docx"));

  expectToolSucceeds(mcp(R"({"command":"add","file":"in/a.docx","args":["/body"],)"
                         R"("type":"paragraph","prop":{"text":"Through a link"}})"));
  expectToolSucceeds(mcp(R"({"command":"create","args":[")" + home_ + R"(/in/c.docx"]})"));
  EXPECT_TRUE(fs::is_regular_file(home_ + "/docs/c.docx"));

  const Response view = cli({"view", "rel/a.docx", "text"});
  EXPECT_EQ(view.status, 200u);
  EXPECT_NE(view.body.find("Through a link"), std::string::npos) << view.body;
  const Response preview = get("/preview?path=in/a.docx");
  EXPECT_EQ(preview.status, 200u);
  EXPECT_NE(preview.body.find("Through a link"), std::string::npos) << preview.body;
}

TEST_F(HomeBound, ConfineOffFollowsLinksAsBefore) {
  start({{"VELLIX_CONFINE", "off"}});
  const Response listing = get("/api/files?dir=out");
  EXPECT_EQ(listing.status, 200u);
  EXPECT_NE(listing.body.find(R"("name":"o.docx")"), std::string::npos) << listing.body;
  EXPECT_EQ(cli({"create", "out/made.docx"}).status, 200u);
  // With confinement off the document is really written to the outside folder, so the link was
  // followed and not just tolerated.
  EXPECT_TRUE(fs::is_regular_file(outside_ + "/made.docx"));
  EXPECT_EQ(post("/api/mkdir", R"({"path":"up/newdir"})").status, 200u);
  EXPECT_TRUE(fs::is_directory(outside_ + "/newdir"));
  expectToolSucceeds(mcp(R"({"command":"view","file":"out/o.docx","args":["text"]})"));
  EXPECT_EQ(get("/preview?path=out/o.docx").status, 200u);
  // The text of the arguments is still screened.
  EXPECT_EQ(mcp(R"({"command":"create","args":["../escape.docx"]})").body,
            mcpError("argument contains parent-directory traversal: ../escape.docx"));
}

TEST_F(HomeBound, ConfinePathsAdmitsItsFolders) {
  // The setting names the real folder, not the links, so both the absolute link and the relative
  // one are admitted through it.
  start({{"VELLIX_CONFINE_PATHS", outside_}});
  EXPECT_EQ(get("/api/files?dir=out").status, 200u);
  EXPECT_EQ(get("/api/files?dir=up").status, 200u);
  EXPECT_EQ(cli({"create", "out/made.docx"}).status, 200u);
  EXPECT_TRUE(fs::is_regular_file(outside_ + "/made.docx"));
  // The document was created through out and is opened through up, which shows that both links
  // arrive at the same admitted folder.
  expectToolSucceeds(mcp(R"({"command":"view","file":"up/made.docx"})"));
  // Other folders stay out.
  EXPECT_EQ(get("/api/files?dir=etc").body, errorBody(leaves("etc")));
}

// Every string of a tool call's arguments, at any depth, is screened as an
// "/api/cli" argument is, with the same message, before anything reaches
// the tool.
TEST_F(HomeBound, ToolArgumentsAreScreenedAsCommandArgumentsAre) {
  start();
  const std::string before = treeState(temp_.path());
  struct Case {
    std::string arguments;
    std::string offending;  // the string that /api/cli refuses the same way
  };
  // The rows place the offending string in a nested array, in a property and in an object within a
  // property. It may also follow an equals sign or a colon, and may use a backslash as separator.
  const std::vector<Case> cases = {
      {R"({"command":"create","args":["../escape.docx"]})", "../escape.docx"},
      {R"({"command":"create","args":[")" + outside_ + R"(/x.docx"]})", outside_ + "/x.docx"},
      {R"({"command":"create","args":["ok.docx",["a/../../escape.docx"]]})", "a/../../escape.docx"},
      {R"({"command":"add","file":"docs/d.docx","args":["/body"],"type":"paragraph",)"
       R"("prop":{"text":"x","src":"img=../outside/p.png"}})",
       "img=../outside/p.png"},
      {R"({"command":"create","file":"docs/e.docx","prop":{"deep":{"x":"/etc/passwd"}}})",
       "/etc/passwd"},
      {R"({"command":"create","args":["x=)" + outside_ + R"(/e.docx"]})",
       "x=" + outside_ + "/e.docx"},
      {R"({"command":"view","file":"docs/d.docx","args":["--out:..\\o.txt"]})", "--out:..\\o.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The command endpoint supplies the expected message, so the two entrances are compared with
    // each other and no wording is fixed here. The view command is allowed, which leaves the
    // argument as the reason for the refusal.
    const Response refusal = cli({"view", c.offending});
    ASSERT_EQ(refusal.status, 400u);
    const std::string message(json::parse(refusal.body).at("error").as_string());
    EXPECT_EQ(mcp(c.arguments).body, mcpError(message));
  }
  // Some rows ask for a create or an add, so an unchanged tree shows that those calls were stopped
  // before any document was written.
  EXPECT_EQ(treeState(temp_.path()), before);
}

}  // namespace
}  // namespace nv::test
