// The landing page and the skill document, against the real binary.
#include <gtest/gtest.h>

#include <regex>

#include "page/page.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nv::test {
namespace {

// Starts a fresh server for each test. The skill path lies beside the home root, not inside it,
// and no file is created there, so a test that needs one writes it first. Members are destroyed in
// reverse order, so server_ goes before the directory it uses; keep it declared last.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.mkdirs("home");
    skill_ = home_.path() + "/SKILL.md";
    server_ = std::make_unique<ServerProcess>(
        EnvMap{{"VELLIX_HOME_ROOT", home_.path() + "/home"}, {"VELLIX_NUBORA_SKILL", skill_}});
    ASSERT_TRUE(server_->waitReady()) << server_->log();
  }

  TempDir home_;
  std::string skill_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(PageTest, PageServedOnlyAtTheRootAndIndex) {
  for (const char* method : {"GET", "POST"}) {
    // The query string plays no part in choosing the page, and POST is answered like GET.
    for (const char* target : {"/", "/index.html", "/?x=1", "/index.html?dir=."}) {
      Response r = fetch(server_->port(), method, target);
      EXPECT_EQ(r.status, 200u) << method << " " << target;
      EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.body, std::string(kLandingPage)) << target;
    }
  }
  // Near misses: a trailing slash, another letter case or a shortened suffix must not fall back to
  // the page, so the path has to match exactly.
  for (const char* target : {"/index.html/", "/Index.html", "/index.htm", "/favicon.ico", "/a/"}) {
    Response r = fetch(server_->port(), "GET", target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(r.body, R"({"error":"not found","ok":false})") << target;
  }
}

// Checks the compiled-in text directly and needs no server; PageServedOnlyAtTheRootAndIndex ties
// the served bytes to the same constant.
TEST(LandingPage, HoldsWhatAgentsAndPeopleLookFor) {
  const std::string page(kLandingPage);
  EXPECT_NE(page.find(R"(<html lang="zh-CN">)"), std::string::npos);
  EXPECT_NE(page.find(R"(<meta charset="utf-8">)"), std::string::npos);
  EXPECT_NE(page.find(R"(content="width=device-width, initial-scale=1")"), std::string::npos);
  EXPECT_NE(page.find("<title>NuboraOffice智能套件</title>"), std::string::npos);
  EXPECT_NE(page.find("NuboraOffice智能套件已启动"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos) << "loads nothing from elsewhere";
  EXPECT_NE(page.find("@media (max-width: 760px)"), std::string::npos);
  for (const char* colour : {"#172026", "#596773", "#d8dee4", "#f7f9fb", "#0b6bcb", "#0f7b45"}) {
    EXPECT_NE(page.find(colour), std::string::npos) << colour;
  }

  // The four buttons, in order.
  std::vector<std::string> buttons;
  // The raw string needs the delimiter "re" because the pattern itself contains a closing
  // parenthesis followed by a quote, which would end a plain one.
  const std::regex button(R"re(<a class="button" href="([^"]*)">([^<]*)</a>)re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), button); it != std::sregex_iterator();
       ++it) {
    buttons.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  // Each entry joins target and label with a blank, so one comparison covers the number of
  // buttons, their order and both texts.
  EXPECT_EQ(buttons, (std::vector<std::string>{"/mcp MCP 端点", "/skill 查看 Skill",
                                                "/health 健康检查", "/api/files?dir=. 列出根目录"}));

  // The API table's seven endpoints, in order.
  std::vector<std::string> rows;
  // The pattern stops after the second cell, so the wording of later cells in a row may change
  // without breaking the test.
  const std::regex row(R"(<tr><td><code>([^<]*)</code></td><td>([^<]*)</td>)");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator();
       ++it) {
    rows.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"/health GET", "/mcp GET/POST", "/skill GET",
                                             "/api/files?dir=. GET", "/api/mkdir POST",
                                             "/api/cli POST", "/preview?path=... GET"}));

  // The twenty commands, in the page's order.
  const std::size_t start = page.find("可用命令");
  // Narrows the search to the first paragraph after the heading, so that code elements elsewhere
  // on the page are not taken for commands. If the heading is missing, start is npos and substr
  // throws, which fails the test.
  const std::size_t end = page.find("</p>", page.find("<p>", start));
  const std::string list = page.substr(start, end - start);
  std::vector<std::string> commands;
  // The class needs both the underscore, for load_skill, and the hyphen, for add-part and raw-set;
  // a name with any other character would be left out of the list.
  const std::regex code(R"(<code>([a-z_-]+)</code>)");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), code); it != std::sregex_iterator();
       ++it) {
    commands.push_back((*it)[1].str());
  }
  EXPECT_EQ(commands,
            (std::vector<std::string>{"help", "load_skill", "create", "view", "get", "query", "set",
                                      "add", "add-part", "remove", "move", "swap", "batch",
                                      "validate", "merge", "dump", "refresh", "raw", "raw-set",
                                      "import"}));

  // The rules for calling: the platform's ticket, and off the platform a
  // bearer token.
  const std::size_t rules = page.find("<h2>调用规则</h2>");
  // Cut off at the end of the paragraph, so the three phrases must stand together under this
  // heading and not just somewhere on the page.
  const std::string rulesText = page.substr(rules, page.find("</p>", rules) - rules);
  EXPECT_NE(rulesText.find("切勿要求用户提供票据"), std::string::npos) << rulesText;
  EXPECT_NE(rulesText.find("在平台之外运行时"), std::string::npos) << rulesText;
  EXPECT_NE(rulesText.find("<code>Authorization: Bearer 令牌</code>"), std::string::npos)
      << rulesText;

  // The examples are matched with their shell quoting and the backslash that continues the line,
  // so the quotes must stand unescaped in the HTML.
  EXPECT_NE(page.find(R"(-d '{"path":"Reports"}' \)"), std::string::npos);
  EXPECT_NE(page.find(R"(-d '{"args":["create","Reports/test.docx","--type","docx","--json"]}' \)"),
            std::string::npos);
}

