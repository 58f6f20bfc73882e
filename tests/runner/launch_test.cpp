// The launch setting every tool process gets: environment, library path,
// executable lookup, working directory, streams, descriptors and signals.
#include "runner/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "tool_double.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Five of the six entries, in the order the tool must print them. The sixth, LD_LIBRARY_PATH,
// depends on the settings, so the test that compares them appends it.
const std::vector<std::string> kFixedEntries = {
    "VELLIX_NO_AUTO_INSTALL=1", "VELLIX_NO_AUTO_RESIDENT=1", "VELLIX_SKIP_UPDATE=1",
    "DOTNET_SYSTEM_GLOBALIZATION_INVARIANT=1", "HOME=/tmp"};

// Cuts at the first '=', so "Z_LAST=two=2" gives "Z_LAST". Without an '=' find returns npos and
// the whole entry is the name.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// A copy of the double at home/bin/vellix, for layouts beside a lib directory.
std::string installDouble(const TempDir& home) {
  // The directory must come first, since copy_file does not create missing parents. The copy keeps
  // the file's permissions and so stays executable.
  home.mkdirs("bin");
  const std::string bin = home.path() + "/bin/vellix";
  fs::copy_file(fakeVellixPath(), bin);
  return bin;
}

// Starts a separate service for each call, because the settings under test are its environment. A
// failed check does not stop the helper: with no matching line it returns "", which the caller
// then compares as well.
std::string toolLibraryPath(const EnvMap& env) {
  ServerProcess server(env);
  EXPECT_TRUE(server.waitReady());
  const Response response = runCli(server.port(), {"view", "env"});
  EXPECT_EQ(response.status, 200u) << response.body;
  const auto paths = linesWith(parseResult(response).stdoutText, "env:LD_LIBRARY_PATH=");
  // Checked before front() is used, which would hide a second entry of the same name.
  EXPECT_EQ(paths.size(), 1u);
  return paths.empty() ? "" : paths.front();
}

TEST(ToolEnvironment, InheritedEntriesThenTheSixFixedOnesEachNameOnce) {
  TempDir home;
  ServerProcess server(doubleEnv(home, {{"A_FIRST", "1"},
                                        {"HOME", "/root/own"},
                                        {"LD_LIBRARY_PATH", "/a:/b"},
                                        {"PWD", "/elsewhere"},
                                        {"VELLIX_SKIP_UPDATE", "0"},
                                        {"Z_LAST", "two=2"}}));
  ASSERT_TRUE(server.waitReady());
  const ParsedResult result = parseResult(runCli(server.port(), {"view", "env"}));
  const auto env = linesWith(result.stdoutText, "env:");
  // Guards the end() - 6 below, which would point before the beginning with fewer entries.
  ASSERT_GE(env.size(), 6u);

  std::vector<std::string> fixed(env.end() - 6, env.end());
  std::vector<std::string> expectedFixed = kFixedEntries;
  // The inherited value is kept behind the tool's own directory, and the joined entry comes last.
  expectedFixed.push_back("LD_LIBRARY_PATH=/nbrapp/pkg/content/lib:/a:/b");
  EXPECT_EQ(fixed, expectedFixed);

  // The service's own environment is sorted (the test support builds it from
  // a map), so its order shows as ascending names before the fixed entries.
  std::vector<std::string> inherited(env.begin(), env.end() - 6);
  EXPECT_TRUE(std::is_sorted(inherited.begin(), inherited.end()));
  std::set<std::string> names;
  // insert().second is false for a name already seen. The loop covers both parts, so an inherited
  // HOME=/root/own left in front of HOME=/tmp would fail here.
  for (const auto& entry : env) EXPECT_TRUE(names.insert(nameOf(entry)).second) << entry;
  for (const char* kept : {"A_FIRST=1", "PWD=/elsewhere", "Z_LAST=two=2"}) {
    EXPECT_EQ(std::count(inherited.begin(), inherited.end(), kept), 1) << kept;
  }
}

TEST(ToolEnvironment, KeepsTheLastOccurrenceOfEachNameAtItsOwnPlace) {
  // A=1 gives way to A=3, B=2 to B=4 and the first C to the second, and the survivors stand where
  // their last occurrence stood. Names are case-sensitive, so "a" is not "A", and an entry without
  // '=' is a name of its own.
  EXPECT_THAT(keepLastOfEachName({"A=1", "B=2", "A=3", "C", "B=4", "C", "a=5", "D=", "D=x=y"}),
              ElementsAre("A=3", "B=4", "C", "a=5", "D=x=y"));
}

struct LibraryCase {
  std::string name;
  std::string lib;  // what home/lib is: "dir", "link", "file" or "none"
  bool relativeBin;
  EnvMap env;
  std::string expected;  // "{home}" stands for the home root
};

