// "/api/files" and "/api/mkdir" against the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;

// Drives directory listing and directory creation over HTTP against a live server whose home is a
// real folder on disk. Tests first build files, links and permissions in that folder, then send a
// request and compare status, headers and the complete JSON body. Expected listings are built from
// the entries' own lstat data, while the order of entries is spelled out by each test. Creation
// tests also look at the disk afterwards, since a correct reply alone would not show what was
// made.
const std::string kStayInside =
    R"({"error":"path must stay inside the Nubora home mount","ok":false})";
const std::string kMissing = R"({"error":"directory does not exist","ok":false})";
const std::string kNotDirectory = R"({"error":"path is not a directory","ok":false})";
const std::string kEmptyPath = R"({"error":"empty path","ok":false})";
// Both a trailing percent sign in a query value and one in a creation path end in this reply,
// which quotes the broken escape and not the whole path.
const std::string kLoneEscape = R"({"error":"invalid URL escape \"%\"","ok":false})";

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home is one level below the temporary folder, so a path that climbs out of it by one
    // step lands where a test can still look for it.
    temp_.mkdirs("home");
    home_ = temp_.path() + "/home";
    server_ = std::make_unique<ServerProcess>(EnvMap{{"VELLIX_HOME_ROOT", home_}});
    ASSERT_TRUE(server_->waitReady()) << server_->log();
  }

  Response get(const std::string& target) { return fetch(server_->port(), "GET", target); }
  Response mkdir(const std::string& body) {
    return fetch(server_->port(), "POST", "/api/mkdir", body);
  }

  // The entry object the listing must hold for `relative`, from the entry's
  // own lstat.
  std::string entryJson(const std::string& relative) const {
    struct stat info {};
    EXPECT_EQ(::lstat((home_ + "/" + relative).c_str(), &info), 0) << relative;
    const std::string name = fs::path(relative).filename().string();
    // The members stand in alphabetical order because bodies are compared as text. Names are
    // inserted without JSON escaping, so fixtures must avoid quotes, backslashes and control
    // characters. Whatever is not a directory counts as a file, symbolic links included.
    return R"({"mtime":)" + std::to_string(info.st_mtim.tv_sec) + R"(,"name":")" + name +
           R"(","path":")" + relative + R"(","size":)" + std::to_string(info.st_size) +
           R"(,"type":")" + (S_ISDIR(info.st_mode) ? "directory" : "file") + R"("})";
  }

  // Entries are written in the order given, without sorting, so comparing the result also checks
  // the server's order. For the root, paths are the bare names; for "Reports" the entry "2024"
  // gets the path "Reports/2024".
  std::string listingJson(const std::string& dir, const std::vector<std::string>& entries) const {
    std::string out = R"({"dir":")" + dir + R"(","entries":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ",";
      out += entryJson(dir == "." ? entries[i] : dir + "/" + entries[i]);
    }
    return out + R"(],"ok":true})";
  }

  void setMtime(const std::string& relative, time_t seconds, long nanos) const {
    // The two elements are the access and the modification time. AT_SYMLINK_NOFOLLOW makes the
    // call change a link itself and leave its target alone.
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (home_ + "/" + relative).c_str(), times, AT_SYMLINK_NOFOLLOW),
              0);
  }

  void expectReply(const Response& r, unsigned status, const std::string& body,
                   const std::string& what) const {
    EXPECT_EQ(r.status, status) << what;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8") << what;
    // Compared with the number of body bytes received, so names with multi-byte characters are
    // counted in bytes too.
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size())) << what;
    EXPECT_EQ(r.body, body) << what;
  }

  // Comes before the server so that the folder outlives it on destruction.
  TempDir temp_;
  std::string home_;
  std::unique_ptr<ServerProcess> server_;
};

