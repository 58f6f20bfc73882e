// What a launch of the tool runs, found at start: the real file behind
// however VELLIX_BIN is written, and a script's interpreter.
#include "confine/tool_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace nv {
namespace {

namespace fs = std::filesystem;

// Sets PATH for the life of the object.
class SearchPath {
 public:
  explicit SearchPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  // setenv acts on the whole process, so without this the next test would search this one's
  // folders.
  ~SearchPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class ToolFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected results are real paths; were the temporary folder itself reached through a link,
    // the raw path would not match them.
    root_ = fs::canonical(dir_.path()).string();
    // The literal is split because "\x7fE" would read the E as a further hex digit. With no "#!"
    // in front, the file counts as no script.
    dir_.write("apps/tool/bin/vellix",
               "\x7f"
               "ELF binary");
    dir_.write("apps/shell/bin/sh",
               "\x7f"
               "ELF interpreter");
    // The name to look up is nvsh: the -S option and the assignment LANG=C before it are passed
    // over, and PATH leads through links/nvsh and sh-link to apps/shell/bin/sh.
    dir_.write("apps/tool/bin/by-env", "#!/usr/bin/env -S LANG=C nvsh -x\nrest\n");
    // The blank after "#!" and the two before the option must not end up in the interpreter's
    // path.
    dir_.write("apps/tool/bin/direct", "#! " + root_ + "/links/sh-link  -e\n");
    dir_.write("apps/tool/bin/env-only", "#!/usr/bin/env\n");
    dir_.write("apps/tool/bin/lost", "#!/nonexistent-nv/sh\n");
    dir_.mkdirs("links");
    dir_.mkdirs("home/tools");
    for (const char* file :
         {"apps/tool/bin/vellix", "apps/shell/bin/sh", "apps/tool/bin/by-env",
          "apps/tool/bin/direct", "apps/tool/bin/env-only", "apps/tool/bin/lost"}) {
      fs::permissions(root_ + "/" + file, fs::perms::owner_all, fs::perm_options::add);
    }
    fs::create_symlink(root_ + "/apps/tool/bin/vellix", root_ + "/links/vellix");
    // A relative target is read from the link's own folder, so this makes a chain of two links.
    fs::create_symlink("vellix", root_ + "/links/vellix-again");
    fs::create_symlink(root_ + "/apps/shell/bin/sh", root_ + "/links/sh-link");
    fs::create_symlink("sh-link", root_ + "/links/nvsh");
    fs::create_symlink(root_ + "/apps/tool/bin/vellix", root_ + "/home/tools/vellix");
  }

  test::TempDir dir_;
  std::string root_;
};

TEST_F(ToolFilesTest, TheRealFileIsFoundAsALaunchFindsIt) {
  const SearchPath path("relative:" + root_ + "/links:/usr/bin");
  const std::string tool = root_ + "/apps/tool/bin/vellix";
  const std::pair<std::string, std::string> cases[] = {
      {tool, tool},
      {root_ + "/links/vellix", tool},
      {root_ + "/links/vellix-again", tool},
      {root_ + "/links/../links/./vellix", tool},
      {"vellix-again", tool},       // through PATH
      {"tools/vellix", tool},       // in the home root
      {"nonexistent-nv-tool", ""},  // in no PATH folder
      {root_ + "/missing", ""},
  };
  for (const auto& [vellixBin, real] : cases) {
    EXPECT_EQ(findToolFiles(vellixBin, root_ + "/home").realFile, real) << vellixBin;
  }
}

TEST_F(ToolFilesTest, AScriptsInterpreterIsFoundThroughEnvAndLinks) {
  const SearchPath path(root_ + "/links:/usr/bin");
  const std::string shell = root_ + "/apps/shell/bin/sh";
  const std::pair<std::string, std::string> cases[] = {
      {"apps/tool/bin/vellix", ""},  // no script
      {"apps/tool/bin/by-env", shell}, {"apps/tool/bin/direct", shell},
      {"apps/tool/bin/env-only", ""},  {"apps/tool/bin/lost", ""},
  };
  for (const auto& [file, interpreter] : cases) {
    EXPECT_EQ(findToolFiles(root_ + "/" + file, "/").interpreter, interpreter) << file;
  }
}

// The file name is cut off, then a last folder named bin: /home/u/py/bin/python3 gives /home/u/py.
// For /bin/sh that second cut would leave the root, so /bin stays; /sh, directly in the root, does
// give "/".
TEST(InterpreterTree, TheFolderAboveItsBin) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/py/bin/python3", "/home/u/py"},
      {"/home/u/py/python3", "/home/u/py"},
      {"/opt/bin/sh", "/opt"},
      {"/bin/sh", "/bin"},
      {"/sh", "/"},
  };
  for (const auto& [interpreter, tree] : cases) {
    EXPECT_EQ(interpreterTree(interpreter), tree) << interpreter;
  }
}

}  // namespace
}  // namespace nv
