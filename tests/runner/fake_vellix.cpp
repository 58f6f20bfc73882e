// A test double of the document tool. It carries out, in order, the actions
// named in the environment variable FAKE_VELLIX_ACTIONS (separated by blanks)
// and then those among its own arguments; other arguments are ignored, so a
// test may put any command word first. Called as "... view PATH html" it then
// prints the file PATH as the rendering, or fails with status 2 for anything
// but a regular file. Actions:
//   args  cwd  env  fds  signals   print "arg:", "cwd:", "env:", "fd:N:target"
//                                  and "SigBlk:"/"SigIgn:" lines on stdout
//   out:TEXT  err:TEXT  outhex:HEX write bytes to stdout or stderr
//   stdin                          reads stdin to its end, prints "stdin:N"
//   flood:N                        writes N MiB to stdout and to stderr, interleaved
//   bulk:N                         writes N KiB of "x" to stdout
//   sleep:MS                       sleeps
//   pidfile:NAME                   writes its process id to NAME
//   linger:MS                      leaves a child that holds stdout and stderr
//                                  for MS, writes "late" to stdout and ends;
//                                  its id goes to "linger.pid"
//   escape:MS                      the same, but the child first leaves the
//                                  tool's process group and session; its id
//                                  goes to "escape.pid"
//   grandchild:NAME                leaves a child in the tool's process group
//                                  that holds no pipe of the tool and sleeps
//                                  for ten minutes; its id goes to NAME
//   ignoreterm                     ignores SIGTERM from now on, and so do the
//                                  children it leaves afterwards
//   kill:SIG                       sends itself signal SIG
//   exit:N                         exits with status N at once
//   write:MS                       marks each argument that names an existing
//                                  regular file as written for MS
//                                  (support/writer_mark.h)
//   overwrite:TEXT                 replaces each argument that names an
//                                  existing regular file with TEXT
//   unlink                         removes each argument that names an
//                                  existing regular file
// Called with the single argument "mcp" while FAKE_VELLIX_MCP_CHILD names a
// program (the MCP test double), it carries out the actions named in
// FAKE_VELLIX_MCP_ACTIONS and then becomes that program, so that one tool
// serves one-shot runs and the MCP endpoint at once.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/write_all.h"
#include "support/writer_mark.h"

extern char** environ;

namespace {

void writeAll(int fd, const std::string& bytes) { nv::test::writeAllOrExit(fd, bytes, 90); }

void out(const std::string& text) { writeAll(STDOUT_FILENO, text); }

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

void printFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) std::exit(91);
  const int own = ::dirfd(dir);
  std::string text;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    text += std::string("fd:") + entry->d_name + ":" +
            std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
  }
  ::closedir(dir);
  out(text);
}

void printSignals() {
  std::ifstream status("/proc/self/status");
  std::string line, text;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) text += line + "\n";
  }
  out(text);
}

void flood(long mebibytes) {
  const std::string chunk(64 * 1024, 'x');
  for (long i = 0; i < mebibytes * 16; ++i) {
    writeAll(STDOUT_FILENO, chunk);
    writeAll(STDERR_FILENO, chunk);
  }
}

void bulk(long kibibytes) {
  const std::string chunk(1024, 'x');
  std::string block;
  for (int i = 0; i < 64; ++i) block += chunk;
  for (long i = 0; i < kibibytes / 64; ++i) writeAll(STDOUT_FILENO, block);
  for (long i = 0; i < kibibytes % 64; ++i) writeAll(STDOUT_FILENO, chunk);
}

void linger(long ms, bool leaveGroup) {
  const pid_t pid = ::fork();
  if (pid < 0) std::exit(92);
  if (pid == 0) {
    if (leaveGroup && ::setsid() < 0) std::_Exit(94);
    sleepMs(ms);
    out("late");
    std::_Exit(0);
  }
  std::ofstream(leaveGroup ? "escape.pid" : "linger.pid") << pid;
}

void leaveGrandchild(const std::string& pidFile) {
  const pid_t pid = ::fork();
  if (pid < 0) std::exit(92);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    sleepMs(600000);
    std::_Exit(0);
  }
  std::ofstream(pidFile) << pid;
}

void act(const std::string& action, int argc, char** argv) {
  const std::size_t colon = action.find(':');
  const std::string name = action.substr(0, colon);
  const std::string value = colon == std::string::npos ? "" : action.substr(colon + 1);
  if (name == "args") {
    for (int i = 0; i < argc; ++i) out(std::string("arg:") + argv[i] + "\n");
  } else if (name == "cwd") {
    char buffer[4096];
    out(std::string("cwd:") + (::getcwd(buffer, sizeof buffer) ? buffer : "?") + "\n");
  } else if (name == "env") {
    for (char** e = environ; *e != nullptr; ++e) out(std::string("env:") + *e + "\n");
  } else if (name == "fds") {
    printFds();
  } else if (name == "signals") {
    printSignals();
  } else if (name == "out") {
    out(value);
  } else if (name == "err") {
    writeAll(STDERR_FILENO, value);
  } else if (name == "outhex") {
    out(fromHex(value));
  } else if (name == "stdin") {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
      all.append(buffer, static_cast<std::size_t>(n));
    out("stdin:" + std::to_string(all.size()) + "\n");
  } else if (name == "flood") {
    flood(std::stol(value));
  } else if (name == "bulk") {
    bulk(std::stol(value));
  } else if (name == "sleep") {
    sleepMs(std::stol(value));
  } else if (name == "pidfile") {
    std::ofstream(value) << ::getpid();
  } else if (name == "linger") {
    linger(std::stol(value), false);
  } else if (name == "escape") {
    linger(std::stol(value), true);
  } else if (name == "grandchild") {
    leaveGrandchild(value);
  } else if (name == "ignoreterm") {
    ::signal(SIGTERM, SIG_IGN);
  } else if (name == "kill") {
    ::kill(::getpid(), std::stoi(value));
    sleepMs(10000);
  } else if (name == "exit") {
    std::exit(std::stoi(value));
  } else if (name == "write" || name == "overwrite" || name == "unlink") {
    for (int i = 1; i < argc; ++i) {
      struct stat st {};
      if (::stat(argv[i], &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (name == "write") {
        nv::test::holdAsWriter(argv[i], std::stol(value));
      } else if (name == "overwrite") {
        std::ofstream(argv[i], std::ios::binary | std::ios::trunc) << value;
      } else {
        ::unlink(argv[i]);
      }
    }
  }
}

void actAll(const std::string& actions, int argc, char** argv) {
  std::istringstream words(actions);
  for (std::string word; words >> word;) act(word, argc, argv);
}

int renderHtml(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    writeAll(STDERR_FILENO, "not a document");
    return 2;
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  out(content.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* mcpChild = std::getenv("FAKE_VELLIX_MCP_CHILD");
      mcpChild != nullptr && argc == 2 && std::string(argv[1]) == "mcp") {
    if (const char* actions = std::getenv("FAKE_VELLIX_MCP_ACTIONS")) actAll(actions, argc, argv);
    ::execv(mcpChild, argv);
    return 93;
  }
  if (const char* actions = std::getenv("FAKE_VELLIX_ACTIONS")) {
    actAll(actions, argc, argv);
  }
  for (int i = 1; i < argc; ++i) act(argv[i], argc, argv);
  if (argc == 4 && std::string(argv[1]) == "view" && std::string(argv[3]) == "html") {
    return renderHtml(argv[2]);
  }
  return 0;
}