// Lower-casing gives .config, b, docs for the directories and then .hidden, a, a.docx, b.docx,
// link and so on for the rest. Sorted by raw bytes, Docs would precede b and Äb.txt would precede
// äa.txt. The link points at a directory and still sorts among the files.
TEST_F(FilesTest, ListsDirectoriesFirstThenNamesInUnicodeLowerCase) {
  temp_.mkdirs("home/b");
  temp_.mkdirs("home/Docs");
  temp_.mkdirs("home/.config");
  temp_.write("home/A", "hi");
  temp_.write("home/a.docx", "");
  temp_.write("home/B.docx", "12345");
  temp_.write("home/z.txt", "");
  // Lower-cased these read äa, äb: byte order of the raw names would differ.
  temp_.write("home/äa.txt", "");
  temp_.write("home/Äb.txt", "");
  temp_.write("home/.hidden", "");
  // The target text is one byte long, which is where the size of 1 expected for the link below
  // comes from.
  fs::create_symlink("b", home_ + "/link");
  // The nanoseconds are chosen to expose rounding: this time must stay at 1700000000 and not move
  // up to the next second. In the row for z.txt, rounding toward zero would give -1 instead of -2.
  setMtime("A", 1700000000, 999999999);
  setMtime("z.txt", -2, 500000000);  // 1.5 seconds before 1970 is second -2
  setMtime("link", 1600000000, 1);

  const Response r = get("/api/files");
  expectReply(r, 200,
              listingJson(".", {".config", "b", "Docs", ".hidden", "A", "a.docx", "B.docx", "link",
                                "z.txt", "äa.txt", "Äb.txt"}),
              "root listing");
  // The expected listing takes its times from lstat, so these literal values separately prove that
  // the intended times were set and reported.
  EXPECT_NE(r.body.find(R"("mtime":1700000000,"name":"A")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("mtime":-2,"name":"z.txt")"), std::string::npos);
  // The link is described itself: its own time, size and kind.
  EXPECT_NE(
      r.body.find(R"({"mtime":1600000000,"name":"link","path":"link","size":1,"type":"file"})"),
      std::string::npos);
}

TEST_F(FilesTest, TheHomeRootHasManySpellings) {
  temp_.mkdirs("home/Reports");
  temp_.write("home/x.docx", "x");
  const std::string expected = listingJson(".", {"Reports", "x.docx"});
  // Reports/.. folds back to the root, blanks around a decoded slash are trimmed, and of two dir
  // values the first counts, even when it is empty. An unrelated parameter is ignored.
  for (const char* target :
       {"/api/files", "/api/files?dir=", "/api/files?dir=/", "/api/files?dir=.",
        "/api/files?dir=%2F", "/api/files?dir=Reports/..", "/api/files?dir=%20%2F%20",
        "/api/files?dir=&dir=Reports", "/api/files?other=1"}) {
    expectReply(get(target), 200, expected, target);
  }
  expectReply(fetch(server_->port(), "POST", "/api/files"), 200, expected, "POST");
  expectReply(fetch(server_->port(), "DELETE", "/api/files?dir=."), 200, expected, "DELETE");
}

TEST_F(FilesTest, ListsSubdirectoriesWithTheirRelativePaths) {
  temp_.write("home/Reports/2024/q1.docx", "q");
  temp_.write("home/Reports/a.docx", "aa");
  temp_.mkdirs("home/Empty");
  expectReply(get("/api/files?dir=Reports/"), 200, listingJson("Reports", {"2024", "a.docx"}),
              "Reports/");
  // %5C is a backslash, so the value reads \Reports\2024; the separators are turned into slashes
  // and the leading one is dropped.
  expectReply(get("/api/files?dir=%5CReports%5C2024"), 200,
              listingJson("Reports/2024", {"q1.docx"}), "encoded backslashes");
  expectReply(get("/api/files?dir=Empty"), 200, R"({"dir":"Empty","entries":[],"ok":true})",
              "empty directory");
}

TEST_F(FilesTest, ListsThroughALinkedDirectory) {
  temp_.write("home/real/inner.txt", "i");
  fs::create_symlink("real", home_ + "/alias");
  // The reported directory and paths keep the link's name, as the client asked for it, and do not
  // switch to the target's name.
  expectReply(get("/api/files?dir=alias"), 200,
              R"({"dir":"alias","entries":[)" + entryJson("alias/inner.txt") + R"(],"ok":true})",
              "alias");
  EXPECT_NE(get("/api/files?dir=alias").body.find(R"("path":"alias/inner.txt")"),
            std::string::npos);
}

TEST_F(FilesTest, ListingRefusals) {
  temp_.write("home/Reports/a.docx", "a");
  fs::create_symlink("nowhere", home_ + "/dangling");
  fs::create_symlink("Reports/a.docx", home_ + "/filelink");
  // The lookup follows links: one to a file is not a directory, one to nothing is missing. A path
  // that continues below a regular file also counts as missing. %25zz becomes %zz in the query
  // parser and fails in the second decoding, whose message quotes that text.
  const std::pair<const char*, std::string> cases[] = {
      {"/api/files?dir=../x", kStayInside},
      {"/api/files?dir=%2e%2e", kStayInside},
      {"/api/files?dir=/../etc", kStayInside},
      {"/api/files?dir=missing", kMissing},
      {"/api/files?dir=Reports/a.docx/x", kMissing},
      {"/api/files?dir=dangling", kMissing},
      {"/api/files?dir=Reports/a.docx", kNotDirectory},
      {"/api/files?dir=filelink", kNotDirectory},
      {"/api/files?dir=%25zz", R"({"error":"invalid URL escape \"%zz\"","ok":false})"},
      // A NUL must not let the lookup act on "Reports" alone.
      {"/api/files?dir=Reports%2500", kMissing},
      {"/api/files?dir=Reports%2500x", kMissing},
  };
  for (const auto& [target, body] : cases) expectReply(get(target), 400, body, target);
}

