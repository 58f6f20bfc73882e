// A confined service runs its tool however VELLIX_BIN reaches it: the file
// itself, a symbolic link to it in another folder, or a bare name that PATH
// leads to such a link; and a script whose interpreter lies outside the
// system folders runs once VELLIX_CONFINE_EXEC_PATHS grants the
// interpreter's tree, while without it one start-up line says what to
// grant. Every folder here lies where no rule of the service reaches unless
// these settings make it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <list>
#include <optional>
#include <string>

#include "confine/landlock.h"
#include "outside_premise.h"
#include "runner/tool_double.h"
#include "support/temp_dir.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;

std::string realPathOf(const std::string& path) { return fs::canonical(path).string(); }

// Folders outside the service's rules for one test, made on demand.
class OutsideFolders {
 public:
  explicit OutsideFolders(const TempDir& home)
      : plan_(fullPlan(servicePlaces(home.path(), "/nonexistent/vellix"))) {
    parent_ = outsideParent(plan_, why_);
  }

  // Empty when the folders can be made where no rule reaches; else why not.
  std::string premiseFailure() const {
    return parent_.empty() ? "no folder here lies outside the service's rules: " + why_ : "";
  }

  // A fresh folder, checked to lie outside every rule.
  const TempDir& make() {
    const TempDir& folder = folders_.emplace_back(parent_);
    const std::string rule = ruleReaching(plan_, folder.path(), everyFileRight());
    EXPECT_EQ(rule, "") << "the service's rule for " << rule << " reaches " << folder.path();
    return folder;
  }

 private:
  LandlockPlan plan_;
  std::string parent_;
  std::string why_;
  std::list<TempDir> folders_;
};

// A tool of folders outside the service's rules, in a home of its own; only
// where Landlock confines folders at all.
class OutsideTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const LandlockOffer offer = probeLandlock();
    if (offer.abi < 2) {
      GTEST_SKIP() << "the tool's folders are confined only from Landlock ABI 2 on, and this "
                   << "kernel has "
                   << (offer.abi == 0 ? offer.whyNone : "ABI " + std::to_string(offer.abi));
    }
    ASSERT_EQ(outside.premiseFailure(), "");
  }

  TempDir home;
  OutsideFolders outside{home};
};

TEST_F(OutsideTool, RunsConfinedHoweverVellixBinReachesIt) {
  // ~/apps/vellix/bin/vellix, with links to it on PATH and in the home.
  const TempDir& apps = outside.make();
  const TempDir& links = outside.make();
  apps.mkdirs("vellix/bin");
  const std::string tool = apps.path() + "/vellix/bin/vellix";
  fs::copy_file(fakeVellixPath(), tool);
  links.mkdirs("bin");
  fs::create_symlink(tool, links.path() + "/bin/vellix");
  fs::create_symlink(links.path() + "/bin/vellix", links.path() + "/bin/vellix-again");
  home.mkdirs("tools");
  fs::create_symlink(tool, home.path() + "/tools/vellix");
  const std::string systemPath = "/usr/local/bin:/usr/bin:/bin";

  struct Case {
    std::string vellixBin;
    std::string searchPath;
  };
  const Case cases[] = {
      {tool, systemPath},
      {links.path() + "/bin/vellix", systemPath},
      {links.path() + "/bin/vellix-again", systemPath},
      {"vellix", links.path() + "/bin:" + systemPath},
      {"tools/vellix", systemPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vellixBin + " with PATH " + c.searchPath);
    ServerProcess server(doubleEnv(
        home,
        {{"VELLIX_BIN", c.vellixBin}, {"PATH", c.searchPath}, {"FAKE_VELLIX_ACTIONS", "out:ran"}}));
    ASSERT_TRUE(server.waitReady());
    const ParsedResult result = parseResult(runCli(server.port(), {"help"}));
    EXPECT_TRUE(result.ok) << result.stderrText << server.log();
    EXPECT_EQ(result.stdoutText, "ran");
  }
}

TEST_F(OutsideTool, AScriptsInterpreterOutsideTheRulesIsNamedAtStartAndExecPathsAdmitIt) {
  // An interpreter in a tree of its own, as a user's own Python would be,
  // reached through a link on PATH.
  const TempDir& tree = outside.make();
  tree.mkdirs("shell/bin");
  const std::string shell = realPathOf(tree.path()) + "/shell/bin/sh";
  fs::copy_file(realPathOf("/bin/sh"), shell);
  const TempDir& onPath = outside.make();
  fs::create_symlink(shell, onPath.path() + "/nvsh");
  const TempDir& tools = outside.make();
  tools.write("bin/by-env", "#!/usr/bin/env nvsh\necho \"interpreted $*\"\n");
  tools.write("bin/direct", "#!" + shell + " -e\necho \"interpreted $*\"\n");
  for (const char* script : {"bin/by-env", "bin/direct"}) {
    fs::permissions(tools.path() + "/" + script, fs::perms::owner_all, fs::perm_options::add);
  }
  const std::string treeRoot = realPathOf(tree.path()) + "/shell";
  const std::string named = "the tool's interpreter " + shell +
                            " cannot be read under confinement: add " + treeRoot +
                            " to VELLIX_CONFINE_EXEC_PATHS";

  struct Case {
    std::string script;
    std::string execPaths;
    bool runs;
  };
  const Case cases[] = {
      {"bin/by-env", "", false},
      {"bin/direct", "", false},
      {"bin/by-env", treeRoot, true},
      {"bin/direct", "/nonexistent-nv:" + treeRoot, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + " with VELLIX_CONFINE_EXEC_PATHS " + c.execPaths);
    ServerProcess server(doubleEnv(home, {{"VELLIX_BIN", tools.path() + "/" + c.script},
                                          {"PATH", onPath.path() + ":/usr/bin:/bin"},
                                          {"VELLIX_CONFINE_EXEC_PATHS", c.execPaths}}));
    ASSERT_TRUE(server.waitReady());
    const Response response = runCli(server.port(), {"help"});
    if (c.runs) {
      EXPECT_EQ(response.status, 200u) << response.body;
      EXPECT_EQ(parseResult(response).stdoutText, "interpreted help\n");
      EXPECT_TRUE(server.logLinesWith("interpreter").empty()) << server.log();
    } else {
      // The launch fails or the interpreter does, depending on which of them
      // the kernel refuses first; either way nothing is interpreted.
      EXPECT_NE(response.status, 200u) << response.body;
      EXPECT_EQ(response.body.find("interpreted"), std::string::npos) << response.body;
      EXPECT_EQ(server.logLinesWith(named).size(), 1u) << server.log();
    }
  }
}

}  // namespace
}  // namespace nv::test
