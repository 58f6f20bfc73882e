#include "runner/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "base/path_clean.h"
#include "base/percent.h"

extern char** environ;

namespace nv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFallbackLibDir = "/nbrapp/pkg/content/lib";

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Why the spawn failed: the home root, when it cannot be entered, is named on
// its own, since the system reports that failure like a missing executable.
Error startError(const Settings& settings, const std::string& path, int err) {
  struct stat st {};
  if (::stat(settings.homeRoot.c_str(), &st) != 0)
    return systemError("chdir", settings.homeRoot, errno);
  if (!S_ISDIR(st.st_mode)) return systemError("chdir", settings.homeRoot, ENOTDIR);
  if (::access(settings.homeRoot.c_str(), X_OK) != 0) {
    return systemError("chdir", settings.homeRoot, errno);
  }
  return systemError("start", path, err);
}

// The child's streams must lie above 2: dup2 onto 0, 1 and 2 in turn would
// otherwise overwrite a source that is still to be duplicated.
Result<int> liftAboveStdio(int fd, UniqueFd& holder) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  holder.reset(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!holder) return fail("dup: " + osReason(errno));
  return holder.get();
}

// Every ChildProcess that exists, touched from every event loop: a launch
// adds its child, the last holder's release takes it out, and an orderly stop
// kills them all. The lock is held only for those short steps, never while
// anything waits.
struct LiveTools {
  std::mutex mutex;
  std::unordered_set<const ChildProcess*> children;
  bool stopping = false;
};

LiveTools& liveTools() {
  static LiveTools tools;
  return tools;
}

// For the rare child whose pidfd could not be opened: it is killed and
// collected at once, which takes no longer than its death.
void killAndReap(pid_t pid) {
  // Not yet collected, so the number is still this child's and its group's.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string vellixLibPath(std::string_view vellixBin) {
  std::string dir = env("VELLIX_LIB_PATH", "");
  if (dir.empty()) {
    dir = kFallbackLibDir;
    if (!vellixBin.empty() && vellixBin.front() == '/') {
      const std::string_view binDir = vellixBin.substr(0, vellixBin.rfind('/'));
      std::string candidate = cleanPath(std::string(binDir) + "/../lib");
      if (isDirectory(candidate)) dir = std::move(candidate);
    }
  }
  const std::string inherited = env("LD_LIBRARY_PATH", "");
  if (!inherited.empty()) dir.append(":").append(inherited);
  return dir;
}

std::vector<std::string> keepLastOfEachName(std::vector<std::string> entries) {
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(entries.size(), false);
  for (std::size_t i = entries.size(); i-- > 0;) keep[i] = seen.insert(nameOf(entries[i])).second;
  std::vector<std::string> kept;
  kept.reserve(seen.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(entries[i]));
  }
  return kept;
}

std::vector<std::string> toolEnvironment(std::string_view vellixBin) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  entries.emplace_back("VELLIX_NO_AUTO_INSTALL=1");
  entries.emplace_back("VELLIX_NO_AUTO_RESIDENT=1");
  entries.emplace_back("VELLIX_SKIP_UPDATE=1");
  entries.emplace_back("DOTNET_SYSTEM_GLOBALIZATION_INVARIANT=1");
  entries.emplace_back("HOME=/tmp");
  entries.emplace_back("LD_LIBRARY_PATH=" + vellixLibPath(vellixBin));
  return keepLastOfEachName(std::move(entries));
}

Result<std::string> resolveExecutable(const std::string& vellixBin) {
  if (vellixBin.find('/') != std::string::npos) return vellixBin;
  const std::string searchPath = env("PATH", "");
  std::size_t start = 0;
  while (!searchPath.empty() && start <= searchPath.size()) {
    std::size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string dir = searchPath.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + vellixBin;
    if (!isExecutableFile(candidate)) continue;
    // A relative directory would make the tool depend on the working
    // directory of the service, which nobody chose for that purpose.
    if (dir.front() != '/') {
      return fail("start " + vellixBin + ": found through relative PATH directory " + quoted(dir));
    }
    return candidate;
  }
  return fail("start " + vellixBin + ": executable file not found in $PATH");
}

