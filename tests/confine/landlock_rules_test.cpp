// The Landlock rule set for every ABI a kernel may offer, from none to newer
// than the service knows: what is handled, what is allowed where, what the
// start-up line names as missing; and each ABI's set, enforced in a child
// process on this kernel, accepted and holding.
#include "confine/landlock_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "confine/landlock.h"
#include "outside_premise.h"
#include "support/temp_dir.h"

namespace nv {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::uint64_t kRefer = LANDLOCK_ACCESS_FS_REFER;
constexpr std::uint64_t kTruncate = LANDLOCK_ACCESS_FS_TRUNCATE;
constexpr std::uint64_t kIoctlDev = LANDLOCK_ACCESS_FS_IOCTL_DEV;
constexpr std::uint64_t kExecute = LANDLOCK_ACCESS_FS_EXECUTE;
constexpr std::uint64_t kWrite = LANDLOCK_ACCESS_FS_WRITE_FILE;
constexpr std::uint64_t kDevices = LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK;
// The thirteen file rights of ABI 1 fill bits 0 to 12, so (1 << 13) - 1 = 8191 covers them all,
// and kRefer, which came with ABI 2, is the next bit up.
constexpr std::uint64_t kAbi1Fs = (1ULL << 13) - 1;

// Made-up paths, so the expected rules don't depend on the machine. The tool's link and its real
// file lie in different folders, to tell their two rules apart, and libraryPath mixes an absolute
// folder with a relative one and "/", which must get no rule.
ConfinedPlaces places() {
  return {.homeRoot = "/srv/home",
          .confinePaths = {"/mnt/other"},
          .vellixBin = "/opt/vellix/bin/vellix",
          .vellixRealFile = "/srv/apps/vellix-2/bin/vellix",
          .execPaths = {"/home/u/py"},
          .libraryPath = "/opt/vellix/lib:relative/lib:/",
          .skillPath = "/opt/vellix/skill/SKILL.md",
          .searchPath = "/usr/local/bin",
          .ownExecutable = "/build/nubora-vellix",
          .versionsFolder = ""};
}

// Joins the rights of all rules written with exactly this path, since several settings may name
// one folder. Rules on parent folders don't count: 0 means the path has no rule of its own, not
// that the kernel would refuse it.
std::uint64_t accessAt(const LandlockPlan& plan, const std::string& path) {
  std::uint64_t access = 0;
  for (const LandlockRule& rule : plan.rules) {
    if (rule.path == path) access |= rule.access;
  }
  return access;
}

std::vector<std::string> rulePaths(const LandlockPlan& plan) {
  std::vector<std::string> paths;
  for (const LandlockRule& rule : plan.rules) paths.push_back(rule.path);
  return paths;
}

// The number of missing entries must match as well as their words, so an extra or dropped one
// fails. ABI 2 lacks four limits (truncation, TCP, ioctl, scopes), while ABI 1 names three,
// because its single entry for file limits stands for truncation and ioctl too.
TEST(LandlockRules, EachAbiHandlesWhatItKnowsAndNamesWhatIsMissing) {
  struct Case {
    int kernelAbi;
    std::uint64_t fs;
    bool net;
    bool scopes;
    std::vector<std::string> missingMentions;
  };
  // ABI 1 has Landlock but counts as giving no file limits: nothing is handled, there are no rules
  // and enforces() is false. From ABI 2 on each row keeps the rights of the row before it.
  const Case cases[] = {
      {0, 0, false, false, {"file, TCP, signal and abstract UNIX socket limits (no Landlock here)"}},
      {1, 0, false, false, {"file limits (Landlock ABI 1", "needs ABI 4", "needs ABI 6"}},
      {2, kAbi1Fs | kRefer, false, false,
       {"truncation limit (needs ABI 3, this kernel has Landlock ABI 2)", "needs ABI 4",
        "ioctl limit (needs ABI 5", "needs ABI 6"}},
      {3, kAbi1Fs | kRefer | kTruncate, false, false,
       {"needs ABI 4", "needs ABI 5", "needs ABI 6"}},
      {4, kAbi1Fs | kRefer | kTruncate, true, false, {"needs ABI 5", "needs ABI 6"}},
      {5, kAbi1Fs | kRefer | kTruncate | kIoctlDev, true, false, {"needs ABI 6"}},
      {6, kAbi1Fs | kRefer | kTruncate | kIoctlDev, true, true, {}},
      {7, kAbi1Fs | kRefer | kTruncate | kIoctlDev, true, true, {}},
      {kNewestLandlockAbi + 1, kAbi1Fs | kRefer | kTruncate | kIoctlDev, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ABI " + std::to_string(c.kernelAbi));
    const LandlockOffer offer{c.kernelAbi, c.kernelAbi == 0 ? "no Landlock here" : ""};
    const LandlockPlan plan = planLandlock(offer, places());
    // A kernel newer than the service knows is planned for as kNewestLandlockAbi, so the last row
    // expects that number and not one more.
    EXPECT_EQ(plan.abi, std::min(c.kernelAbi, kNewestLandlockAbi));
    EXPECT_EQ(plan.ruleset.handledAccessFs, c.fs);
    EXPECT_EQ(plan.ruleset.handledAccessNet,
              c.net ? LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP : 0);
    EXPECT_EQ(plan.ruleset.scoped,
              c.scopes ? LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL : 0);
    EXPECT_EQ(plan.enforces(), c.kernelAbi >= 2);
    EXPECT_EQ(plan.rules.empty(), c.fs == 0);
    for (const LandlockRule& rule : plan.rules) {
      // The kernel refuses a rule that grants a right its ruleset doesn't handle, so a right left
      // over from a newer ABI would make confinement fail.
      EXPECT_EQ(rule.access & ~c.fs, 0u) << rule.path;  // only handled rights
      // Handled but granted nowhere means denied everywhere: this keeps device creation, and
      // device ioctls from ABI 5, out of reach even in the home.
      EXPECT_EQ(rule.access & (kDevices | kIoctlDev), 0u) << rule.path;
    }
    std::string missing;
    for (const std::string& text : plan.missing) missing += text + "\n";
    EXPECT_EQ(plan.missing.size(), c.missingMentions.size())
        << missing;
    for (const std::string& mention : c.missingMentions) EXPECT_THAT(missing, HasSubstr(mention));
  }
}

TEST(LandlockRules, FoldersGetTheirRights) {
  const LandlockPlan plan = planLandlock({kNewestLandlockAbi, ""}, places());
  const std::uint64_t readWrite = accessAt(plan, "/srv/home");
  EXPECT_NE(readWrite & kWrite, 0u);
  EXPECT_NE(readWrite & kRefer, 0u);
  // What can be written must not be runnable, or a file dropped into the home could be started.
  // The loop below holds the other writable folders to the same set.
  EXPECT_EQ(readWrite & kExecute, 0u);
  for (const char* folder : {"/tmp", "/dev/shm", "/mnt/other"}) {
    EXPECT_EQ(accessAt(plan, folder), readWrite) << folder;
  }
  const std::uint64_t readExecute = accessAt(plan, "/usr");
  // Compared for equality, so a write right slipping into a system or tool folder fails the test
  // as surely as a missing read right.
  EXPECT_EQ(readExecute, kExecute | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR);
  for (const char* folder : {"/opt/vellix/bin", "/srv/apps/vellix-2/bin", "/home/u/py",
                             "/opt/vellix/lib", "/opt/vellix/skill/SKILL.md",
                             "/build/nubora-vellix",
                             "/lib", "/lib64", "/bin", "/sbin", "/etc", "/opt", "/proc", "/sys"}) {
    EXPECT_EQ(accessAt(plan, folder), readExecute) << folder;
  }
  EXPECT_EQ(accessAt(plan, "/dev/null"), LANDLOCK_ACCESS_FS_READ_FILE | kWrite | kTruncate);
  for (const char* device : {"/dev/zero", "/dev/random", "/dev/urandom"}) {
    EXPECT_EQ(accessAt(plan, device), LANDLOCK_ACCESS_FS_READ_FILE) << device;
  }
  // Never the whole of /dev or /, nor a relative folder or PATH, which an
  // absolute vellixBin does not use.
  EXPECT_THAT(rulePaths(plan), Not(Contains("/dev")));
  // places() puts "/" at the end of libraryPath. A Landlock rule covers everything beneath its
  // folder, so one on "/" would undo all the others.
  EXPECT_THAT(rulePaths(plan), Not(Contains("/")));
  EXPECT_THAT(rulePaths(plan), Not(Contains("relative/lib")));
  EXPECT_THAT(rulePaths(plan), Not(Contains("/usr/local/bin")));
}

// With a slash in vellixBin, a relative path starts at the home and PATH is ignored; a bare name
// takes its folders from PATH instead. A known real file adds its own folder in either case.
TEST(LandlockRules, TheToolsFolderFollowsHowVellixBinIsWritten) {
  struct Case {
    std::string vellixBin;
    std::string realFile;
    std::string searchPath;
    std::vector<std::string> runnable;
    std::vector<std::string> notRunnable;
  };
  // In the third row PATH "/usr/local/bin:relative::/opt/x/:/" yields only /usr/local/bin and
  // /opt/x: the relative, empty and "/" entries are dropped, and so is the trailing slash. In the
  // second, "bin/./vellix" becomes /srv/home/bin.
  const Case cases[] = {
      {"/vellix", "/vellix", "/usr/local/bin", {}, {"/", ".", "/usr/local/bin"}},
      {"bin/./vellix", "", "/usr/local/bin", {"/srv/home/bin"}, {"/srv/home", "/usr/local/bin"}},
      {"vellix", "", "/usr/local/bin:relative::/opt/x/:/", {"/usr/local/bin", "/opt/x"},
       {"relative", ".", "/", "/srv/home"}},
      // A link, and a bare name that PATH leads to a link: the folder of the
      // file it leads to as well.
      {"/home/u/bin/vellix", "/home/u/apps/vellix/bin/vellix", "/usr/bin",
       {"/home/u/bin", "/home/u/apps/vellix/bin"}, {"/home/u", "/home/u/apps/vellix"}},
      {"vellix", "/home/u/apps/vellix/bin/vellix", "/home/u/bin",
       {"/home/u/bin", "/home/u/apps/vellix/bin"}, {"/home/u/apps/vellix"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vellixBin + " -> " + c.realFile);
    ConfinedPlaces at = places();
    at.vellixBin = c.vellixBin;
    at.vellixRealFile = c.realFile;
    at.searchPath = c.searchPath;
    const LandlockPlan plan = planLandlock({kNewestLandlockAbi, ""}, at);
    for (const std::string& folder : c.runnable) {
      EXPECT_NE(accessAt(plan, folder) & kExecute, 0u) << folder;
    }
    // This asks for no execute rule on the folder itself. /usr/local/bin would still be runnable
    // through the rule on /usr.
    for (const std::string& folder : c.notRunnable) {
      EXPECT_EQ(accessAt(plan, folder) & kExecute, 0u) << folder;
    }
  }
}

// What a child process confined to the plan for `abi` could do, bit by bit:
// 1 writing outside the home, 2 writing inside it, 4 binding a TCP port;
// 64 when confining it failed.
int confinedChildCan(int abi, const std::string& home, const std::string& outside) {
  // Landlock rules last as long as the process, so each plan gets a child of its own. The parent
  // stays free to make folders and try the next ABI.
  const pid_t child = ::fork();
  if (child == 0) {
    ConfinedPlaces at = places();
    at.homeRoot = home;
    const LandlockPlan plan = planLandlock({abi, ""}, at);
    // Without privileges the kernel takes a Landlock ruleset only after no_new_privs is set, so
    // the order matters. 64 can't be mistaken for a result, as the three bits add up to 7 at most.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !enforceLandlock(plan)) ::_exit(64);
    int can = 0;
    // The stream turns false when the file can't be opened, which is where Landlock refuses a
    // write.
    if (std::ofstream(outside + "/written") << "x") can |= 1;
    if (std::ofstream(home + "/written") << "x") can |= 2;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at4{};
    at4.sin_family = AF_INET;
    at4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one and a busy port can't pass for a
    // refusal.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at4), sizeof at4) == 0) can |= 4;
    ::_exit(can);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // 128 marks a child that did not exit normally, such as one ended by a signal; the child itself
  // exits with 0 to 7 or 64.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(LandlockRules, TheKernelAcceptsAndEnforcesTheSetOfEveryAbiItHas) {
  const LandlockOffer kernel = probeLandlock();
  if (kernel.abi < 2) {
    GTEST_SKIP() << "file rules need Landlock ABI 2, and this kernel has "
                 << (kernel.abi == 0 ? kernel.whyNone : "ABI " + std::to_string(kernel.abi));
  }
  const test::TempDir home;
  ConfinedPlaces at = places();
  at.homeRoot = home.path();
  std::string why;
  // The outside folder can't simply go in /tmp, where the plan itself allows writing: bit 1 would
  // then be set although the rules hold.
  const std::string parent = test::outsideParent(test::fullPlan(at), why);
  ASSERT_NE(parent, "") << "no folder here lies outside the rules: " << why;
  // A kernel also accepts the sets of ABIs older than its own, so one machine tries each from 2 up
  // to what it and the service both know.
  for (int abi = 2; abi <= std::min(kernel.abi, kNewestLandlockAbi); ++abi) {
    SCOPED_TRACE("ABI " + std::to_string(abi));
    const test::TempDir outside(parent);
    // TCP is handled from ABI 4 on, so the child can write only in the home (2); at ABI 2 and 3 it
    // can bind as well (2 | 4 = 6). Bit 1 must stay clear throughout.
    EXPECT_EQ(confinedChildCan(abi, home.path(), outside.path()), abi >= 4 ? 2 : 2 | 4);
  }
}

}  // namespace
}  // namespace nv
