/*
 * Checks how one command argument turns into the file paths it may name, and where those paths
 * lead on disk. A text is first read for the values embedded in it, then joined to the home root
 * or dropped, then followed through symbolic links as far as the disk goes; resolveOperand is
 * expected to give the outcome of these steps in one call. The tests that touch the disk build a
 * tree in a temporary directory and start from its canonical path, since a link above that
 * directory would otherwise alter the expected results.
 */
#include "sandbox/tool_args.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nv {
namespace {

using Paths = std::vector<std::string>;

// An absolute text counts only when it is the home root or lies below it at a slash, so
// "/srv/homely/a.docx" gives nothing. The whole text and its embedded value are judged apart:
// "--prop=/body" is itself a relative name and is kept, while its value "/body" is outside and
// dropped. Dots and double slashes stay as written.
TEST(ToolArgPaths, TakesRelativeAndHomeAbsoluteTextsAndEmbeddedValues) {
  const std::string home = "/srv/home";
  const struct {
    std::string arg;
    Paths paths;
  } cases[] = {
      {"a.docx", {"/srv/home/a.docx"}},
      {"./Reports//a.docx", {"/srv/home/./Reports//a.docx"}},
      {"Reports\\a.docx", {"/srv/home/Reports/a.docx"}},
      {"/srv/home/a.docx", {"/srv/home/a.docx"}},
      {"/srv/home", {"/srv/home"}},
      {"/body", {}},
      {"/", {}},
      {"/srv/homely/a.docx", {}},
      {"", {}},
      {"src=b.docx", {"/srv/home/src=b.docx", "/srv/home/b.docx"}},
      {"--out:/srv/home/c.xlsx", {"/srv/home/--out:/srv/home/c.xlsx", "/srv/home/c.xlsx"}},
      {"--prop=/body", {"/srv/home/--prop=/body"}},
      {"x:/srv/home/c", {"/srv/home/x:/srv/home/c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(toolArgPaths(c.arg, home), c.paths);
  }
  // With "/" as the home root the same "/body" is inside, and the join must not double the slash.
  EXPECT_EQ(toolArgPaths("/body", "/"), Paths{"/body"});
}

TEST(ResolveExistingPrefix, FollowsLinksAsFarAsThePathExists) {
  test::TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  dir.mkdirs("home/Reports");
  dir.mkdirs("outside");
  dir.write("home/Reports/a.docx", "x");
  ASSERT_EQ(::symlink("Reports", (root + "/home/r").c_str()), 0);
  ASSERT_EQ(::symlink("Reports/a.docx", (root + "/home/file-link").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/outside").c_str(), (root + "/home/away").c_str()), 0);
  // "outside" exists but "new" does not, so resolution has to carry on through a link whose target
  // is missing.
  ASSERT_EQ(::symlink("../outside/new/deeper", (root + "/home/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (root + "/home/loop").c_str()), 0);

  // The last row gives its length, 20 characters and the NUL, because a plain literal would end
  // before the NUL. A system call would stop there too and find a.docx, yet the path must count as
  // missing.
  const struct {
    std::string path;
    std::string resolved;
    bool exists;
    bool regularFile;
  } cases[] = {
      {"/home/Reports/a.docx", "/home/Reports/a.docx", true, true},
      {"/home/r/a.docx", "/home/Reports/a.docx", true, true},
      {"/home/file-link", "/home/Reports/a.docx", true, true},
      {"/home/Reports", "/home/Reports", true, false},
      {"/home/r/missing/b.docx", "/home/Reports/missing/b.docx", false, false},
      {"/home/away/x.docx", "/outside/x.docx", false, false},
      {"/home/dangling", "/outside/new/deeper", false, false},
      {"/home/dangling/more", "/outside/new/deeper/more", false, false},
      {"/home/Reports/a.docx/below", "/home/Reports/a.docx/below", false, false},
      // ".." steps back from where the link led, not lexically.
      {"/home/away/../x", "/x", false, false},
      {"/home/r/../r/./a.docx", "/home/Reports/a.docx", true, true},
      {"/home/Reports/a.docx/.", "/home/Reports/a.docx", true, false},
      {std::string("/home/Reports/a.docx\0", 21), std::string("/home/Reports/a.docx\0", 21),
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = resolveExistingPrefix(root + c.path);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->path, root + c.resolved);
    EXPECT_EQ(got->exists, c.exists);
    EXPECT_EQ(got->regularFile, c.regularFile);
  }
  // The link names itself, so following it never ends; this must come back as an error, not as a
  // path that does not exist.
  const auto loop = resolveExistingPrefix(root + "/home/loop/x");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "too many levels of symbolic links");
}

// The whole text comes first, then what follows the first "=", then, for a text that starts with a
// dash, what follows a ":". So "-o=x:y" gives three values, while "x:y" without the dash gives
// just itself.
TEST(ArgumentValues, ReadsKeyValueAndOptionValuesAsTheToolDoes) {
  using Values = std::vector<std::string_view>;
  const struct {
    std::string_view arg;
    Values values;
  } cases[] = {
      {"a.docx", {"a.docx"}},
      {"src=b.docx", {"src=b.docx", "b.docx"}},
      {"--out=c=d", {"--out=c=d", "c=d"}},
      {"-out:c.xlsx", {"-out:c.xlsx", "c.xlsx"}},
      {"-o=x:y", {"-o=x:y", "x:y", "y"}},
      {"x:y", {"x:y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const ArgumentValues got = argumentValues(c.arg);
    EXPECT_EQ(Values(got.begin(), got.end()), c.values);
  }
}

// One operand, one look at the disk: a "file" is opened as written, so ".."
// after a link leads where the kernel takes it; an argument is read for its
// embedded values too.
TEST(ResolveOperand, FollowsLinksBeforeParentStepsInEitherForm) {
  test::TempDir dir;
  const std::string home = std::filesystem::canonical(dir.path()).string();
  dir.mkdirs("sub/deeper");
  dir.write("sub/a.docx", "x");
  ASSERT_EQ(::symlink("sub/deeper", (home + "/link").c_str()), 0);

  DiskLook look;
  // The link leads to sub/deeper and ".." steps back to sub, which holds a.docx. Dropping
  // "link/.." as text would give a.docx directly in the home root, where there is none.
  const ResolvedOperand file =
      resolveOperand("link/../a.docx", OperandForm::path, "as written", home, look);
  EXPECT_EQ(file.spelling, "as written");
  ASSERT_EQ(file.paths.size(), 1u);
  EXPECT_EQ(file.paths[0].path, home + "/link/../a.docx");
  ASSERT_TRUE(file.paths[0].resolved);
  EXPECT_EQ(file.paths[0].resolved->path, home + "/sub/a.docx");
  EXPECT_TRUE(file.paths[0].resolved->regularFile);

  const ResolvedOperand argument =
      resolveOperand("src=link/../a.docx", OperandForm::argument, "src", home, look);
  // Index 0 is the whole text taken as a file name, index 1 the value after "=".
  ASSERT_EQ(argument.paths.size(), 2u);
  ASSERT_TRUE(argument.paths[1].resolved);
  EXPECT_EQ(argument.paths[1].resolved->path, home + "/sub/a.docx");
}

TEST(DiskLook, AsksThePathsOfOneCheckOnce) {
  test::TempDir dir;
  const std::string home = std::filesystem::canonical(dir.path()).string();
  dir.mkdirs("sub");
  DiskLook look;
  const auto before = resolveExistingPrefix(home + "/sub/a.docx", look);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->exists);
  // A change after the first look is not seen through the same look, and
  // is seen through a fresh one.
  ASSERT_EQ(::rmdir((home + "/sub").c_str()), 0);
  // The same path now leads through "/" to "/a.docx". The call that reuses the look must still
  // give the old answer, so a look kept beyond one check would report a stale disk.
  ASSERT_EQ(::symlink("/", (home + "/sub").c_str()), 0);
  const auto same = resolveExistingPrefix(home + "/sub/a.docx", look);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->path, home + "/sub/a.docx");
  const auto fresh = resolveExistingPrefix(home + "/sub/a.docx");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->path, "/a.docx");
}

}  // namespace
}  // namespace nv
