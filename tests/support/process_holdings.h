// What a running process holds of the system (descriptors, threads, child
// processes), read from /proc, for the black-box tests that check the
// service leaks none of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace nv::test {

// Polls `done` every 50 ms for up to 30 s; whether it came true.
bool eventually(const std::function<bool()>& done);

// What the descriptors of process `pid` refer to ("5 pipe:[1234]"), in
// descriptor order; empty when the process is gone.
std::vector<std::string> openDescriptors(pid_t pid);

// openDescriptors of the service once it holds no socket but its listening
// one and the same on two looks in a row, that is once it has noticed that
// the test's connections are closed and finished closing what they used.
// Adds a test failure when that does not happen within eventually's limit.
std::vector<std::string> idleDescriptors(pid_t pid);

// A direct child of a process, as /proc shows it.
struct ChildInfo {
  pid_t pid = 0;
  char state = '?';     // the state letter of /proc/PID/stat: 'Z' for a zombie
  std::string cmdline;  // the arguments, each followed by a NUL

  bool operator==(const ChildInfo&) const = default;
};

struct Holdings {
  std::vector<std::string> descriptors;  // as openDescriptors gives them
  std::size_t threads = 0;
  std::vector<ChildInfo> children;  // in process id order

  bool operator==(const Holdings&) const = default;
};

// What process `pid` holds now. Children are the processes whose parent is
// `pid`, zombies included.
Holdings holdingsOf(pid_t pid);

// What `now` holds beyond `baseline`, in words, or "" when nothing:
// descriptors of a kind (the link target without its inode number, such as
// "pipe" or "socket") beyond the baseline's count of that kind, threads
// beyond its count, zombie children, and living children that `mayStay` does
// not accept.
std::string heldBeyond(const Holdings& baseline, const Holdings& now,
                       const std::function<bool(const ChildInfo&)>& mayStay);

// Polls process `pid` until heldBeyond(baseline, ...) is empty, for up to
// eventually's limit; "" on success, else the last excess.
std::string excessAfterSettling(pid_t pid, const Holdings& baseline,
                                const std::function<bool(const ChildInfo&)>& mayStay);

// Whether process `pid` is alive: it exists and is not a zombie.
bool isAlive(pid_t pid);

// Polls every 10 ms until none of `pids` is alive, for up to `limit`;
// whether that came.
bool allEndWithin(const std::vector<pid_t>& pids, std::chrono::milliseconds limit);

// The living processes whose working directory is `dir`: in a test's home
// root, the tool processes and whatever they started.
std::vector<pid_t> processesIn(const std::string& dir);

// Sends SIGKILL to every process whose working directory is `dir`: the
// processes that the tool, run in a test's home root, left behind.
void killProcessesIn(const std::string& dir);

}  // namespace nv::test
