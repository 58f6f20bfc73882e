// "/api/versions" and "/api/restore", and the versions kept before every
// run that changes a document, seen from outside the real service.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "outside_premise.h"
#include "tool_double.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;

// Runs the real service with a tool double and follows a document's earlier bytes through being
// kept, listed and restored. In most tests a document is written into the home, runCli() has the
// double change it, listed() gives the ids of what was kept, and copyOf() or restore() shows the
// bytes behind an id. The fixture's start() must come before any of these, since it picks the
// versions folder and starts the server they ask. The last test starts its own processes, because
// two of them must refuse to start. Messages go into the error body unescaped.
std::string errorBody(const std::string& message) {
  return R"({"error":")" + message + R"(","ok":false})";
}

// One entry of the "/api/versions" reply. The id is also the file name of the kept copy, which
// copyOf() relies on; command and endpoint tell which run replaced those bytes.
struct Listed {
  std::string id;
  std::uint64_t size = 0;
  std::string command;
  std::string endpoint;
};

// A folder for versions where no tool's rule reaches, as the service asks;
// empty when there is none here, with `why`.
std::string versionsParent(const TempDir& home, std::string& why) {
  return outsideParent(fullPlan(servicePlaces(home.path(), fakeVellixPath())), why);
}

class VersionsTest : public ::testing::Test {
 protected:
  // Works out the versions folder only now, as the choice depends on the home's path. It is void
  // so that the ASSERT macros can be used.
  void start(EnvMap extra = {}) {
    std::string why;
    const std::string parent = versionsParent(home_, why);
    ASSERT_FALSE(parent.empty()) << why;
    versions_.emplace(parent);
    // emplace leaves a key that is already there, so a test may pass a versions folder of its own.
    // The one made here then stays unused, and copyOf(), which looks in it, would find nothing.
    extra.emplace("VELLIX_VERSIONS_DIR", versions_->path());
    server_ = std::make_unique<ServerProcess>(doubleEnv(home_, extra));
    ASSERT_TRUE(server_->waitReady());
  }

  unsigned short port() const { return server_->port(); }

  // The versions listed for `path`, newest first; fails the test unless
  // the reply is 200.
  std::vector<Listed> listed(const std::string& path) const {
    const Response reply = fetch(port(), "GET", "/api/versions?path=" + path);
    // EXPECT rather than ASSERT, since this function returns a value. After a refusal it still
    // goes on, and the missing "versions" key then throws, which ends the test as failed.
    EXPECT_EQ(reply.status, 200u) << reply.body;
    std::vector<Listed> versions;
    const boost::json::value body = boost::json::parse(reply.body);
    for (const boost::json::value& version : body.at("versions").as_array()) {
      versions.push_back({std::string(version.at("id").as_string()),
                          static_cast<std::uint64_t>(version.at("size").to_number<std::int64_t>()),
                          std::string(version.at("command").as_string()),
                          std::string(version.at("endpoint").as_string())});
    }
    return versions;
  }

  // The bytes of the kept copy named `id`.
  std::string copyOf(const std::string& id) const {
    // Searches the whole tree by file name, so the test does not depend on how the service
    // arranges folders inside it.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(versions_->path())) {
      if (entry.path().filename() == id) return readFile(entry.path().string());
    }
    ADD_FAILURE() << "no copy " << id;
    return "";
  }

  Response restore(const std::string& path, const std::string& id) const {
    return fetch(port(), "POST", "/api/restore",
                 R"({"path":")" + path + R"(","version":")" + id + R"("})");
  }

  std::string restored(const std::string& path, const std::string& id) const {
    return R"({"ok":true,"path":")" + path + R"(","version":")" + id + R"("})";
  }

  // Destroyed last, after the server and then the versions folder, so nothing is removed under a
  // running service.
  TempDir home_;
  std::optional<TempDir> versions_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(VersionsTest, AWriteThenARestoreGivesTheBytesFromBeforeAndTheRestoreCanBeUndone) {
  start();
  home_.write("Reports/a.docx", "before");
  ASSERT_TRUE(parseResult(runCli(port(), {"set", "Reports/a.docx", "overwrite:after"})).ok);
  ASSERT_EQ(readFile(home_.path() + "/Reports/a.docx"), "after");

  const std::vector<Listed> first = listed("Reports/a.docx");
  ASSERT_EQ(first.size(), 1u);
  // Six bytes is the length of "before"; "after" has five. The size is therefore that of the kept
  // copy and not of the document as it is now.
  EXPECT_EQ(first[0].size, 6u);
  EXPECT_EQ(first[0].command, "set");
  EXPECT_EQ(first[0].endpoint, "/api/cli");

  const Response reply = restore("Reports/a.docx", first[0].id);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, restored("Reports/a.docx", first[0].id));
  EXPECT_EQ(readFile(home_.path() + "/Reports/a.docx"), "before");

  // The restore kept what it replaced, newest first.
  const std::vector<Listed> second = listed("Reports/a.docx");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].command, "restore");
  EXPECT_EQ(second[0].endpoint, "/api/restore");
  // Restoring does not use a version up: the one restored stays in the list, behind the new entry
  // that holds "after".
  EXPECT_EQ(second[1].id, first[0].id);
  EXPECT_EQ(restore("Reports/a.docx", second[0].id).status, 200u);
  EXPECT_EQ(readFile(home_.path() + "/Reports/a.docx"), "after");
}

