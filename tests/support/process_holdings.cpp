/*
 * Reads from Linux's /proc what a process holds (descriptors, threads, direct children) and tells
 * whether it holds more than it did earlier. A caller waits with idleDescriptors until connections
 * are closed, takes a baseline with holdingsOf, runs its load, then calls excessAfterSettling,
 * which repeats the comparison until nothing is in excess or the wait runs out. A process can end
 * between any two reads, so the readers return empty or false rather than fail. The rest finds,
 * watches and kills processes by pid or working directory.
 */
#include "support/process_holdings.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

namespace nv::test {

namespace {

// A directory that cannot be opened gives an empty list, so a process that is gone counts as
// holding no descriptors and no threads.
std::vector<std::string> directoryNames(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// Empty when the file cannot be read, also when its process ends meanwhile
// (a stream would throw on that failure).
std::string readFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

std::string readLink(const std::string& path) {
  char target[4096];
  // readlink adds no terminator, so the length comes from its result; a link that vanished gives
  // -1 and thus an empty string.
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The state letter and the parent of process `pid` (a number as text), from
// /proc; false when the process is gone.
bool readStat(const std::string& pid, char& state, pid_t& parent) {
  // "PID (COMM) STATE PPID ...": COMM may hold blanks and parentheses.
  const std::string stat = readFile("/proc/" + pid + "/stat");
  // The last parenthesis ends COMM: "7 (a) b) S 1" leaves " S 1", where the first one would leave
  // " b) S 1" and give the wrong state.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  return static_cast<bool>(rest >> state >> parent);
}

// "pipe:[1234]" and "socket:[99]" lose their inode number; paths stay whole.
std::string descriptorKind(const std::string& described) {
  // "5 pipe:[1234]" becomes "pipe:[1234]" and then "pipe". Descriptors such as
  // "anon_inode:[eventpoll]" are likewise counted together as "anon_inode".
  std::string target = described.substr(described.find(' ') + 1);
  if (const auto bracket = target.find(":["); bracket != std::string::npos) target.resize(bracket);
  return target;
}

std::map<std::string, std::size_t> countKinds(const std::vector<std::string>& descriptors) {
  std::map<std::string, std::size_t> kinds;
  for (const auto& d : descriptors) ++kinds[descriptorKind(d)];
  return kinds;
}

std::string describe(const ChildInfo& child) {
  std::string command = child.cmdline;
  std::replace(command.begin(), command.end(), '\0', ' ');
  return std::to_string(child.pid) + " (" + child.state + ") " + command;
}

}  // namespace

// Polls every 50 ms for about 30 seconds. The condition is tested before the clock, so it runs at
// least once.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::vector<std::string> openDescriptors(pid_t pid) {
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<std::pair<int, std::string>> found;
  for (const auto& name : directoryNames(fdDir)) {
    found.emplace_back(std::atoi(name.c_str()), readLink(fdDir + "/" + name));
  }
  // Sorted by number, so that two looks at an unchanged process compare equal whatever order the
  // directory gave.
  std::sort(found.begin(), found.end());
  std::vector<std::string> described;
  for (const auto& [fd, target] : found) described.push_back(std::to_string(fd) + " " + target);
  return described;
}

std::vector<std::string> idleDescriptors(pid_t pid) {
  // The same set on two looks in a row, so that what a finished request is
  // still closing (its pipes, its pidfd) is not taken for the idle set.
  std::vector<std::string> described;
  std::vector<std::string> previous;
  const bool idle = eventually([&] {
    // The last look moves to previous and a new one takes its place. Both start empty, and an
    // empty look fails the socket count, so success takes at least two looks.
    previous = std::exchange(described, openDescriptors(pid));
    return described == previous &&
           std::count_if(described.begin(), described.end(), [](const std::string& d) {
             return d.find(" socket:") != std::string::npos;
           }) == 1;
  });
  EXPECT_TRUE(idle) << "connections stay open: " << ::testing::PrintToString(described);
  return described;
}

Holdings holdingsOf(pid_t pid) {
  Holdings h;
  h.descriptors = openDescriptors(pid);
  h.threads = directoryNames("/proc/" + std::to_string(pid) + "/task").size();
  for (const auto& name : directoryNames("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ChildInfo child;
    pid_t parent = 0;
    // Skips processes that ended since the listing. Only direct children count; a grandchild has
    // another parent.
    if (!readStat(name, child.state, parent) || parent != pid) continue;
    child.pid = static_cast<pid_t>(std::stol(name));
    child.cmdline = readFile("/proc/" + name + "/cmdline");
    h.children.push_back(std::move(child));
  }
  std::sort(h.children.begin(), h.children.end(),
            [](const ChildInfo& a, const ChildInfo& b) { return a.pid < b.pid; });
  return h;
}

// Compares counts per kind, since descriptor numbers are reused: 3 pipes before and 5 now give "2
// more descriptors of kind pipe; ". Holding fewer is no excess. Children are not compared with the
// baseline; each one must pass mayStay.
std::string heldBeyond(const Holdings& baseline, const Holdings& now,
                       const std::function<bool(const ChildInfo&)>& mayStay) {
  std::string excess;
  const auto before = countKinds(baseline.descriptors);
  for (const auto& [kind, count] : countKinds(now.descriptors)) {
    const auto it = before.find(kind);
    const std::size_t allowed = it == before.end() ? 0 : it->second;
    if (count > allowed) {
      excess += std::to_string(count - allowed) + " more descriptors of kind " + kind + "; ";
    }
  }
  if (now.threads > baseline.threads) {
    excess += std::to_string(now.threads - baseline.threads) + " more threads; ";
  }
  for (const auto& child : now.children) {
    // A zombie is reported even if mayStay accepts it, because it has ended and its parent has not
    // waited for it.
    if (child.state == 'Z' || !mayStay(child)) excess += "child " + describe(child) + "; ";
  }
  return excess;
}

std::string excessAfterSettling(pid_t pid, const Holdings& baseline,
                                const std::function<bool(const ChildInfo&)>& mayStay) {
  std::string excess;
  // Each look overwrites excess, so after a timeout it still describes the last one and
  // eventually's own result is not needed.
  eventually([&] { return (excess = heldBeyond(baseline, holdingsOf(pid), mayStay)).empty(); });
  return excess;
}

bool isAlive(pid_t pid) {
  char state = '?';
  pid_t parent = 0;
  // A zombie keeps its /proc entry until it is reaped, so the entry alone does not prove that the
  // process still runs.
  return readStat(std::to_string(pid), state, parent) && state != 'Z' && state != 'X';
}

bool allEndWithin(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::none_of(pids.begin(), pids.end(), isAlive)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<pid_t> processesIn(const std::string& dir) {
  std::vector<pid_t> found;
  for (const auto& name : directoryNames("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // Only an exact match counts, so a process in a subdirectory is not found. Linux appends "
    // (deleted)" to the link of a removed directory, so look while the directory still exists.
    if (readLink("/proc/" + name + "/cwd") == dir && isAlive(pid)) found.push_back(pid);
  }
  return found;
}

// Signals the processes found in one look and returns without waiting for them to end.
void killProcessesIn(const std::string& dir) {
  for (const pid_t pid : processesIn(dir)) ::kill(pid, SIGKILL);
}

}  // namespace nv::test