// The rows pin the precedence: a non-empty VELLIX_LIB_PATH wins without a look at the disk, then a
// lib directory beside an absolute bin, then the fallback. A non-empty LD_LIBRARY_PATH is appended
// to the result.
TEST(ToolEnvironment, LibraryPathFollowsTheSettingsAndTheDisk) {
  const std::string fallback = "/nbrapp/pkg/content/lib";
  const std::vector<LibraryCase> cases = {
      {"lib beside bin", "dir", false, {}, "{home}/lib"},
      {"lib through a link", "link", false, {}, "{home}/lib"},
      {"lib is a file", "file", false, {}, fallback},
      {"no lib", "none", false, {}, fallback},
      {"relative bin ignores the disk", "dir", true, {}, fallback},
      {"VELLIX_LIB_PATH unchecked",
       "dir",
       false,
       {{"VELLIX_LIB_PATH", "/does/not/exist"}},
       "/does/not/exist"},
      {"empty VELLIX_LIB_PATH is unset", "dir", false, {{"VELLIX_LIB_PATH", ""}}, "{home}/lib"},
      {"LD_LIBRARY_PATH appended",
       "dir",
       false,
       {{"LD_LIBRARY_PATH", "/a:/b"}},
       "{home}/lib:/a:/b"},
      {"empty LD_LIBRARY_PATH ignored", "none", false, {{"LD_LIBRARY_PATH", ""}}, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each row, so that a lib made for one row cannot affect the next.
    TempDir home;
    const std::string bin = installDouble(home);
    if (c.lib == "dir") home.mkdirs("lib");
    if (c.lib == "file") home.write("lib", "not a directory");
    if (c.lib == "link") {
      home.mkdirs("real-lib");
      // A relative target resolves from the directory that holds the link, so this points at
      // home/real-lib. The expected value is still home/lib: the link is followed for the check
      // but not replaced by its target.
      fs::create_directory_symlink("real-lib", home.path() + "/lib");
    }
    EnvMap env = c.env;
    // The relative form names the same copy when resolved from the home root, the tool's working
    // directory, so the run still succeeds.
    env["VELLIX_BIN"] = c.relativeBin ? "bin/vellix" : bin;
    std::string expected = c.expected;
    // Replaces the six characters of "{home}" only at the start: "{home}/lib:/a:/b" becomes the
    // root followed by "/lib:/a:/b", and the fallback stays as it is.
    if (expected.rfind("{home}", 0) == 0) expected.replace(0, 6, home.path());
    EXPECT_EQ(toolLibraryPath(doubleEnv(home, env)), expected);
  }
}

TEST(ToolLaunch, ArgumentZeroAsWrittenWorkingDirectoryHomeRoot) {
  TempDir home;
  const std::string bin = installDouble(home);
  // The doubled slash and the "." lead to the same file, but a service that normalized the path
  // would pass a different argument zero.
  const std::string asWritten = home.path() + "/bin//./vellix";
  ServerProcess server(doubleEnv(home, {{"VELLIX_BIN", asWritten}}));
  ASSERT_TRUE(server.waitReady());
  const ParsedResult result =
      parseResult(runCli(server.port(), {"view", "args", "cwd", "a b", "--json", "é"}));
  // "a b" must arrive as one argument, which splitting by a shell would break.
  EXPECT_THAT(linesWith(result.stdoutText, "arg:"),
              ElementsAre(asWritten, "view", "args", "cwd", "a b", "--json", "é"));
  EXPECT_THAT(linesWith(result.stdoutText, "cwd:"), ElementsAre(home.path()));
}

TEST(ToolLaunch, BareNameIsLookedUpInPathAndRelativeMatchesAreRefused) {
  TempDir home;
  installDouble(home);
  const std::string absoluteBin = home.path() + "/bin";
  struct Case {
    std::string path;
    std::string workingDir;
    unsigned status;
    std::string body;  // for refusals
  };
  // An absolute match is accepted even after a directory that does not exist. In the second row
  // "bin" finds the double from the home root; in the third the empty entry before the colon means
  // the working directory, reported as ".". Both are refused although the file is there.
  const std::vector<Case> cases = {
      {"/nonexistent:" + absoluteBin, "", 200, ""},
      {"bin:/usr/bin", home.path(), 400,
       R"({"error":"start vellix: found through relative PATH directory \"bin\"","ok":false})"},
      {":/usr/bin", absoluteBin, 400,
       R"({"error":"start vellix: found through relative PATH directory \".\"","ok":false})"},
      {"/nonexistent", home.path(), 400,
       R"({"error":"start vellix: executable file not found in $PATH","ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    ServerProcess server(doubleEnv(home, {{"VELLIX_BIN", "vellix"}, {"PATH", c.path}}),
                         c.workingDir);
    ASSERT_TRUE(server.waitReady());
    const Response response = runCli(server.port(), {"view", "args", "env"});
    EXPECT_EQ(response.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(response.body, c.body);
      // A refusal carries an error and no exitCode, so parseResult would report it as a failure.
      continue;
    }
    const ParsedResult result = parseResult(response);
    // Argument zero stays the bare name, not the path where the lookup found it.
    EXPECT_THAT(linesWith(result.stdoutText, "arg:"), ElementsAre("vellix", "view", "args", "env"));
    EXPECT_THAT(linesWith(result.stdoutText, "env:LD_LIBRARY_PATH="),
                ElementsAre("/nbrapp/pkg/content/lib"));
  }
}