TEST_F(VersionsTest, ARemoveThenARestoreBringsTheDocumentBack) {
  start();
  home_.write("b.docx", "keep me");
  ASSERT_TRUE(parseResult(runCli(port(), {"remove", "b.docx", "unlink"})).ok);
  ASSERT_FALSE(fs::exists(home_.path() + "/b.docx"));

  // The document is gone at this point, so listing must go by its path and not require that the
  // file exists.
  const std::vector<Listed> versions = listed("b.docx");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].command, "remove");
  EXPECT_EQ(restore("b.docx", versions[0].id).body, restored("b.docx", versions[0].id));
  EXPECT_EQ(readFile(home_.path() + "/b.docx"), "keep me");
}

TEST_F(VersionsTest, RefusalsAreExactAndChangeNothing) {
  start();
  home_.write("c.docx", "same");
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string reply;
  };
  // A missing path counts as an empty one, and a version that was never kept gives 404 rather than
  // 400. An empty reply in a case means that only its status is checked.
  const std::vector<Case> cases = {
      {"GET", "/api/versions?path=../x.docx", "", 400,
       errorBody("path must stay inside the Nubora home mount")},
      {"GET", "/api/versions", "", 400, errorBody("empty path")},
      {"POST", "/api/restore", R"({"path":"c.docx","version":"0001"})", 404,
       errorBody("unknown version: 0001")},
      {"POST", "/api/restore", R"({"path":"/../c.docx","version":"1"})", 400,
       errorBody("path must stay inside the Nubora home mount")},
      {"POST", "/api/restore", R"({"version":"1"})", 400, errorBody("empty path")},
      {"POST", "/api/restore", R"({"path":["c.docx"]})", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const Response reply = fetch(port(), c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply);
    }
  }
  EXPECT_EQ(readFile(home_.path() + "/c.docx"), "same");
  // A refused restore must not keep a version either, so the list stays empty, and asking for an
  // empty list is still a 200.
  EXPECT_TRUE(listed("c.docx").empty());
}

TEST_F(VersionsTest, TheCountDropsTheOldestOnceOldEnough) {
  // The minimum age must be 0 here, or the age rule would hold on to versions that the count wants
  // to drop.
  start({{"VELLIX_VERSIONS_PER_DOCUMENT", "3"}, {"VELLIX_VERSIONS_MIN_AGE_SECONDS", "0"}});
  home_.write("d.docx", "v0");
  for (int write = 1; write <= 5; ++write) {
    const std::string text = "overwrite:v" + std::to_string(write);
    ASSERT_TRUE(parseResult(runCli(port(), {"set", "d.docx", text})).ok);
  }
  const std::vector<Listed> versions = listed("d.docx");
  // The five writes keep v0 to v4 in turn and leave v5 in the document. With room for three, v0
  // and v1 are dropped, so the list reads v4, v3, v2.
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(copyOf(versions[0].id), "v4");
  EXPECT_EQ(copyOf(versions[2].id), "v2");
}

TEST_F(VersionsTest, TheCountNeverDropsAVersionYoungerThanTheMinimumAge) {
  // The minimum age is left at its default, which outlasts three quick writes. All of v0, v1 and
  // v2 therefore stay, although the count allows one.
  start({{"VELLIX_VERSIONS_PER_DOCUMENT", "1"}});
  home_.write("e.docx", "v0");
  for (const char* text : {"overwrite:v1", "overwrite:v2", "overwrite:v3"}) {
    ASSERT_TRUE(parseResult(runCli(port(), {"set", "e.docx", text})).ok);
  }
  EXPECT_EQ(listed("e.docx").size(), 3u);
}

