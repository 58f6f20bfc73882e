// The real vellix-lite binary writing a document while the machine works
// against it: a folder along the path moved away, or swapped for a link to
// elsewhere, between the temporary file's start and its rename; a disk that
// takes no more. The write lands in the folder it was read from or fails,
// and no temporary file is left anywhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool/commands.h"

extern char** environ;

namespace vlite {
namespace {

namespace fs = std::filesystem;
using nv::test::TempDir;

enum class Fault { folderSwappedForLink, folderMoved, diskFull };

struct FailedWrite {
  const char* name;
  Fault fault;
  int exitCode;
  const char* documentAfter;  // where the document is then, under the home
  const char* textAfter;      // and what `view` shows of it
};

void PrintTo(const FailedWrite& c, std::ostream* out) { *out << c.name; }

// Runs the binary in `home` with `args`; the fault is set up in the child
// before it starts. Its exit code, or -1 when it did not exit.
int runTool(const std::string& home, const std::vector<std::string>& args,
            const std::vector<std::string>& extraEnvironment, rlim_t fileSizeLimit) {
  std::vector<std::string> words{VELLIX_LITE_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment(extraEnvironment);
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(home.c_str()) != 0) ::_exit(126);
    if (fileSizeLimit != RLIM_INFINITY) {
      // A write past the limit then fails with EFBIG, as one on a full disk
      // fails with ENOSPC, instead of ending the process.
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit {fileSizeLimit, fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Every file under `root` whose name marks it as a temporary one.
std::vector<std::string> temporaryFilesUnder(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

class FailedWrites : public ::testing::TestWithParam<FailedWrite> {};

TEST_P(FailedWrites, LeaveNoTemporaryFile) {
  const FailedWrite& c = GetParam();
  TempDir home, elsewhere;
  const std::string folder = home.path() + "/Reports";
  home.mkdirs("Reports");
  const std::string document = folder + "/a.docx";
  ASSERT_EQ(runCommand({"create", document}).exitCode, 0);
  ASSERT_EQ(runCommand({"add", document, "/body", "--type", "paragraph", "--prop", "text=before"})
                .exitCode,
            0);

  std::vector<std::string> environment;
  rlim_t fileSizeLimit = RLIM_INFINITY;
  if (c.fault == Fault::diskFull) {
    fileSizeLimit = 512;  // less than any document the tool writes
  } else {
    environment = {"LD_PRELOAD=" FAULT_AT_RENAME_LIBRARY, "NV_FAULT_FOLDER=" + folder,
                   // The preloaded library comes before the sanitizers' runtime.
                   "ASAN_OPTIONS=verify_asan_link_order=0"};
    if (c.fault == Fault::folderSwappedForLink) {
      environment.push_back("NV_FAULT_LINK=" + elsewhere.path());
    }
  }
  const int exitCode =
      runTool(home.path(),
              {"add", "Reports/a.docx", "/body", "--type", "paragraph", "--prop", "text=after"},
              environment, fileSizeLimit);

  EXPECT_EQ(exitCode, c.exitCode);
  EXPECT_EQ(temporaryFilesUnder(home.path()), std::vector<std::string>{});
  EXPECT_EQ(temporaryFilesUnder(elsewhere.path()), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  const CommandOutcome viewed = runCommand({"view", home.path() + "/" + c.documentAfter, "text"});
  EXPECT_EQ(viewed.exitCode, 0) << viewed.err;
  EXPECT_EQ(viewed.out, c.textAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedWrites,
    ::testing::Values(
        // The document lands in the folder it was read from, wherever that
        // is now; nothing reaches the link's target.
        FailedWrite{"FolderSwappedForLink", Fault::folderSwappedForLink, 0,
                    "Reports.moved/a.docx", "before\nafter\n"},
        FailedWrite{"FolderMoved", Fault::folderMoved, 0, "Reports.moved/a.docx",
                    "before\nafter\n"},
        FailedWrite{"DiskFull", Fault::diskFull, 1, "Reports/a.docx", "before\n"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vlite
