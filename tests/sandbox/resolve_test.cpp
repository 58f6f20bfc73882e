/*
 * Checks which absolute paths a tool argument can name and where such a path ends once symbolic
 * links are followed. The first test works on texts under a home root that need not exist. The
 * second builds a small tree of links in a temporary directory, since its results depend on what
 * is on the disk.
 */
#include "sandbox/resolve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nv {
namespace {

using Paths = std::vector<std::string>;

// The whole argument comes first, then its embedded value. In "--prop=/body" the whole text is
// relative and is joined to the home root, but the value is absolute and outside it, so it adds no
// path.
TEST(ToolArgPaths, TakesRelativeAndHomeAbsoluteTextsAndEmbeddedValues) {
  const std::string home = "/srv/home";
  const struct {
    std::string arg;
    Paths paths;
  } cases[] = {
      {"a.docx", {"/srv/home/a.docx"}},
      {"./Reports//a.docx", {"/srv/home/Reports/a.docx"}},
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
  // Under a home root of "/" the same "/body" is a path inside the home and is listed.
  EXPECT_EQ(toolArgPaths("/body", "/"), Paths{"/body"});
}

TEST(ResolveExistingPrefix, FollowsLinksAsFarAsThePathExists) {
  test::TempDir dir;
  // The temporary directory may itself sit behind a link; without the canonical form the resolved
  // paths would not begin with root.
  const std::string root = std::filesystem::canonical(dir.path()).string();
  dir.mkdirs("home/Reports");
  dir.mkdirs("outside");
  dir.write("home/Reports/a.docx", "x");
  ASSERT_EQ(::symlink("Reports", (root + "/home/r").c_str()), 0);
  ASSERT_EQ(::symlink("Reports/a.docx", (root + "/home/file-link").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/outside").c_str(), (root + "/home/away").c_str()), 0);
  // A relative target counts from the directory of the link, so this leads to outside/new/deeper,
  // of which only outside exists.
  ASSERT_EQ(::symlink("../outside/new/deeper", (root + "/home/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (root + "/home/loop").c_str()), 0);

  // Missing parts are not an error: they are appended to the resolved prefix, so
  // "/home/r/missing/b.docx" becomes "/home/Reports/missing/b.docx". A trailing "/." after a file
  // keeps the path but clears regularFile.
  const struct {
    std::string path;
    std::string resolved;
    bool regularFile;
  } cases[] = {
      {"/home/Reports/a.docx", "/home/Reports/a.docx", true},
      {"/home/r/a.docx", "/home/Reports/a.docx", true},
      {"/home/file-link", "/home/Reports/a.docx", true},
      {"/home/Reports", "/home/Reports", false},
      {"/home/r/missing/b.docx", "/home/Reports/missing/b.docx", false},
      {"/home/away/x.docx", "/outside/x.docx", false},
      {"/home/dangling", "/outside/new/deeper", false},
      {"/home/dangling/more", "/outside/new/deeper/more", false},
      {"/home/Reports/a.docx/below", "/home/Reports/a.docx/below", false},
      // ".." steps back from where the link led, not lexically.
      {"/home/away/../x", "/x", false},
      {"/home/r/../r/./a.docx", "/home/Reports/a.docx", true},
      {"/home/Reports/a.docx/.", "/home/Reports/a.docx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = resolveExistingPrefix(root + c.path);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->path, root + c.resolved);
    EXPECT_EQ(got->regularFile, c.regularFile);
  }
  // The link points at itself, so following it can never end and the call must report an error.
  const auto loop = resolveExistingPrefix(root + "/home/loop/x");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "too many levels of symbolic links");
}

}  // namespace
}  // namespace nv