TEST(ToolLaunch, StartFailuresNameThePathAndTheReason) {
  TempDir home;
  // Executing a directory gives the same error as a file without execute permission, hence the
  // same reason in the last two rows.
  home.write("plain", "not executable");
  home.mkdirs("directory");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/x/vellix", "start /x/vellix: no such file or directory"},
      {home.path() + "/plain", "start " + home.path() + "/plain: permission denied"},
      {home.path() + "/directory", "start " + home.path() + "/directory: permission denied"},
  };
  for (const auto& [bin, message] : cases) {
    SCOPED_TRACE(bin);
    // An unusable tool path does not keep the service from becoming ready; the error shows only
    // when a run is requested.
    ServerProcess server(doubleEnv(home, {{"VELLIX_BIN", bin}}));
    ASSERT_TRUE(server.waitReady());
    const Response response = runCli(server.port(), {"view"});
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, R"({"error":")" + message + R"(","ok":false})");
  }
}

TEST(ToolLaunch, AHomeRootThatHasGoneIsNamed) {
  TempDir base;
  base.mkdirs("home");
  const std::string root = base.path() + "/home";
  ServerProcess server({{"VELLIX_HOME_ROOT", root}, {"VELLIX_BIN", fakeVellixPath()}});
  ASSERT_TRUE(server.waitReady());
  // Removed only once the service is ready, so that the run meets the missing directory.
  // fs::remove takes only an empty directory, so nothing may have been written there before.
  fs::remove(root);
  const Response response = runCli(server.port(), {"view"});
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body,
            R"({"error":"chdir )" + root + R"(: no such file or directory","ok":false})");
}

TEST(ToolLaunch, ChildGetsItsThreeStreamsAndNothingElseOfTheService) {
  TempDir home;
  // The service inherits a few ignored signals besides those it sets itself:
  // the tool must get none of them.
  const int inheritedIgnored[] = {SIGHUP, SIGUSR2, SIGRTMIN + 3};
  // Ignored signals stay ignored across exec, unlike handlers, so they must be set before the
  // service starts. They are put back right after, to leave the test process with default actions.
  for (int signal : inheritedIgnored) ::signal(signal, SIG_IGN);
  ServerProcess server(doubleEnv(home));
  for (int signal : inheritedIgnored) ::signal(signal, SIG_DFL);
  ASSERT_TRUE(server.waitReady());
  // An idle client connection and another run's pipes are open meanwhile.
  HttpClient idle(server.port());
  // A completed request shows that the service has accepted this connection, which stays open
  // until the test ends.
  ASSERT_EQ(idle.request("GET", "/health").status, 200u);
  std::thread other([&] { runCli(server.port(), {"view", "sleep:1500"}); });
  // Gives the other run time to start; about 1200 of its 1500 milliseconds then remain for the run
  // below to overlap it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const ParsedResult result =
      parseResult(runCli(server.port(), {"view", "fds", "stdin", "signals"}, 20));
  // Joined before the ASSERT below, which may return early: destroying a thread that is still
  // joinable terminates the program.
  other.join();
  const auto fds = linesWith(result.stdoutText, "fd:");
  ASSERT_EQ(fds.size(), 3u) << result.stdoutText;
  EXPECT_EQ(fds[0], "0:/dev/null");
  EXPECT_EQ(fds[1].rfind("1:pipe:", 0), 0u) << fds[1];
  EXPECT_EQ(fds[2].rfind("2:pipe:", 0), 0u) << fds[2];
  // End of input at once, no blocked and no ignored signal (the service
  // itself ignores SIGPIPE, and was started with others ignored), the C
  // library's own two included.
  EXPECT_THAT(linesWith(result.stdoutText, "stdin:"), ElementsAre("0"));
  // linesWith removes only the label, so the tab after it remains. Each mask has sixteen hex
  // digits, one bit for each of 64 signals.
  EXPECT_THAT(linesWith(result.stdoutText, "SigBlk:"), ElementsAre("\t0000000000000000"));
  EXPECT_THAT(linesWith(result.stdoutText, "SigIgn:"), ElementsAre("\t0000000000000000"));
}

}  // namespace
}  // namespace nv::test
