// Starting the document tool: the one place that creates tool processes.
//
// Every tool process, one-shot or long-lived, gets the same launch setting,
// built afresh at each launch: the executable vellixBin (looked up in PATH
// when it holds no "/"), argument zero vellixBin exactly as written, the home
// root as working directory, and the tool environment below. The child gets
// the three standard streams the caller names and no other descriptor of the
// service, an empty signal mask and default signal dispositions (the service
// itself ignores SIGPIPE; the tool must not inherit that). Which signals to
// set back is read at the first launch, so the service sets its own
// dispositions before it starts a tool and keeps them after. The tool
// inherits whatever kernel limits the service's threads carry: the
// confinement that confine/kernel_bound.h sets at start, socket filter
// included, and narrows itself further when narrowToolsTo says so.
//
// Every tool process leads a process group of its own, and what it starts
// stays in that group unless it leaves it. A started child is held through a
// pidfd, and it is collected only when the last holder lets go, after its end
// has been seen: until then neither its process number nor its group's can
// pass to another process, so SIGKILL to the child and its group can never
// reach a stranger. Each tool process also gets SIGKILL from the kernel when
// the thread that started it ends: the service's event-loop threads end only
// with the service, so a service that is killed outright takes its tool
// processes with it (not what they started). A launch is started without
// an exit signal: the kernel gives a process SIGCHLD back when it starts its
// program, but one that fails before that ends as a "clone" child, which
// only waits that include clone children (__WALL) see; ChildProcess's do.
// Nothing here blocks on the child; waiting is asynchronous on an Asio
// executor.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "settings/settings.h"

namespace nv {

// The library directory the tool is told about, read now: VELLIX_LIB_PATH
// when set and not empty (unchecked); else, for an absolute vellixBin, the
// lexically cleaned "<dir of vellixBin>/../lib" when it is a directory
// (links followed); else "/nbrapp/pkg/content/lib". Then ":" and the
// service's LD_LIBRARY_PATH when that is set and not empty. Never fails.
std::string vellixLibPath(std::string_view vellixBin);

// `entries` ("NAME=value", or a bare name) with each name kept once: its last
// occurrence stays at its own place, earlier ones go. Names compare exactly.
// The views kept are those given, so they view what the given ones view.
std::vector<std::string_view> keepLastOfEachName(std::vector<std::string_view> entries);

// The tool environment for a launch, read when it is made: the service's
// environment in its order, then VELLIX_NO_AUTO_INSTALL=1,
// VELLIX_NO_AUTO_RESIDENT=1, VELLIX_SKIP_UPDATE=1,
// DOTNET_SYSTEM_GLOBALIZATION_INVARIANT=1, HOME=/tmp and
// LD_LIBRARY_PATH=vellixLibPath(vellixBin), passed through keepLastOfEachName.
// The inherited entries are not copied: they point into the service's own
// environment, which the service never changes once it runs, so they stay
// valid while this object lives.
class ToolEnvironment {
 public:
  explicit ToolEnvironment(std::string_view vellixBin);
  ToolEnvironment(const ToolEnvironment&) = delete;
  ToolEnvironment& operator=(const ToolEnvironment&) = delete;

  // The entries as execve takes them, ended by a null pointer.
  char* const* envp() const { return entries_.data(); }

 private:
  std::string libraryPathEntry_;  // "LD_LIBRARY_PATH=...", which one entry points into
  std::vector<char*> entries_;
};

// The file to execute for `vellixBin`, resolved now. A value with a "/" is
// returned unchanged (a relative one is later taken against the home root).
// A bare name is looked up in the service's PATH, the first executable
// regular file wins; a match through a relative PATH directory (an empty
// entry counts as ".") is refused. Errors read "start vellix: ...".
Result<std::string> resolveExecutable(const std::string& vellixBin);

// A pipe whose two ends are close-on-exec in the service.
struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};
Result<Pipe> makePipe();

// The standard streams of a new tool process: descriptors the caller owns
// and keeps; the child receives duplicates. The caller closes its copies of
// the child's ends once the launch has returned, so that end of input and end
// of output are seen when the child (and whatever inherited them) is gone.
struct ChildStreams {
  int input = -1;  // -1: the null device
  int output = -1;
  int errorOutput = -1;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;  // ended by a signal rather than by exiting
  int code = 0;           // the exit status, or the signal number
  bool coreDumped = false;

  // The tool's exit code as clients see it: the status, or -1 for a signal.
  std::int64_t exitCode() const { return signaled ? -1 : code; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core
  // dumped)": for log lines.
  std::string text() const;
};

// One started tool process, the leader of its own process group, held
// through its pidfd until this object goes. Share it (it comes as a
// shared_ptr) between whoever kills the child and the task that waits for
// it. The child is collected when this object goes; the owners must see
// wait() through to the end first, or the child stays a zombie of the
// service.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd pidfd, const boost::asio::any_io_executor& executor);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the child has ended, without waiting. Safe from any thread.
  bool hasEnded() const;

  // Sends SIGKILL to the child's process group (the child and whatever it
  // started that stayed in the group, also after the child itself has
  // ended) and to the child through its pidfd, in case it left the group.
  // Safe from any thread at any time while this object lives.
  void kill() const { signal(SIGKILL); }

  // Sends `number` the same way: to the group and, through the pidfd, to the
  // child. For SIGTERM, which asks a server to end before it is killed.
  void signal(int number) const;

  // Waits, on the executor given at launch, until the child has ended, and
  // gives its status; the child is collected only when this object goes.
  // Call at most once. A child that has ended already costs no wait on the
  // executor: the pidfd is handed to it only when the wait must block.
  // Fails only when the system cannot report the status ("wait pid 42:
  // reason").
  boost::asio::awaitable<Result<ExitStatus>> wait();

 private:
  pid_t pid_;
  // Kept apart from the descriptor objects so that kill() may read it from
  // any thread while a wait is pending.
  int pidfdNumber_;
  boost::asio::any_io_executor executor_;
  // The pidfd, owned here until a wait must block, then by watch_.
  UniqueFd pidfd_;
  std::optional<boost::asio::posix::stream_descriptor> watch_;
};

// For an orderly stop of the service: sends SIGKILL to every tool process
// that has not been collected, with its group, and from now on to every new
// one as soon as it has started, so that none started meanwhile on another
// event loop is missed. Safe from any thread. Returns how many of them had
// not yet ended.
std::size_t killAllTools();

// Whether every tool process that has not been collected has ended. Safe
// from any thread.
bool allToolsEnded();

// Has every tool process launched from now on narrow itself to the Landlock
// rule set `ruleset` before its program starts: a domain nested in the one
// it inherits from the service, so the tool reaches less than the service
// does (not the service's own data). Call once at start, before any thread
// starts; the descriptor stays open, close-on-exec, for the life of the
// service.
void narrowToolsTo(UniqueFd ruleset);

// Starts vellixBin with `args` after argument zero, in settings.homeRoot,
// with the ToolEnvironment of vellixBin and `streams`. The child's pidfd waits on
// `executor`. Must be called on a thread that lives as long as the service
// (an event loop's), since the child is killed when its starting thread
// ends. The calling thread waits until the tool has been executed or has
// failed to be, as with posix_spawn. Failures name the path and the reason:
// "start /x/vellix: no such file or directory", or "chdir /home: no such
// file or directory" when the home root cannot be entered.
Result<std::shared_ptr<ChildProcess>> launchTool(const boost::asio::any_io_executor& executor,
                                                 const Settings& settings,
                                                 std::span<const std::string> args,
                                                 const ChildStreams& streams);

}  // namespace nv