TEST_F(PageTest, SkillIsReadOnEveryRequest) {
  // The angle brackets and the ampersand show that the document is sent as it is, without HTML
  // escaping.
  home_.write("SKILL.md", "# Skill\n\nfirst <version> & more\n");
  Response first = fetch(server_->port(), "GET", "/skill");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(first.body, "# Skill\n\nfirst <version> & more\n");

  // The file is replaced while the server runs; a copy kept from the first request would still
  // answer with the old text.
  home_.write("SKILL.md", "second");
  EXPECT_EQ(fetch(server_->port(), "POST", "/skill").body, "second");

  // An empty file is a valid document: it gives 200 with a length of zero, not the error for an
  // unreadable one.
  home_.write("SKILL.md", "");
  Response empty = fetch(server_->port(), "GET", "/skill");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.header("content-length"), "0");
  EXPECT_EQ(empty.body, "");
}

TEST_F(PageTest, UnreadableSkillAnswers500AndNothingElseSuffers) {
  // No skill file has been written at this point, so opening it fails. The expected body holds the
  // path unescaped, which works as long as the temporary path has no character that JSON must
  // escape.
  Response missing = fetch(server_->port(), "GET", "/skill");
  EXPECT_EQ(missing.status, 500u);
  EXPECT_EQ(missing.body,
            R"({"error":"open )" + skill_ + R"(: no such file or directory","ok":false})");

  // With a directory at the same path the failure moves from open to read, and the message changes
  // its first word accordingly.
  home_.mkdirs("SKILL.md");  // a directory opens but cannot be read
  Response directory = fetch(server_->port(), "GET", "/skill");
  EXPECT_EQ(directory.status, 500u);
  EXPECT_EQ(directory.body, R"({"error":"read )" + skill_ + R"(: is a directory","ok":false})");

  // The same process must go on serving its other pages after both failures.
  EXPECT_EQ(fetch(server_->port(), "GET", "/health").status, 200u);
  EXPECT_EQ(fetch(server_->port(), "GET", "/").status, 200u);
}

}  // namespace
}  // namespace nv::test
