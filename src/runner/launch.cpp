#include "runner/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <numeric>
#include <unordered_set>
#include <utility>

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

// The child's streams must lie above 2: dup2 onto 0, 1 and 2 in turn would
// otherwise overwrite a source that is still to be duplicated.
Result<int> liftAboveStdio(int fd, UniqueFd& holder) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  holder.reset(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!holder) return fail(ErrorKind::toolFailure, "dup: " + osReason(errno));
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

// Where a start failed before the tool ran.
enum class FailedStep { kNone, kPrepare, kChdir, kExec };

// Everything the new process needs until it becomes the tool, made ready
// beforehand: the new process shares the service's memory and may do
// nothing there but system calls.
struct SpawnPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* workingDir;
  int input;  // -1: the null device
  int output;
  int errorOutput;
  pid_t service;
  // The signals the new process must set back to their default: bit
  // (signal - 1) for each.
  std::uint64_t signalsToReset;
  // The Landlock rule set the new process narrows itself to, or -1.
  int toolDomain;
  // Written by the new process when it fails.
  FailedStep failedStep = FailedStep::kNone;
  int error = 0;
};

// The rule set of the tools' nested domain; set once at start, before any
// launch, and open for the life of the service.
UniqueFd& toolDomain() {
  static UniqueFd ruleset;
  return ruleset;
}

// The kernel's sigset size: 64 signals on the machines the service runs on.
constexpr long kKernelSigsetBytes = _NSIG / 8;

// The signals that the service ignores or catches now, bit (signal - 1) for
// each, from the kernel's own account (the SigIgn and SigCgt lines of
// /proc/self/status); every signal when that cannot be read. Reading it
// costs three system calls where setting every signal back to its default
// costs sixty-four, each of them dear in a virtual machine guest, and only a
// few signals are ever set otherwise (SIGPIPE, the stop signals, the C
// library's own, and what the service's parent left ignored).
std::uint64_t signalsNotAtDefault() {
  constexpr std::uint64_t kEverySignal = ~std::uint64_t{0};
  UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!status) return kEverySignal;
  std::array<char, 8192> text;
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(status.get(), text.data() + used, text.size() - used);
    if (n < 0) return kEverySignal;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used == text.size()) return kEverySignal;
  }
  const std::string_view lines(text.data(), used);
  std::uint64_t signals = 0;
  for (const std::string_view field : {"\nSigIgn:\t", "\nSigCgt:\t"}) {
    const std::size_t at = lines.find(field);
    if (at == std::string_view::npos) return kEverySignal;
    std::uint64_t bits = 0;
    const char* digits = lines.data() + at + field.size();
    const char* const textEnd = lines.data() + lines.size();
    const auto [end, error] = std::from_chars(digits, textEnd, bits, 16);
    if (error != std::errc() || end == digits || end == textEnd || *end != '\n') {
      return kEverySignal;
    }
    signals |= bits;
  }
  return signals;
}

// Ends the new process with the system call itself: the C library's _exit
// may be wrapped by a sanitizer.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void endAtOnce() {
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void giveUp(SpawnPlan& plan,
                                                                              FailedStep step) {
  plan.error = errno;
  plan.failedStep = step;
  endAtOnce();
}

// The new process, on a stack of its own in the service's memory, while the
// thread that made it waits for it to exec or end. Every signal is blocked on
// entry. Nothing here allocates, locks or touches sanitizer state.
__attribute__((no_sanitize("address", "undefined"))) int becomeTool(void* argument) {
  SpawnPlan& plan = *static_cast<SpawnPlan*>(argument);

  // Every disposition back to the default before anything is unblocked: a
  // handler of the service must never run in this process, and an ignored
  // signal would stay ignored through the exec. Those at their default
  // already are left alone. A zeroed kernel sigaction is SIG_DFL with no
  // flags whatever its layout.
  const std::uint64_t defaultAction[8] = {};
  for (int signal = 1; signal < _NSIG; ++signal) {
    if ((plan.signalsToReset >> (signal - 1) & 1) == 0) continue;
    ::syscall(SYS_rt_sigaction, signal, defaultAction, nullptr, kKernelSigsetBytes);
  }

  // A group of its own, so that a kill reaches what the tool starts.
  if (::syscall(SYS_setpgid, 0, 0) != 0) giveUp(plan, FailedStep::kPrepare);
  // SIGKILL when the service ends, even by SIGKILL; unless it has ended
  // already, which the parent's process id then tells.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
    giveUp(plan, FailedStep::kPrepare);
  if (::syscall(SYS_getppid) != plan.service) endAtOnce();

  if (plan.input < 0) {
    const long nullDevice = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
    if (nullDevice < 0) giveUp(plan, FailedStep::kPrepare);
    if (nullDevice != STDIN_FILENO &&
        ::syscall(SYS_dup3, nullDevice, STDIN_FILENO, 0) != STDIN_FILENO)
      giveUp(plan, FailedStep::kPrepare);
  } else if (::syscall(SYS_dup3, plan.input, STDIN_FILENO, 0) != STDIN_FILENO) {
    giveUp(plan, FailedStep::kPrepare);
  }
  if (::syscall(SYS_dup3, plan.output, STDOUT_FILENO, 0) != STDOUT_FILENO ||
      ::syscall(SYS_dup3, plan.errorOutput, STDERR_FILENO, 0) != STDERR_FILENO)
    giveUp(plan, FailedStep::kPrepare);
  if (::syscall(SYS_chdir, plan.workingDir) != 0) giveUp(plan, FailedStep::kChdir);
  if (plan.toolDomain >= 0 && ::syscall(SYS_landlock_restrict_self, plan.toolDomain, 0) != 0)
    giveUp(plan, FailedStep::kPrepare);
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) != 0)
    giveUp(plan, FailedStep::kPrepare);

  const std::uint64_t noSignals = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, kKernelSigsetBytes);
  ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
  giveUp(plan, FailedStep::kExec);
}