TEST_F(VersionsTest, AVersionThatCannotBeKeptRefusesTheRunWith507AndChangesNothing) {
  start({{"VELLIX_VERSIONS_MAX_BYTES", "10"}});
  home_.write("f.docx", std::string(100, 'x'));
  home_.write("g.docx", "small");
  const std::string bound = "cannot keep the previous version: 100 bytes pass the versions' "
                            "size bound of 10 bytes (VELLIX_VERSIONS_MAX_BYTES)";
  struct Case {
    std::vector<std::string> args;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {{"set", "f.docx", "overwrite:y"}, errorBody(bound)},
      // A batch may change every document of the home: 105 bytes in all.
      {{"batch", "script.txt", "overwrite:y"},
       errorBody("cannot keep the previous version: 105 bytes pass the versions' size bound "
                 "of 10 bytes (VELLIX_VERSIONS_MAX_BYTES)")},
  };
  for (const Case& c : cases) {
    const Response reply = runCli(port(), c.args);
    EXPECT_EQ(reply.status, 507u);
    EXPECT_EQ(reply.body, c.reply);
  }
  EXPECT_EQ(readFile(home_.path() + "/f.docx"), std::string(100, 'x'));
  EXPECT_TRUE(listed("f.docx").empty());
  // At five bytes this document alone would fit the bound, but the batch is refused as a whole, so
  // nothing is kept for it.
  EXPECT_TRUE(listed("g.docx").empty());
}

// A small file system of its own for the versions, mounted for one test.
class SmallDrive {
 public:
  // Mounting needs privileges that a test run may lack. A failure is noted instead of thrown, so
  // the test can skip itself.
  explicit SmallDrive(const std::string& parent) : folder_(parent) {
    if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
      why_ = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
    }
  }
  ~SmallDrive() {
    // The test's drive is destroyed before the fixture's server, which may still be using it;
    // MNT_DETACH unmounts even then. This body also runs before folder_ is destroyed, so the
    // temporary folder is no longer a mount point when it is removed.
    if (why_.empty()) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }
  // A copy would unmount the same folder a second time.
  SmallDrive(const SmallDrive&) = delete;
  SmallDrive& operator=(const SmallDrive&) = delete;

  const std::string& path() const { return folder_.path(); }
  // Empty when mounted; otherwise why not.
  const std::string& whyNot() const { return why_; }

 private:
  TempDir folder_;
  std::string why_;
};

TEST_F(VersionsTest, AFullVersionsDriveRefusesTheWriteWith507AndChangesNothing) {
  std::string why;
  const std::string parent = versionsParent(home_, why);
  ASSERT_FALSE(parent.empty()) << why;
  const SmallDrive drive(parent);
  if (!drive.whyNot().empty()) GTEST_SKIP() << drive.whyNot();
  // 256 KiB cannot fit on the 64 KiB drive but stays under the 1 MiB bound set below, so it is the
  // full drive that refuses the run and not the size bound.
  const std::string document(256 * 1024, 'x');
  home_.write("full.docx", document);
  start({{"VELLIX_VERSIONS_DIR", drive.path()}, {"VELLIX_VERSIONS_MAX_BYTES", "1048576"}});

  const Response reply = runCli(port(), {"set", "full.docx", "overwrite:y"});
  EXPECT_EQ(reply.status, 507u);
  // Copied in the kernel or through a buffer, as this kernel copies between
  // two file systems.
  const std::string copyFailed = "cannot keep the previous version: copy the document: ";
  const std::string writeFailed = "cannot keep the previous version: write the copy: ";
  EXPECT_TRUE(reply.body == errorBody(copyFailed + "no space left on device") ||
              reply.body == errorBody(writeFailed + "no space left on device"))
      << reply.body;
  EXPECT_EQ(readFile(home_.path() + "/full.docx"), document);
  EXPECT_TRUE(listed("full.docx").empty());
  // Nothing half made is left behind to fill the drive further.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(drive.path())) {
    // Only regular files count; folders the service made for the document may stay.
    if (entry.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, 0u);
}