// The first decoding turns plus into a blank, the second does not: a%2Bb becomes a+b and stays so.
// 100%25 becomes 100%, which the second pass refuses, while 100%2525 becomes 100%25 and then 100%.
TEST_F(FilesTest, QueryValuesAreDecodedTwice) {
  temp_.write("home/a b/blank.txt", "");
  temp_.write("home/a+b/plus.txt", "");
  temp_.write("home/100%/percent.txt", "");
  expectReply(get("/api/files?dir=a+b"), 200, listingJson("a b", {"blank.txt"}), "a+b");
  expectReply(get("/api/files?dir=a%2Bb"), 200, listingJson("a+b", {"plus.txt"}), "a%2Bb");
  expectReply(get("/api/files?dir=100%25"), 400, kLoneEscape, "100%25");
  expectReply(get("/api/files?dir=100%2525"), 200, listingJson("100%", {"percent.txt"}),
              "100%2525");
  // The query parser drops a pair it cannot decode, so the root is listed.
  expectReply(get("/api/files?dir=100%"), 200, listingJson(".", {"100%", "a b", "a+b"}), "100%");
}

TEST_F(FilesTest, UnreadableDirectoryReportsTheOpenFailure) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads directories whatever their permission bits say";
  }
  temp_.mkdirs("home/locked");
  fs::permissions(home_ + "/locked", fs::perms::none);
  expectReply(get("/api/files?dir=locked"), 400,
              R"({"error":"open )" + home_ + R"(/locked: permission denied","ok":false})",
              "locked");
}

TEST_F(FilesTest, CreatesNestedDirectoriesAndRepeatsHarmlessly) {
  // The mask can be read only by setting it, so it is set to zero and put back on the next line.
  // The server is already running by then and keeps its own.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The second round finds every level in place and must give the same reply as the first.
  for (int round = 0; round < 2; ++round) {
    expectReply(mkdir(R"({"path":"Reports/2024/Q1"})"), 200,
                R"({"ok":true,"path":"Reports/2024/Q1"})", "round " + std::to_string(round));
  }
  for (const char* level : {"Reports", "Reports/2024", "Reports/2024/Q1"}) {
    struct stat info {};
    ASSERT_EQ(::stat((home_ + "/" + level).c_str(), &info), 0) << level;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << level;
    // Masking with 07777 keeps the set-id and sticky bits in the comparison. With a umask of 022
    // the expected mode is 0755, with 077 it is 0700.
    EXPECT_EQ(info.st_mode & 07777, 0755 & ~mask) << level;
  }
}

TEST_F(FilesTest, CreationPathsAreDecodedOnceAndEchoedClean) {
  // Outer blanks are trimmed, backslashes act as separators, and empty or dot segments vanish.
  // Member names match in any case, and of several matching members the last one counts.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"path":" Reports "})", "Reports"},
      {R"({"path":"a+b"})", "a+b"},
      {R"({"path":"a%20b"})", "a b"},
      {R"({"path":"\\x\\y\\"})", "x/y"},
      {R"({"PATH":"upper","path":"lower","Path":"last"})", "last"},
      {R"({"path":"/deep//./er/"})", "deep/er"},
  };
  for (const auto& [body, path] : cases) {
    expectReply(mkdir(body), 200, std::string(R"({"ok":true,"path":")") + path + R"("})", body);
    EXPECT_TRUE(fs::is_directory(home_ + "/" + path)) << body;
  }
  EXPECT_FALSE(fs::exists(home_ + "/a b/x")) << "plus stays a plus";
}

TEST_F(FilesTest, CreationSucceedsForExistingDirectoriesAlsoThroughLinks) {
  temp_.mkdirs("home/real");
  fs::create_symlink("real", home_ + "/alias");
  expectReply(mkdir(R"({"path":"real"})"), 200, R"({"ok":true,"path":"real"})", "real");
  expectReply(mkdir(R"({"path":"alias"})"), 200, R"({"ok":true,"path":"alias"})", "alias");
  expectReply(mkdir(R"({"path":"alias/new/er"})"), 200, R"({"ok":true,"path":"alias/new/er"})",
              "alias/new/er");
  EXPECT_TRUE(fs::is_directory(home_ + "/real/new/er"));
}

// The requests compete for the same six levels, so one may find a level missing and then see
// another create it first. Losing that race must still count as success.
TEST_F(FilesTest, ConcurrentCreationsOfOnePathAllSucceed) {
  constexpr std::size_t kClients = 8;
  // Sized in advance so that each thread writes to its own element without a lock or a
  // reallocation; the replies are read after all threads are joined.
  std::vector<Response> replies(kClients);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { replies[i] = mkdir(R"({"path":"race/a/b/c/d/e"})"); });
  }
  for (auto& client : clients) client.join();
  for (const Response& r : replies) {
    expectReply(r, 200, R"({"ok":true,"path":"race/a/b/c/d/e"})", "concurrent");
  }
  EXPECT_TRUE(fs::is_directory(home_ + "/race/a/b/c/d/e"));
}