// The stack a new process runs on until it execs: one per launching thread,
// mapped at the thread's first launch and kept until the thread ends. The
// thread waits while its new process runs, so no two processes use one stack
// at once. Keeping it saves a map and an unmap per launch, and the unmap
// would also interrupt the other cores to drop the mapping from their TLBs.
class SpawnStack {
 public:
  SpawnStack() = default;
  SpawnStack(const SpawnStack&) = delete;
  SpawnStack& operator=(const SpawnStack&) = delete;
  ~SpawnStack() {
    if (base_ != nullptr) ::munmap(base_, kBytes);
  }

  // The top of the stack, or nullptr (errno set) when it cannot be mapped.
  char* top() {
    if (base_ == nullptr) {
      void* mapped = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (mapped == MAP_FAILED) return nullptr;
      base_ = static_cast<char*>(mapped);
    }
    return base_ + kBytes;
  }

 private:
  static constexpr std::size_t kBytes = 64 * 1024;
  char* base_ = nullptr;
};

// Starts plan's tool the way posix_spawn does (a process that shares the
// service's memory until it execs, the calling thread waiting meanwhile), but
// with a process group and a parent-death signal set before the exec. The
// child's pid and pidfd, or the failure.
Result<std::pair<pid_t, UniqueFd>> spawnTool(SpawnPlan& plan) {
  thread_local SpawnStack stack;
  char* const stackTop = stack.top();
  if (stackTop == nullptr) return systemError(ErrorKind::toolFailure, "start", plan.path, errno);

  // Every signal blocked while the new process runs in the service's memory;
  // the system call itself, since the C library keeps two signals of its own
  // out of a mask set through it.
  std::uint64_t allSignals = ~std::uint64_t{0};
  std::uint64_t previous = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &allSignals, &previous, kKernelSigsetBytes);
  // No exit signal: the tool's end is seen through the pidfd. The kernel
  // gives a process SIGCHLD back when it starts its program, and at its
  // default disposition that wakes no thread; a child that gives up before
  // its program starts ends as a "clone" child, which waitid sees only with
  // __WALL.
  int pidfd = -1;
  const pid_t pid =
      ::clone(becomeTool, stackTop, CLONE_VM | CLONE_VFORK | CLONE_PIDFD, &plan, &pidfd);
  const int cloneError = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, kKernelSigsetBytes);
  if (pid < 0) return systemError(ErrorKind::toolFailure, "start", plan.path, cloneError);

  UniqueFd handle(pidfd);
  if (plan.failedStep == FailedStep::kNone) return std::pair{pid, std::move(handle)};
  // It has given up and is ending: collect it.
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | __WALL) != 0 &&
         errno == EINTR) {
  }
  if (plan.failedStep == FailedStep::kChdir) {
    return systemError(ErrorKind::toolFailure, "chdir", plan.workingDir, plan.error);
  }
  return systemError(ErrorKind::toolFailure, "start", plan.path, plan.error);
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

