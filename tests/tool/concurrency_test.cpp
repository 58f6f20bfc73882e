// Separate vellix-lite processes working on one document at once, as they do
// when started side by side outside the service: no change is lost and no
// reader fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool/commands.h"

extern char** environ;

namespace vlite {
namespace {

using nv::test::TempDir;

// Starts the real binary with `args`, its outputs dropped; its process id.
pid_t startTool(const std::vector<std::string>& args) {
  std::vector<std::string> words{VELLIX_LITE_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  return pid;
}

int exitStatusOf(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ConcurrentProcesses, KeepEveryWriteAndReadersSeeAWholeDocument) {
  TempDir dir;
  const std::string file = dir.path() + "/shared.docx";
  ASSERT_EQ(runCommand({"create", file}).exitCode, 0);

  constexpr int kWriters = 8;
  std::vector<pid_t> writers, readers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(startTool({"add", file, "/body", "--type", "paragraph", "--prop",
                                 "text=line " + std::to_string(i)}));
    readers.push_back(startTool({"view", file, "text"}));
  }
  for (pid_t pid : writers) EXPECT_EQ(exitStatusOf(pid), 0);
  for (pid_t pid : readers) EXPECT_EQ(exitStatusOf(pid), 0);

  const CommandOutcome viewed = runCommand({"view", file, "text"});
  ASSERT_EQ(viewed.exitCode, 0) << viewed.err;
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_NE(viewed.out.find("line " + std::to_string(i) + "\n"), std::string::npos)
        << "lost: line " << i << "\n" << viewed.out;
  }
}

}  // namespace
}  // namespace vlite