Result<Pipe> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail("pipe: " + osReason(errno));
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::string ExitStatus::text() const {
  if (!signaled) return "exit status " + std::to_string(code);
  const char* description = ::sigdescr_np(code);
  std::string name = description ? description : "signal " + std::to_string(code);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
    name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return "signal: " + name + (coreDumped ? " (core dumped)" : "");
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd, const asio::any_io_executor& executor)
    : pid_(pid), pidfdNumber_(pidfd.get()), pidfd_(executor, pidfd.release()) {
  LiveTools& tools = liveTools();
  std::lock_guard lock(tools.mutex);
  tools.children.insert(this);
  if (tools.stopping) kill();
}

ChildProcess::~ChildProcess() {
  {
    LiveTools& tools = liveTools();
    std::lock_guard lock(tools.mutex);
    tools.children.erase(this);
  }
  // The owners have seen the end, so this does not wait.
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfdNumber_), &info, WEXITED | WNOHANG) != 0 &&
         errno == EINTR) {
  }
}

void ChildProcess::kill() const {
  // The child is not collected yet, so its group's number is still its own.
  ::kill(-pid_, SIGKILL);
  ::syscall(SYS_pidfd_send_signal, pidfdNumber_, SIGKILL, nullptr, 0);
}

bool ChildProcess::hasEnded() const {
  // A pidfd reads as ready once its process has ended.
  pollfd ready{pidfdNumber_, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

std::size_t killAllTools() {
  LiveTools& tools = liveTools();
  std::lock_guard lock(tools.mutex);
  tools.stopping = true;
  std::size_t running = 0;
  for (const ChildProcess* child : tools.children) {
    // One that has ended may still have processes in its group.
    if (!child->hasEnded()) ++running;
    child->kill();
  }
  return running;
}

bool allToolsEnded() {
  LiveTools& tools = liveTools();
  std::lock_guard lock(tools.mutex);
  return std::all_of(tools.children.begin(), tools.children.end(),
                     [](const ChildProcess* child) { return child->hasEnded(); });
}

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfdNumber_), &info,
                            WEXITED | WNOHANG | WNOWAIT);
    if (rc != 0 && errno == EINTR) continue;
    if (rc != 0) co_return systemError("wait", "pid " + std::to_string(pid_), errno);
    if (info.si_pid != 0) {
      ExitStatus status;
      status.signaled = info.si_code != CLD_EXITED;
      status.coreDumped = info.si_code == CLD_DUMPED;
      status.code = info.si_status;
      co_return status;
    }
    // Asio re-arms the descriptor when the wait is queued, so an exit between
    // the check above and this wait is still seen.
    boost::system::error_code ec;
    co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return systemError("wait", "pid " + std::to_string(pid_), ec.value());
  }
}

Result<std::shared_ptr<ChildProcess>> launchTool(const asio::any_io_executor& executor,
                                                 const Settings& settings,
                                                 std::span<const std::string> args,
                                                 const ChildStreams& streams) {
  auto path = resolveExecutable(settings.vellixBin);
  if (!path) return path.error();

  UniqueFd liftedInput, liftedOutput, liftedError;
  auto input = liftAboveStdio(streams.input, liftedInput);
  if (!input) return input.error();
  auto output = liftAboveStdio(streams.output, liftedOutput);
  if (!output) return output.error();
  auto errorOutput = liftAboveStdio(streams.errorOutput, liftedError);
  if (!errorOutput) return errorOutput.error();

  std::vector<std::string> argvText;
  argvText.reserve(args.size() + 1);
  argvText.push_back(settings.vellixBin);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envText = toolEnvironment(settings.vellixBin);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (*input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, *input, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, *output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, *errorOutput, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, settings.homeRoot.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int err =
      ::posix_spawn(&pid, path->c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (err != 0) return startError(settings, *path, err);

  // Nothing else in the service collects children, so until this child is
  // waited for its number cannot pass to another process.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int openErr = errno;
    killAndReap(pid);
    return systemError("pidfd_open", *path, openErr);
  }
  return std::make_shared<ChildProcess>(pid, std::move(pidfd), executor);
}

}  // namespace nv