TEST_F(FilesTest, CreationRefusals) {
  temp_.write("home/Reports/a.docx", "a");
  fs::create_symlink("nowhere", home_ + "/dangling");
  // One byte more than the 255 that common Linux file systems accept for a single name.
  const std::string longName(256, 'n');
  // Errors name the level that failed, not the whole path: Reports/a.docx/x is refused at
  // Reports/a.docx. A dangling link occupies its name without being a directory, hence "file
  // exists". The value a\..\..\b goes down one level and up two, so it ends above the home.
  const std::pair<std::string, std::string> cases[] = {
      {"", kEmptyPath},
      {"{}", kEmptyPath},
      {"null", kEmptyPath},
      {R"({"path":null})", kEmptyPath},
      {R"({"path":""})", kEmptyPath},
      {R"({"path":"/"})", kEmptyPath},
      {R"({"path":"."})", kEmptyPath},
      {R"({"path":" %2F "})", kEmptyPath},
      {R"({"path":"../x"})", kStayInside},
      {R"({"path":"a\\..\\..\\b"})", kStayInside},
      {R"({"path":"50%"})", kLoneEscape},
      {R"({"path":"Reports/a.docx/x"})",
       R"({"error":"mkdir )" + home_ + R"(/Reports/a.docx: not a directory","ok":false})"},
      {R"({"path":"Reports/a.docx"})",
       R"({"error":"mkdir )" + home_ + R"(/Reports/a.docx: not a directory","ok":false})"},
      {R"({"path":"dangling"})",
       R"({"error":"mkdir )" + home_ + R"(/dangling: file exists","ok":false})"},
      {R"({"path":"ok/)" + longName + R"(/x"})",
       R"({"error":"mkdir )" + home_ + "/ok/" + longName + R"(: file name too long","ok":false})"},
      // The C library would stop at the NUL and make "Reports2" instead.
      {R"({"path":"Reports2%00/x"})",
       R"({"error":"mkdir )" + home_ + R"(/Reports2\u0000/x: invalid argument","ok":false})"},
      {R"({"path":"Reports2\u0000"})",
       R"({"error":"mkdir )" + home_ + R"(/Reports2\u0000: invalid argument","ok":false})"},
  };
  for (const auto& [body, reply] : cases) expectReply(mkdir(body), 400, reply, body);
  expectReply(get("/api/mkdir"), 400, kEmptyPath, "GET without a body");
  EXPECT_FALSE(fs::exists(home_ + "/Reports2"));
  // This is where ../x would have landed.
  EXPECT_FALSE(fs::exists(temp_.path() + "/x"));
  // A failed creation keeps the parents it had made.
  EXPECT_TRUE(fs::is_directory(home_ + "/ok"));
}

TEST_F(FilesTest, UnwritableParentReportsTheCreationFailure) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root creates directories whatever the parent's permission bits say";
  }
  temp_.mkdirs("home/locked");
  // Read and search permission remain, so the folder can be looked into but nothing can be added
  // to it. The failure is therefore reported for locked/x, the first level to be made.
  fs::permissions(home_ + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
  expectReply(mkdir(R"({"path":"locked/x/y"})"), 400,
              R"({"error":"mkdir )" + home_ + R"(/locked/x: permission denied","ok":false})",
              "locked");
}

}  // namespace
}  // namespace nv::test
