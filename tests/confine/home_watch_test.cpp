// The home watch judging a folder, in-process: the same folder passes, a
// folder that the kernel's rules no longer let the process open although its
// permissions allow it is replaced, and once replaced the watch stays so.
// The rules are set in a child process, since they cannot be lifted.
#include "sandbox/home_watch.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "confine/landlock.h"
#include "support/temp_dir.h"

namespace nv {
namespace {

TEST(HomeWatch, TheSameFolderPassesAndAnotherStaysReplaced) {
  test::TempDir parent;
  const std::string home = parent.path() + "/home";
  std::filesystem::create_directory(home);
  HomeWatch watch;
  EXPECT_TRUE(watch.check());  // nothing watched yet
  watch.watch(home);
  EXPECT_TRUE(watch.check());
  std::filesystem::remove(home);
  EXPECT_TRUE(watch.check()) << "gone is not replaced yet";
  std::filesystem::create_directory(home);
  const Result<> replaced = watch.check();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind, ErrorKind::unavailable);
  EXPECT_EQ(replaced.error().message, kHomeReplaced);
  EXPECT_TRUE(watch.replaced());
}

TEST(HomeWatch, AFolderTheKernelNoLongerLetsItOpenIsReplaced) {
  const LandlockOffer offer = probeLandlock();
  if (offer.abi == 0) GTEST_SKIP() << "needs Landlock: " << offer.whyNone;
  test::TempDir home;
  const pid_t child = ::fork();
  if (child == 0) {
    HomeWatch watch;
    watch.watch(home.path());
    if (!watch.check()) ::_exit(2);
    // Rules that grant nothing: the folder can no longer be listed.
    LandlockPlan plan;
    plan.abi = offer.abi;
    plan.ruleset.handledAccessFs = LANDLOCK_ACCESS_FS_READ_DIR;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !enforceLandlock(plan)) ::_exit(3);
    const Result<> checked = watch.check();
    ::_exit(!checked && checked.error().kind == ErrorKind::unavailable ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nv