TEST_F(VersionsTest, ConcurrentWritesOfOneDocumentEachKeepTheirOwnVersionInOrder) {
  start();
  home_.write("h.docx", "w0");
  constexpr int kWriters = 4;
  std::vector<std::future<bool>> writers;
  for (int writer = 1; writer <= kWriters; ++writer) {
    // Each thread only returns whether its run succeeded; the checks stay on the test's own
    // thread.
    writers.push_back(std::async(std::launch::async, [this, writer] {
      return parseResult(runCli(port(), {"set", "h.docx", "overwrite:w" + std::to_string(writer)}))
          .ok;
    }));
  }
  for (auto& writer : writers) EXPECT_TRUE(writer.get());

  // Oldest first, each version is what the write before it left.
  const std::vector<Listed> versions = listed("h.docx");
  ASSERT_EQ(versions.size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(copyOf(versions.back().id), "w0");
  // The order in which the writers get their turn is not known, so the contents are compared as a
  // set. If they run as w2, w1, w4, w3, the copies are w4, w1, w2, w0 from the newest and the
  // document holds w3. Leaving out the oldest copy gives w1 to w4 once each. Two runs that kept
  // the same bytes would leave one of them missing.
  std::set<std::string> seen = {readFile(home_.path() + "/h.docx")};
  for (std::size_t at = 0; at + 1 < versions.size(); ++at) seen.insert(copyOf(versions[at].id));
  EXPECT_EQ(seen, (std::set<std::string>{"w1", "w2", "w3", "w4"}));
}

TEST_F(VersionsTest, TheTokenAndTheOriginRulesHoldForBoth) {
  const std::string token = "nv-versions-token-0123456789abcdef";
  const TempDir secrets;
  // The file ends in a newline that the bearer header lacks, so the service must not count it as
  // part of the token.
  secrets.write("token", token + "\n");
  start({{"VELLIX_TOKEN_FILE", secrets.path() + "/token"}});
  const std::pair<std::string, std::string> bearer = {"Authorization", "Bearer " + token};
  const std::pair<std::string, std::string> foreign = {"Origin", "http://evil.example"};
  const std::string restoreBody = R"({"path":"a.docx","version":"1"})";
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  // The document does not exist, so 200 with an empty list and 404 for the version show that a
  // request with the token got past the checks. A foreign origin is refused with 403 even when the
  // token is right.
  const std::vector<Case> cases = {
      {"GET", "/api/versions?path=a.docx", "", {}, 401},
      {"POST", "/api/restore", restoreBody, {}, 401},
      {"GET", "/api/versions?path=a.docx", "", {bearer}, 200},
      {"POST", "/api/restore", restoreBody, {bearer}, 404},
      {"GET", "/api/versions?path=a.docx", "", {bearer, foreign}, 403},
      {"POST", "/api/restore", restoreBody, {bearer, foreign}, 403},
  };
  for (const Case& c : cases) {
    // The number of headers tells apart cases that share a method and target.
    SCOPED_TRACE(c.method + " " + c.target + " with " + std::to_string(c.headers.size()));
    EXPECT_EQ(fetch(port(), c.method, c.target, c.body, c.headers).status, c.status);
  }
}

TEST(VersionsAtStart, AFolderInsideTheHomeIsRefusedAndOffIsSaid) {
  TempDir home;
  ServerProcess inside(doubleEnv(home, {{"VELLIX_VERSIONS_DIR", home.path() + "/versions"}}));
  // An empty optional differs from 0 as well, so it is the log line below that pins why the
  // service stopped.
  EXPECT_NE(inside.waitExit(), std::optional<int>(0));
  EXPECT_EQ(inside.logLinesWith("VELLIX_VERSIONS_DIR lies inside the home root: " + home.path() +
                                "/versions")
                .size(),
            1u)
      << inside.log();

  // /tmp is the tools' to use.
  const TempDir shared;
  ServerProcess reached(doubleEnv(home, {{"VELLIX_VERSIONS_DIR", shared.path()}}));
  EXPECT_NE(reached.waitExit(), std::optional<int>(0));
  EXPECT_EQ(reached.logLinesWith("VELLIX_VERSIONS_DIR: " + shared.path() + "/").size(), 1u)
      << reached.log();
  // Matched apart from the beginning of the message, because the test does not fix the name that
  // follows the folder.
  EXPECT_EQ(reached.logLinesWith(" lies where the tools may go (the rule for /tmp)").size(), 1u)
      << reached.log();

  ServerProcess off(doubleEnv(home, {{"VELLIX_VERSIONS", "off"}}));
  ASSERT_TRUE(off.waitReady());
  EXPECT_EQ(off.logLinesWith("versions off (VELLIX_VERSIONS=off)").size(), 1u) << off.log();
  const Response reply = fetch(off.port(), "GET", "/api/versions?path=a.docx");
  // Switched off is an error of its own and not an empty list, so a caller can tell it from a
  // document without versions.
  EXPECT_EQ(reply.status, 503u);
  EXPECT_EQ(reply.body, errorBody("versions are off"));
}

}  // namespace
}  // namespace nv::test