std::vector<std::string_view> keepLastOfEachName(std::vector<std::string_view> entries) {
  // The entries' places ordered by name, equal names by place: an entry stays
  // when the next place in that order holds another name. The order is by a
  // hash of the name first, so that most comparisons are of two numbers, and
  // the names are cut and hashed once, not at every comparison.
  std::vector<std::string_view> names;
  std::vector<std::size_t> hashes;
  names.reserve(entries.size());
  hashes.reserve(entries.size());
  for (const std::string_view entry : entries) {
    names.push_back(nameOf(entry));
    hashes.push_back(std::hash<std::string_view>{}(names.back()));
  }
  std::vector<std::size_t> byName(entries.size());
  std::iota(byName.begin(), byName.end(), std::size_t{0});
  std::ranges::sort(byName, [&](std::size_t a, std::size_t b) {
    if (hashes[a] != hashes[b]) return hashes[a] < hashes[b];
    if (names[a] != names[b]) return names[a] < names[b];
    return a < b;
  });
  std::vector<bool> keep(entries.size(), false);
  for (std::size_t k = 0; k < byName.size(); ++k) {
    keep[byName[k]] = k + 1 == byName.size() || names[byName[k + 1]] != names[byName[k]];
  }
  std::vector<std::string_view> kept;
  kept.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (keep[i]) kept.push_back(entries[i]);
  }
  return kept;
}

ToolEnvironment::ToolEnvironment(std::string_view vellixBin)
    : libraryPathEntry_("LD_LIBRARY_PATH=" + vellixLibPath(vellixBin)) {
  std::vector<std::string_view> all;
  for (char** entry = environ; *entry != nullptr; ++entry) all.emplace_back(*entry);
  for (const std::string_view fixed :
       {"VELLIX_NO_AUTO_INSTALL=1", "VELLIX_NO_AUTO_RESIDENT=1", "VELLIX_SKIP_UPDATE=1",
        "DOTNET_SYSTEM_GLOBALIZATION_INVARIANT=1", "HOME=/tmp"}) {
    all.push_back(fixed);
  }
  all.emplace_back(libraryPathEntry_);
  const std::vector<std::string_view> kept = keepLastOfEachName(std::move(all));
  entries_.reserve(kept.size() + 1);
  // Every view kept is a whole entry, so it ends where its text's terminator
  // is; execve only reads through the pointers.
  for (const std::string_view entry : kept) entries_.push_back(const_cast<char*>(entry.data()));
  entries_.push_back(nullptr);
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
      return fail(ErrorKind::toolFailure,
                  "start " + vellixBin + ": found through relative PATH directory " + quoted(dir));
    }
    return candidate;
  }
  return fail(ErrorKind::toolFailure,
              "start " + vellixBin + ": executable file not found in $PATH");
}

Result<Pipe> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return fail(ErrorKind::toolFailure, "pipe: " + osReason(errno));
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
    : pid_(pid), pidfdNumber_(pidfd.get()), executor_(executor), pidfd_(std::move(pidfd)) {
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
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfdNumber_), &info,
                  WEXITED | WNOHANG | __WALL) != 0 &&
         errno == EINTR) {
  }
}

void ChildProcess::signal(int number) const {
  // The child is not collected yet, so its group's number is still its own.
  ::kill(-pid_, number);
  ::syscall(SYS_pidfd_send_signal, pidfdNumber_, number, nullptr, 0);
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
                            WEXITED | WNOHANG | WNOWAIT | __WALL);
    if (rc != 0 && errno == EINTR) continue;
    if (rc != 0)
      co_return systemError(ErrorKind::toolFailure, "wait", "pid " + std::to_string(pid_), errno);
    if (info.si_pid != 0) {
      ExitStatus status;
      status.signaled = info.si_code != CLD_EXITED;
      status.coreDumped = info.si_code == CLD_DUMPED;
      status.code = info.si_status;
      co_return status;
    }
    // Asio re-arms the descriptor when the wait is queued, so an exit between
    // the check above and this wait is still seen.
    if (!watch_) watch_.emplace(executor_, pidfd_.release());
    boost::system::error_code ec;
    co_await watch_->async_wait(asio::posix::descriptor_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return systemError(ErrorKind::toolFailure, "wait", "pid " + std::to_string(pid_),
                            ec.value());
  }
}

void narrowToolsTo(UniqueFd ruleset) { toolDomain() = std::move(ruleset); }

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

  const ToolEnvironment environment(settings.vellixBin);

  // Read at the first launch only: the service sets its dispositions at
  // start, before it serves, and never changes them afterwards, and reading
  // /proc costs more than the rest of a launch's preparation.
  static const std::uint64_t signalsToReset = signalsNotAtDefault();
  SpawnPlan plan{.path = path->c_str(),
                 .argv = argv.data(),
                 .envp = environment.envp(),
                 .workingDir = settings.homeRoot.c_str(),
                 .input = *input,
                 .output = *output,
                 .errorOutput = *errorOutput,
                 .service = ::getpid(),
                 .signalsToReset = signalsToReset,
                 .toolDomain = toolDomain().get()};
  auto child = spawnTool(plan);
  if (!child) return child.error();
  return std::make_shared<ChildProcess>(child->first, std::move(child->second), executor);
}

}  // namespace nv
