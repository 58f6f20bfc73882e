// nv_bench_load: starts the service and its baselines on loopback, runs
// bounded loads against both in alternating rounds, and prints the median
// of each figure and of the per-round ratio subject/baseline.
//
//   nv_bench_load health|mcp|mcp-side|cli|cli-versions|idle|output|preview|all --service BIN
//                 --responder BIN --tool BIN [--min-cli-front BIN] [--sdk-client SCRIPT]
//                 [--rounds N] [--seconds S]
//
// --min-cli-front: bench/min_cli_front.c's binary, which "cli" then measures
// against the same spawn loop beside the service.
// --sdk-client: bench/sdk_calls.mjs where it runs beside the MCP SDK; without
// it, "mcp-side" leaves out the SDK client's figure.
//
// "all" runs each benchmark in turn and ends with the figures that have a
// target: median ratio, its spread over the rounds, the target, and whether
// the median meets it.
//
// Every load stops by itself: a measurement issues requests for S seconds
// and then waits (at most 30 s) for the ones in flight. Nothing listens
// beyond 127.0.0.1, and every process started here is killed on the way out.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tool_environment.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// Every process started here that has not been stopped yet, so that a
// failure leaves none behind.
std::vector<pid_t> running;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "nv_bench_load: %s: %s\n", what.c_str(), std::strerror(errno));
  for (pid_t pid : running) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::exit(1);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::sort(sorted.begin(), sorted.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[at];
}

// One measurement: operations completed, over how long, and the latency of each.
struct Sample {
  double perSecond = 0;
  double p50 = 0;  // microseconds
  double p99 = 0;
  double bodyBytes = 0;  // HTTP loads: the Content-Length of the last reply
  double count = 0;      // operations completed

  static Sample of(std::vector<double> latencies, Clock::duration elapsed) {
    Sample s;
    s.count = static_cast<double>(latencies.size());
    s.perSecond = s.count /
                  std::chrono::duration<double>(elapsed).count();
    s.p50 = percentile(latencies, 0.50);
    s.p99 = percentile(latencies, 0.99);
    return s;
  }
};

// ---------------------------------------------------------------- processes

struct Child {
  pid_t pid = -1;
  int input = -1;   // our end of its standard input, when piped
  int output = -1;  // our end of its standard output, when piped

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Waits for the child to end by itself; its exit status as waitpid gives it.
  int wait() {
    closePipes();
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::erase(running, pid);
    pid = -1;
    return status;
  }

  void stop() {
    closePipes();
    if (pid > 0) {
      std::erase(running, pid);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }

 private:
  void closePipes() {
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
    input = output = -1;
  }
};

// Starts argv with `extraEnv` added; standard input and output piped when
// asked, else the null device; standard error the null device, or ours when
// `showErrors`.
std::unique_ptr<Child> spawn(const std::vector<std::string>& argv,
                             const std::vector<std::string>& extraEnv, bool piped,
                             bool showErrors = false) {
  auto child = std::make_unique<Child>();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (piped) {
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (!showErrors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  if (::posix_spawn(&child->pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    die("spawn " + argv[0]);
  }
  running.push_back(child->pid);
  posix_spawn_file_actions_destroy(&actions);
  if (piped) {
    ::close(in[0]);
    ::close(out[1]);
    child->input = in[1];
    child->output = out[0];
  }
  return child;
}

// A field of /proc/<pid>/status, in its own unit (kB for memory).
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// The CPU time all threads of `pid` have used so far, in microseconds, as
// the scheduler accounts it: less at the mercy of other work on the machine
// than a rate, so it shows what a change saves even when rates wander.
double cpuMicros(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tasks.c_str()), ::closedir);
  if (!dir) return 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
    double nanos = 0;
    if (schedstat >> nanos) total += nanos / 1000;
  }
  return total;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    die("bind");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void waitListening(int port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (const int fd = connectTo(port); fd >= 0) {
      ::close(fd);
      return;
    }
    ::usleep(10000);
  }
  die("nothing listens on port " + std::to_string(port));
}

struct Setup {
  std::string service, responder, tool;
  std::string earlierService;  // a build to compare the service with; may be empty
  std::string minCliFront;     // the minimal HTTP front for one-shot runs; may be empty
  std::string sdkClient;       // bench/sdk_calls.mjs beside the SDK; may be empty
  std::string home;
  int rounds = 5;
  double seconds = 1;
};

struct Server {
  std::unique_ptr<Child> process;
  int port = 0;
};

Server startService(const Setup& setup, const std::vector<std::string>& extraEnv = {},
                    const std::string& binary = {}) {
  Server s;
  s.port = freePort();
  std::vector<std::string> env = {"VELLIX_HOME_ROOT=" + setup.home, "VELLIX_BIN=" + setup.tool,
                                  "PORT=" + std::to_string(s.port)};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  s.process = spawn({binary.empty() ? setup.service : binary}, env, false);
  waitListening(s.port);
  return s;
}

Server startResponder(const Setup& setup) {
  Server s;
  s.port = freePort();
  s.process = spawn({setup.responder, std::to_string(s.port)}, {}, false);
  waitListening(s.port);
  return s;
}

// ---------------------------------------------------------------- loads

std::string getRequest(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// `headers` are whole header lines, each ended by "\r\n".
std::string postRequest(const std::string& path, const std::string& body,
                        const std::string& headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Writes all of `bytes` to a socket or pipe.
void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EAGAIN) continue;  // requests are small; this is rare
    if (n <= 0) die("send");
    sent += static_cast<std::size_t>(n);
  }
}

// Reads HTTP responses of one connection as bytes arrive, keeping only the
// header; the body is counted, not stored.
class ResponseReader {
 public:
  // Feeds `n` bytes; true when a response has just ended (bytes after it
  // must not arrive, as there is one request in flight).
  bool feed(const char* data, std::size_t n) {
    while (n > 0) {
      if (bodyLeft_ < 0) {
        header_.append(data, n);
        const std::size_t end = header_.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        if (header_.compare(0, 13, "HTTP/1.1 200 ") != 0 &&
            header_.compare(0, 13, "HTTP/1.1 202 ") != 0) {
          errno = 0;
          die("unexpected reply: " + header_.substr(0, 400));
        }
        bodyLeft_ = lastLength_ = contentLength();
        const std::size_t extra = header_.size() - (end + 4);
        bodyLeft_ -= static_cast<long long>(extra);
        header_.clear();
        n = 0;
      } else {
        const auto take = std::min<long long>(bodyLeft_, static_cast<long long>(n));
        bodyLeft_ -= take;
        n -= static_cast<std::size_t>(take);
      }
      if (bodyLeft_ == 0) {
        bodyLeft_ = -1;
        return true;
      }
    }
    return false;
  }

  // The Content-Length of the last reply whose header has been read.
  long long lastLength() const { return lastLength_; }

 private:
  long long contentLength() const {
    std::string lower = header_;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) die("response without Content-Length");
    return std::atoll(lower.c_str() + at + 17);
  }

  std::string header_;
  long long bodyLeft_ = -1;
  long long lastLength_ = 0;
};

// Reads the reply to the one request in flight on `fd` to its end.
void awaitReply(int fd) {
  ResponseReader reader;
  char buffer[4096];
  for (bool done = false; !done;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) die("connection closed by the server");
    done = reader.feed(buffer, static_cast<std::size_t>(n));
  }
}

// Opens `count` connections and serves one /health on each, so that each
// has been through a whole request before it idles.
std::vector<int> openIdle(int port, int count) {
  const std::string request = getRequest("/health");
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connectTo(port);
    if (fd < 0) die("connect");
    sendAll(fd, request);
    awaitReply(fd);
    fds.push_back(fd);
  }
  return fds;
}

// `connections` keep-alive clients in a closed loop, each sending `request`
// again as soon as its reply has ended, for `seconds`.
Sample httpLoad(int port, const std::string& request, int connections, double seconds) {
  struct Client {
    int fd;
    ResponseReader reader;
    Clock::time_point sentAt;
  };
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> clients(static_cast<std::size_t>(connections));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i].fd = connectTo(port);
    if (clients[i].fd < 0) die("connect");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, clients[i].fd, &event);
  }
  std::vector<double> latencies;
  const auto start = Clock::now();
  const auto stopIssuing = start + std::chrono::duration<double>(seconds);
  const auto giveUp = stopIssuing + std::chrono::seconds(120);
  for (auto& c : clients) {
    c.sentAt = Clock::now();
    sendAll(c.fd, request);
  }
  std::size_t inFlight = clients.size();
  auto lastDone = start;
  std::vector<char> buffer(1 << 16);
  epoll_event ready[64];
  while (inFlight > 0) {
    if (Clock::now() > giveUp) die("replies did not come in time");
    const int count = ::epoll_wait(poller, ready, 64, 1000);
    for (int k = 0; k < count; ++k) {
      Client& c = clients[ready[k].data.u64];
      const ssize_t n = ::read(c.fd, buffer.data(), buffer.size());
      if (n <= 0) die("connection closed by the server");
      if (!c.reader.feed(buffer.data(), static_cast<std::size_t>(n))) continue;
      lastDone = Clock::now();
      latencies.push_back(Micros(lastDone - c.sentAt).count());
      if (lastDone < stopIssuing) {
        c.sentAt = lastDone;
        sendAll(c.fd, request);
      } else {
        --inFlight;
      }
    }
  }
  for (auto& c : clients) ::close(c.fd);
  ::close(poller);
  Sample sample = Sample::of(std::move(latencies), lastDone - start);
  sample.bodyBytes = static_cast<double>(clients.front().reader.lastLength());
  return sample;
}

// `clients` in a closed loop sharing one child through its pipes, one line
// in flight at a time as the service's bridge does; a client's latency runs
// from the moment it wants to send, so it includes its wait for the pipe.
Sample pipeLoad(int input, int output, const std::string& line, int clients, double seconds) {
  std::deque<Clock::time_point> waiting(static_cast<std::size_t>(clients), Clock::now());
  std::vector<double> latencies;
  const auto start = Clock::now();
  const auto stopIssuing = start + std::chrono::duration<double>(seconds);
  auto lastDone = start;
  char buffer[4096];
  while (!waiting.empty()) {
    const auto wanted = waiting.front();
    waiting.pop_front();
    sendAll(input, line);
    for (bool ended = false; !ended;) {
      const ssize_t n = ::read(output, buffer, sizeof buffer);
      if (n <= 0) die("child stopped answering");
      ended = buffer[n - 1] == '\n';
    }
    lastDone = Clock::now();
    latencies.push_back(Micros(lastDone - wanted).count());
    if (lastDone < stopIssuing) waiting.push_back(lastDone);
  }
  return Sample::of(std::move(latencies), lastDone - start);
}

// `message` (a JSON-RPC request whose first member after "jsonrpc" is
// "id":1) under `id` instead, as one line.
std::string lineWithId(const std::string& message, int id) {
  static const std::string kFirstId = R"({"jsonrpc":"2.0","id":1,)";
  if (message.compare(0, kFirstId.size(), kFirstId) != 0) {
    errno = 0;
    die("no leading id in " + message);
  }
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + "," +
         message.substr(kFirstId.size()) + "\n";
}

// `clients` in a closed loop on one child that serves side by side, each
// with its own request in flight under its own id (the client's number),
// written straight into the child's standard input: what a relay that adds
// nothing would give.
Sample pipeLoadSideBySide(int input, int output, const std::string& message, int clients,
                          double seconds) {
  std::vector<std::string> lines;
  for (int k = 0; k < clients; ++k) lines.push_back(lineWithId(message, k));
  std::vector<Clock::time_point> sentAt(lines.size());
  std::vector<double> latencies;
  const auto start = Clock::now();
  const auto stopIssuing = start + std::chrono::duration<double>(seconds);
  auto lastDone = start;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    sentAt[k] = Clock::now();
    sendAll(input, lines[k]);
  }
  std::size_t inFlight = lines.size();
  std::string held;
  char buffer[65536];
  while (inFlight > 0) {
    const ssize_t n = ::read(output, buffer, sizeof buffer);
    if (n <= 0) die("child stopped answering");
    held.append(buffer, static_cast<std::size_t>(n));
    std::size_t begin = 0;
    for (std::size_t end; (end = held.find('\n', begin)) != std::string::npos; begin = end + 1) {
      const std::size_t id = held.find("\"id\":", begin);
      errno = 0;
      if (id == std::string::npos || id > end) die("reply without id: " + held.substr(begin, 200));
      const auto k = static_cast<std::size_t>(std::atol(held.c_str() + id + 5));
      if (k >= lines.size()) die("reply under an id never sent");
      lastDone = Clock::now();
      latencies.push_back(Micros(lastDone - sentAt[k]).count());
      if (lastDone < stopIssuing) {
        sentAt[k] = lastDone;
        sendAll(input, lines[k]);
      } else {
        --inFlight;
      }
    }
    held.erase(0, begin);
  }
  return Sample::of(std::move(latencies), lastDone - start);
}

// `workers` threads, each a plain loop that starts `argv` with posix_spawn
// as the service starts the tool (in `home`, with the tool environment made
// afresh for each run), reads its standard output and error to their end and
// collects it.
Sample spawnLoad(const std::vector<std::string>& argv, const std::string& home, int workers,
                 double seconds) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const auto stopIssuing = start + std::chrono::duration<double>(seconds);
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(workers));
  std::vector<Clock::time_point> lastDone(latencies.size(), start);
  auto loop = [&](std::size_t worker) {
    std::string collected;
    char buffer[65536];
    do {
      const auto began = Clock::now();
      int out[2], err[2];
      if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) die("pipe");
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
      posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
      char** environment = toolEnvironment(args[0]);
      pid_t pid;
      if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environment) != 0) {
        die("spawn");
      }
      posix_spawn_file_actions_destroy(&actions);
      freeToolEnvironment(environment);
      ::close(out[1]);
      ::close(err[1]);
      for (int fd : {out[0], err[0]}) {
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
          collected.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
      }
      ::waitpid(pid, nullptr, 0);
      collected.clear();
      lastDone[worker] = Clock::now();
      latencies[worker].push_back(Micros(lastDone[worker] - began).count());
    } while (lastDone[worker] < stopIssuing);
  };
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < latencies.size(); ++w) threads.emplace_back(loop, w);
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  return Sample::of(std::move(all), *std::max_element(lastDone.begin(), lastDone.end()) - start);
}

// ---------------------------------------------------------------- reporting

// A figure with a target, for the summary that "all" prints at the end.
struct Summary {
  std::string figure;
  double median, low, high;  // of the per-round ratios
  std::string bound;         // "<= 4" or ">= 0.85"
  bool met;
};
std::vector<Summary> summaries;

// Collects each figure per round and prints medians: of the baseline, of the
// subject, and of the per-round ratio subject/baseline with its spread (the
// lowest and highest per-round ratio).
class Table {
 public:
  explicit Table(std::string title) : title_(std::move(title)) {}

  // `withRatio` false: the two columns are figures side by side, not a
  // subject and its baseline.
  void add(const std::string& row, double baseline, double subject, bool withRatio = true) {
    if (!rows_.count(row)) order_.push_back(row);
    auto& r = rows_[row];
    r.withRatio = withRatio;
    r.baseline.push_back(baseline);
    r.subject.push_back(subject);
    r.ratio.push_back(baseline != 0 ? subject / baseline : 0);
  }

  // Names `row`'s ratio as `figure` in the summary, with its target: at most
  // (`atMost`) or at least `bound`.
  void target(const std::string& row, const std::string& figure, bool atMost, double bound) {
    targets_.push_back({row, figure, atMost, bound, true});
  }

  // Names `row`'s subject figure itself as `figure`, with an upper bound.
  void limit(const std::string& row, const std::string& figure, double bound) {
    targets_.push_back({row, figure, true, bound, false});
  }

  // Names `row`'s subject figure itself as `figure`, a figure to report with
  // no bound: its target is "given", which it always meets.
  void given(const std::string& row, const std::string& figure) {
    targets_.push_back({row, figure, true, 0, false, true});
  }

  void print(const std::string& baselineName, const std::string& subjectName) const {
    std::printf("\n%s\n", title_.c_str());
    std::printf("%-44s %14s %14s %8s %17s\n", "figure (median of rounds)", baselineName.c_str(),
                subjectName.c_str(), "ratio", "ratio spread");
    for (const auto& name : order_) {
      const auto& r = rows_.at(name);
      std::printf("%-44s %14.1f %14.1f", name.c_str(), median(r.baseline), median(r.subject));
      if (r.withRatio) {
        const auto [low, high] = std::minmax_element(r.ratio.begin(), r.ratio.end());
        std::printf(" %8.3f %8.3f-%-8.3f", median(r.ratio), *low, *high);
      }
      std::printf("\n");
    }
    std::fflush(stdout);
    for (const auto& t : targets_) {
      const auto& r = rows_.at(t.row);
      const auto& values = t.onRatio ? r.ratio : r.subject;
      const double ratio = median(values);
      const auto [low, high] = std::minmax_element(values.begin(), values.end());
      char bound[32];
      std::snprintf(bound, sizeof bound, "%s %g", t.atMost ? "<=" : ">=", t.bound);
      summaries.push_back({t.figure, ratio, *low, *high, t.given ? "given" : bound,
                           t.given || (t.atMost ? ratio <= t.bound : ratio >= t.bound)});
    }
  }

 private:
  struct Row {
    std::vector<double> baseline, subject, ratio;
    bool withRatio = true;
  };
  struct Target {
    std::string row, figure;
    bool atMost;
    double bound;
    bool onRatio;  // else the subject's own figure
    bool given = false;  // reported with no bound
  };
  std::string title_;
  std::vector<std::string> order_;
  std::map<std::string, Row> rows_;
  std::vector<Target> targets_;
};

void printSummary() {
  std::printf("\nFigures with a target: median over the rounds and the spread (lowest-highest)\n");
  std::printf("%-58s %8s %17s %8s %4s\n", "figure", "median", "spread", "target", "met");
  for (const auto& s : summaries) {
    std::printf("%-58s %8.3f %8.3f-%-8.3f %8s %4s\n", s.figure.c_str(), s.median, s.low, s.high,
                s.bound.c_str(), s.met ? "yes" : "no");
  }
  std::fflush(stdout);
}

// Runs every one of `steps` in turn, starting with a different one each
// round, so that none always comes first (or last).
void inTurn(int round, std::initializer_list<std::function<void()>> steps) {
  const auto first = static_cast<std::size_t>(round) % steps.size();
  for (std::size_t k = 0; k < steps.size(); ++k) steps.begin()[(first + k) % steps.size()]();
}

// Runs `baseline` and `subject` in turn, the first of them alternating.
void alternate(int round, const std::function<void()>& baseline,
               const std::function<void()>& subject) {
  inTurn(round, {baseline, subject});
}

// ---------------------------------------------------------------- benchmarks

void benchHealth(const Setup& setup) {
  Server responder = startResponder(setup);
  Server service = startService(setup);
  const std::string request = getRequest("/health");
  Table table("/health: minimal epoll responder (baseline) vs the service");
  for (int connections : {1, 16, 256}) {
    httpLoad(responder.port, request, connections, 0.2);  // warm-up
    httpLoad(service.port, request, connections, 0.2);
    const std::string c = std::to_string(connections);
    for (int round = 0; round < setup.rounds; ++round) {
      Sample base, subject;
      double baseCpu = 0, subjectCpu = 0;
      const auto measure = [&](const Server& server, Sample& sample, double& cpu) {
        const double before = cpuMicros(server.process->pid);
        sample = httpLoad(server.port, request, connections, setup.seconds);
        cpu = (cpuMicros(server.process->pid) - before) / std::max(sample.count, 1.0);
      };
      alternate(
          round, [&] { measure(responder, base, baseCpu); },
          [&] { measure(service, subject, subjectCpu); });
      table.add(c + " conn: requests/s", base.perSecond, subject.perSecond);
      table.add(c + " conn: p50 latency us", base.p50, subject.p50);
      table.add(c + " conn: p99 latency us", base.p99, subject.p99);
      table.add(c + " conn: CPU us per request", baseCpu, subjectCpu);
    }
  }
  table.target("16 conn: requests/s", "/health req/s, service / responder, 16 connections",
               false, 0.9);
  table.target("256 conn: requests/s", "/health req/s, service / responder, 256 connections",
               false, 0.9);
  table.print("responder", "service");
}

const std::string kToolsCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vellix",)"
    R"("arguments":{"command":"view","file":"report.docx","mode":"text"}}})";

// The same call in the stateless era: its version and capabilities in
// params._meta, mirrored into the headers the era asks for.
const std::string kModernToolsCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vellix",)"
    R"("arguments":{"command":"view","file":"report.docx","mode":"text"},)"
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"bench","version":"1"},)"
    R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
const std::string kModernHeaders =
    "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: vellix\r\n";

// `first` (the baseline) against `second`, each the request it is given,
// at 1 and 16 clients, the two alternating in one run.
void benchMCPPair(const Setup& setup, const char* title, const Server& first,
                  const std::string& firstRequest, const Server& second,
                  const std::string& secondRequest, const char* firstName,
                  const char* secondName) {
  httpLoad(first.port, firstRequest, 1, 0.2);
  httpLoad(second.port, secondRequest, 1, 0.2);
  Table table(title);
  for (int round = 0; round < setup.rounds; ++round) {
    Sample before, now;
    alternate(
        round, [&] { before = httpLoad(first.port, firstRequest, 1, setup.seconds); },
        [&] { now = httpLoad(second.port, secondRequest, 1, setup.seconds); });
    table.add("1 client: round trip p50 us", before.p50, now.p50);
    alternate(
        round, [&] { before = httpLoad(first.port, firstRequest, 16, setup.seconds); },
        [&] { now = httpLoad(second.port, secondRequest, 16, setup.seconds); });
    table.add("16 clients: messages/s", before.perSecond, now.perSecond);
  }
  table.print(firstName, secondName);
}

// The handshake-era and the modern call against an earlier build of the
// service, which carries the modern one as it carries any other.
void benchMCPAgainstEarlier(const Setup& setup, const Server& service,
                            const std::string& relayRequest, const std::string& modernRequest) {
  Server earlier = startService(setup, {}, setup.earlierService);
  benchMCPPair(setup, "MCP tools/call through /mcp: the earlier build (baseline) vs this one",
               earlier, relayRequest, service, relayRequest, "earlier", "this");
  benchMCPPair(setup,
               "MCP tools/call of the modern era: the earlier build (baseline) vs this one",
               earlier, modernRequest, service, modernRequest, "earlier", "this");
}

void benchMCP(const Setup& setup) {
  Server responder = startResponder(setup);
  Server service = startService(setup);
  auto child = spawn({setup.tool, "mcp"}, {}, true);
  const std::string line = kToolsCall + "\n";
  const std::string relayRequest = postRequest("/mcp", kToolsCall);
  const std::string healthRequest = getRequest("/health");
  // Warm-up, which also starts the service's child.
  pipeLoad(child->input, child->output, line, 1, 0.2);
  httpLoad(service.port, relayRequest, 1, 0.2);
  httpLoad(responder.port, healthRequest, 1, 0.2);

  Table single("MCP tools/call, 1 client: relay round trip vs responder + direct pipe round trip");
  Table many("MCP tools/call, 16 clients: direct pipe (baseline) vs relay through /mcp");
  Table answered("MCP tools/call, 32 clients: the minimal responder answering the same POSTs "
                 "(baseline) vs relay through /mcp");
  httpLoad(responder.port, relayRequest, 1, 0.2);
  for (int round = 0; round < setup.rounds; ++round) {
    Sample pipe, http, relay;
    alternate(
        round,
        [&] {
          pipe = pipeLoad(child->input, child->output, line, 1, setup.seconds);
          http = httpLoad(responder.port, healthRequest, 1, setup.seconds);
        },
        [&] { relay = httpLoad(service.port, relayRequest, 1, setup.seconds); });
    single.add("parts p50 us: pipe | responder", pipe.p50, http.p50, false);
    single.add("round trip p50 us: pipe+responder | relay", pipe.p50 + http.p50, relay.p50);

    Sample pipeMany, relayMany;
    alternate(
        round, [&] { pipeMany = pipeLoad(child->input, child->output, line, 16, setup.seconds); },
        [&] { relayMany = httpLoad(service.port, relayRequest, 16, setup.seconds); });
    many.add("messages/s", pipeMany.perSecond, relayMany.perSecond);
    many.add("p99 latency us", pipeMany.p99, relayMany.p99);

    Sample responderCalls, relayCalls;
    alternate(
        round, [&] { responderCalls = httpLoad(responder.port, relayRequest, 32, setup.seconds); },
        [&] { relayCalls = httpLoad(service.port, relayRequest, 32, setup.seconds); });
    answered.add("32 clients: calls/s", responderCalls.perSecond, relayCalls.perSecond);
    answered.add("32 clients: p50 latency us", responderCalls.p50, relayCalls.p50);
  }
  single.target("round trip p50 us: pipe+responder | relay",
                "/mcp p50 round trip / (HTTP + pipe round trip), 1 client", true, 1.15);
  many.target("messages/s", "/mcp messages/s / direct pipe, 16 clients", false, 0.85);
  answered.target("32 clients: calls/s", "/mcp calls/s / minimal responder, 32 clients", false,
                  0.5);
  single.print("baseline", "relay");
  many.print("pipe", "relay");
  answered.print("responder", "relay");
  const std::string modernRequest = postRequest("/mcp", kModernToolsCall, kModernHeaders);
  benchMCPPair(setup, "MCP tools/call: the handshake era (baseline) vs the modern era", service,
               relayRequest, service, modernRequest, "handshake", "modern");
  if (!setup.earlierService.empty()) {
    benchMCPAgainstEarlier(setup, service, relayRequest, modernRequest);
  }
}

// ------------------------------------------------ MCP calls side by side
//
// Each of these runs the service with a child that serves side by side
// (bench/fast_tool.c with NV_BENCH_CALL_MS: every tools/call answered that
// many ms after it came, other requests at once), which the service's
// environment hands on to its child.

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

std::vector<std::string> callsTaking(int milliseconds) {
  return {"NV_BENCH_CALL_MS=" + std::to_string(milliseconds)};
}

// 16 clients pinging through "/mcp", alone and while one tools/call that the
// child answers after 2 s is with it, sent first on a connection of its own:
// a relay that carries one message at a time makes the pings wait behind it.
void benchHeadOfLine(const Setup& setup) {
  constexpr int kSlowMs = 2000;
  Server service = startService(setup, callsTaking(kSlowMs));
  const std::string ping = postRequest("/mcp", kPing);
  const std::string slowCall = postRequest("/mcp", kToolsCall);
  // The pings must be over before the slow call is.
  const double window = std::min(setup.seconds, 1.5);
  httpLoad(service.port, ping, 16, 0.2);  // warm-up, which also starts the child
  Table table("MCP head of line, 16 clients pinging: alone (baseline) vs beside one 2 s call");
  for (int round = 0; round < setup.rounds; ++round) {
    Sample alone, beside;
    double slowMs = 0;
    alternate(
        round, [&] { alone = httpLoad(service.port, ping, 16, window); },
        [&] {
          const int fd = connectTo(service.port);
          if (fd < 0) die("connect");
          const auto start = Clock::now();
          sendAll(fd, slowCall);
          beside = httpLoad(service.port, ping, 16, window);
          awaitReply(fd);
          slowMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          ::close(fd);
        });
    table.add("ping p99 us", alone.p99, beside.p99);
    table.add("ping p50 us", alone.p50, beside.p50);
    table.add("pings/s", alone.perSecond, beside.perSecond);
    table.add("the slow call ms: the child's 2000 | relayed", kSlowMs, slowMs);
  }
  table.target("ping p99 us", "/mcp ping p99 beside one 2 s call / alone, 16 clients", true, 2);
  table.print("alone", "beside it");
}

// 32 clients in a closed loop of tools/calls that the child answers after
// 50 ms each: at most 32 / 50 ms = 640 calls/s for any relay, and what the
// same child gives when the same calls are written straight into its pipe.
void benchSlowCalls(const Setup& setup) {
  constexpr int kCallMs = 50, kClients = 32;
  constexpr double kLimit = kClients * 1000.0 / kCallMs;
  Server service = startService(setup, callsTaking(kCallMs));
  auto child = spawn({setup.tool, "mcp"}, callsTaking(kCallMs), true);
  const std::string relayRequest = postRequest("/mcp", kToolsCall);
  pipeLoadSideBySide(child->input, child->output, kToolsCall, kClients, 0.2);
  httpLoad(service.port, relayRequest, kClients, 0.2);
  Table table("MCP tools/call of 50 ms, 32 clients: the limit 32 / 50 ms and the direct pipe "
              "(baselines) vs the relay");
  for (int round = 0; round < setup.rounds; ++round) {
    Sample pipe, relay;
    alternate(
        round,
        [&] {
          pipe = pipeLoadSideBySide(child->input, child->output, kToolsCall, kClients,
                                    setup.seconds);
        },
        [&] { relay = httpLoad(service.port, relayRequest, kClients, setup.seconds); });
    table.add("calls/s: the limit 640 | relay", kLimit, relay.perSecond);
    table.add("calls/s: direct pipe | relay", pipe.perSecond, relay.perSecond);
    table.add("p99 latency us: direct pipe | relay", pipe.p99, relay.p99);
  }
  table.target("calls/s: the limit 640 | relay",
               "/mcp calls/s / 640 (32 clients, calls of 50 ms)", false, 0.9);
  table.print("baseline", "relay");
}

// One MCP SDK client sending 8 calls of 250 ms at once against one call
// alone (bench/sdk_calls.mjs, run by node); left out, saying why, when node
// or the SDK is missing.
void benchSDKCalls(const Setup& setup) {
  constexpr int kCallMs = 250;
  if (setup.sdkClient.empty()) {
    std::printf("\nMCP SDK client: left out, no --sdk-client given\n");
    return;
  }
  Server service = startService(setup, callsTaking(kCallMs));
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port) + "/mcp";
  auto node = spawn({"/usr/bin/env", "node", setup.sdkClient, url, std::to_string(setup.rounds)},
                    {}, true, true);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(node->output, buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  const int status = node->wait();
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 127)) {
    std::printf("\nMCP SDK client: left out, %s\n",
                WEXITSTATUS(status) == 77 ? "the SDK is missing (above)"
                                          : "node is not installed (scripts/bootstrap.sh --tests)");
    return;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = 0;
    die("sdk_calls.mjs failed: " + output);
  }
  Table table("MCP SDK client, calls of 250 ms: one call alone (baseline) vs 8 at once");
  std::size_t rounds = 0;
  for (std::size_t at = output.find("round "); at != std::string::npos;
       at = output.find("round ", at + 1)) {
    int round = 0;
    double one = 0, many = 0;
    if (std::sscanf(output.c_str() + at, "round %d: one call %lf ms, 8 at once %lf ms", &round,
                    &one, &many) == 3) {
      table.add("wall time ms", one, many);
      ++rounds;
    }
  }
  if (rounds == 0) {
    errno = 0;
    die("sdk_calls.mjs printed no round: " + output);
  }
  table.target("wall time ms", "MCP SDK client: 8 calls at once / one call (250 ms)", true, 1.2);
  table.print("one call", "8 at once");
}

// The service's memory for each call that waits: 1,000 connections each
// served one "/health" and left open (the baseline), then a tools/call sent
// on each to a child that holds every call, with VELLIX_MCP_INFLIGHT=8, so
// that 8 are with the child and 992 wait in the bridge. A fresh service per
// round, as memory freed by an earlier round would be reused and hide the
// cost.
void benchWaitingMemory(const Setup& setup) {
  constexpr int kWaiting = 1000;
  const std::string call = postRequest("/mcp", kToolsCall);
  Table table("1,000 MCP calls waiting (8 with a child that holds them): the connections idle "
              "(baseline) vs a call waiting on each");
  for (int round = 0; round < setup.rounds; ++round) {
    Server service = startService(setup, {"VELLIX_MCP_INFLIGHT=8", "NV_BENCH_CALL_MS=600000"});
    const pid_t pid = service.process->pid;
    httpLoad(service.port, postRequest("/mcp", kPing), 1, 0.2);  // starts the child
    const double atRest = static_cast<double>(procStatus(pid, "VmRSS"));
    const std::vector<int> fds = openIdle(service.port, kWaiting);
    const double idle = static_cast<double>(procStatus(pid, "VmRSS"));
    for (int fd : fds) sendAll(fd, call);
    // Read once the service has taken in every call: its memory has stopped
    // growing for a few samples in a row.
    double waiting = idle;
    for (int steady = 0, sample = 0; steady < 4 && sample < 100; ++sample) {
      ::usleep(50000);
      const double now = static_cast<double>(procStatus(pid, "VmRSS"));
      steady = now == waiting ? steady + 1 : 0;
      waiting = now;
    }
    for (int fd : fds) ::close(fd);
    table.add("resident KiB", idle, waiting);
    table.add("bytes each: idle conn | waiting call",
              (idle - atRest) * 1024 / kWaiting, (waiting - idle) * 1024 / kWaiting);
  }
  table.given("bytes each: idle conn | waiting call",
              "/mcp resident bytes per waiting call (1,000 waiting)");
  table.print("idle", "calls waiting");
}

// The service's memory for calls of about a mebibyte each queued to a child
// that takes a second over each: 256 sent at once (32 with the child, the
// rest waiting in the bridge). Its peak resident memory over what it held
// at rest, per byte queued, and what it still holds once every reply has
// come. A fresh service per round, as memory freed by an earlier round
// would be reused and hide the cost.
void benchQueuedMemory(const Setup& setup) {
  constexpr int kCalls = 256;
  // Short of a mebibyte, so that the line fits the child's input buffer.
  constexpr std::size_t kCallBytes = (std::size_t{1} << 20) - 1024;
  std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vellix",)"
      R"("arguments":{"command":"view","file":"report.docx","pad":")";
  call += std::string(kCallBytes - call.size() - 4, 'p');
  call += "\"}}}";
  const std::string request = postRequest("/mcp", call);
  constexpr double kQueuedMiB = kCalls * static_cast<double>(kCallBytes) / (1 << 20);
  Table table("256 MCP calls of 1 MiB queued to a child that takes 1 s over each: the bytes "
              "queued (baseline) vs what the service holds");
  for (int round = 0; round < setup.rounds; ++round) {
    Server service = startService(setup, callsTaking(1000));
    const pid_t pid = service.process->pid;
    httpLoad(service.port, postRequest("/mcp", kPing), 1, 0.2);  // starts the child
    const std::vector<int> fds = openIdle(service.port, kCalls);
    const double atRest = static_cast<double>(procStatus(pid, "VmRSS")) / 1024;
    for (int fd : fds) sendAll(fd, request);
    for (int fd : fds) awaitReply(fd);
    const double peak = static_cast<double>(procStatus(pid, "VmHWM")) / 1024;
    const double drained = static_cast<double>(procStatus(pid, "VmRSS")) / 1024;
    for (int fd : fds) ::close(fd);
    table.add("peak resident MiB over rest: queued | held", kQueuedMiB, peak - atRest);
    table.add("resident MiB once drained: at rest | after", atRest, drained);
  }
  table.target("peak resident MiB over rest: queued | held",
               "/mcp peak resident bytes per byte queued (256 calls of 1 MiB)", true, 1.25);
  table.given("resident MiB once drained: at rest | after",
              "/mcp resident memory once 256 calls of 1 MiB have drained / at rest");
  table.print("baseline", "service");
}

void benchMCPSideBySide(const Setup& setup) {
  benchHeadOfLine(setup);
  benchSlowCalls(setup);
  benchSDKCalls(setup);
  benchWaitingMemory(setup);
  benchQueuedMemory(setup);
}

// The spawn loop against the service and, when given, against the minimal
// front (bench/min_cli_front.c) in the same rounds: the second table shows
// the best any HTTP front that runs the tool with its launch setting reaches
// against the same loop, next to what the service reaches.
void benchCLI(const Setup& setup) {
  Server service = startService(setup);
  std::optional<Server> front;
  if (!setup.minCliFront.empty()) front = startService(setup, {}, setup.minCliFront);
  const std::string request = postRequest("/api/cli", R"({"args":["view","report.docx"]})");
  const std::vector<std::string> argv = {setup.tool, "view", "report.docx"};
  spawnLoad(argv, setup.home, 1, 0.2);
  httpLoad(service.port, request, 1, 0.2);
  if (front) httpLoad(front->port, request, 1, 0.2);
  Table table("/api/cli with a trivial tool: posix_spawn loop (baseline) vs the service");
  Table limit("/api/cli with a trivial tool: posix_spawn loop (baseline) vs the minimal front");
  for (int clients : {1, 4}) {
    const std::string c = std::to_string(clients);
    for (int round = 0; round < setup.rounds; ++round) {
      Sample base, subject, frontSample;
      const auto spawnLoop = [&] { base = spawnLoad(argv, setup.home, clients, setup.seconds); };
      const auto viaService = [&] {
        subject = httpLoad(service.port, request, clients, setup.seconds);
      };
      if (front) {
        inTurn(round, {spawnLoop, viaService, [&] {
                         frontSample = httpLoad(front->port, request, clients, setup.seconds);
                       }});
        // Named apart from the service's rows: compare.sh keys rows by name.
        limit.add("min front, " + c + " client(s): runs/s", base.perSecond,
                  frontSample.perSecond);
        limit.add("min front, " + c + " client(s): p99 latency us", base.p99, frontSample.p99);
      } else {
        alternate(round, spawnLoop, viaService);
      }
      table.add(c + " client(s): runs/s", base.perSecond, subject.perSecond);
      table.add(c + " client(s): p99 latency us", base.p99, subject.p99);
    }
  }
  table.target("1 client(s): runs/s", "/api/cli runs/s / posix_spawn loop, 1 client", false,
               0.95);
  table.target("4 client(s): runs/s",
               "/api/cli runs/s / posix_spawn loop, 4 clients, default bound", false, 0.95);
  table.print("spawn loop", "service");
  if (front) limit.print("spawn loop", "min front");
}

// A write command through "/api/cli" on a 1 MiB and a 50 MiB document, the
// service keeping a version before each run (subject) against the same
// service with versions off (baseline), alternating. The home and the
// versions folder both lie in a new folder under NV_BENCH_DRIVE when set (a
// file system that shares blocks, say: a copy shares only within one), else
// under /var/tmp. The count bound drops old versions at once, so at most 20
// are kept of each document.
void benchCLIVersions(const Setup& setup) {
  const char* drive = std::getenv("NV_BENCH_DRIVE");
  std::string root = std::string(drive != nullptr ? drive : "/var/tmp") + "/nv-bench-XXXXXX";
  if (!::mkdtemp(root.data())) die("mkdtemp " + root);
  Setup local = setup;
  local.home = root + "/home";
  const std::string versions = root + "/versions";
  std::filesystem::create_directories(local.home);
  Server keeping = startService(local, {"VELLIX_VERSIONS_DIR=" + versions,
                                        "VELLIX_VERSIONS_MIN_AGE_SECONDS=0"});
  Server off = startService(local, {"VELLIX_VERSIONS=off"});
  Table table("/api/cli set on one document: versions off (baseline) vs kept before each run");
  for (int mebibytes : {1, 50}) {
    const std::string name = "write-" + std::to_string(mebibytes) + "m.docx";
    {
      std::ofstream document(local.home + "/" + name, std::ios::binary);
      const std::string block(1 << 20, 'd');
      for (int i = 0; i < mebibytes; ++i) document << block;
    }
    const std::string request =
        postRequest("/api/cli", R"({"args":["set",")" + name + R"("]})");
    httpLoad(keeping.port, request, 1, 0.2);
    httpLoad(off.port, request, 1, 0.2);
    const std::string size = std::to_string(mebibytes) + " MiB";
    for (int round = 0; round < setup.rounds; ++round) {
      Sample base, subject;
      alternate(
          round, [&] { base = httpLoad(off.port, request, 1, setup.seconds); },
          [&] { subject = httpLoad(keeping.port, request, 1, setup.seconds); });
      table.add(size + ": p50 latency us", base.p50, subject.p50);
      table.add(size + ": runs/s", base.perSecond, subject.perSecond);
    }
  }
  table.print("versions off", "versions on");
  std::filesystem::remove_all(root);
}

// The living children of `parent` and their resident memory in bytes.
struct ChildrenNow {
  std::size_t count = 0;
  double residentBytes = 0;
};
ChildrenNow childrenOf(pid_t parent) {
  ChildrenNow now;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid != parent || state == 'Z') continue;
    const long rss = procStatus(std::atoi(entry->d_name), "VmRSS");
    if (rss < 0) continue;
    ++now.count;
    now.residentBytes += static_cast<double>(rss) * 1024;
  }
  return now;
}

// 100 previews of a heavy document at once, under the default bound on
// concurrent runs and with no practical bound: the wall time until the last
// reply, and the most tool processes and tool memory seen at once. The
// peaks and the time come from two batches: the watcher that finds the peaks
// reads /proc without a pause, taking a whole CPU, and only the bounded runs
// would feel it, two runs sharing two CPUs with it where a hundred leave it
// a hundredth.
void benchPreview(const Setup& setup) {
  constexpr int kPreviews = 100;
  std::ofstream(setup.home + "/heavy.docx") << "heavy";
  const std::string request = getRequest("/preview?path=heavy.docx");
  Table table("100 concurrent previews of a heavy document: no bound (baseline) vs the default");
  double onePeak = 0;
  for (int round = 0; round < setup.rounds; ++round) {
    double wall[2] = {0, 0}, processes[2] = {0, 0}, memory[2] = {0, 0};
    const auto measure = [&](int which, std::vector<std::string> env) {
      Server service = startService(setup, env);
      if (onePeak == 0) {
        // One run alone, for its own peak.
        std::atomic<bool> done = false;
        std::thread watch([&] {
          while (!done) onePeak = std::max(onePeak, childrenOf(service.process->pid).residentBytes);
        });
        httpLoad(service.port, request, 1, 0);
        done = true;
        watch.join();
      }
      std::atomic<bool> done = false;
      std::thread watch([&] {
        while (!done) {
          const ChildrenNow now = childrenOf(service.process->pid);
          processes[which] = std::max(processes[which], static_cast<double>(now.count));
          memory[which] = std::max(memory[which], now.residentBytes);
        }
      });
      httpLoad(service.port, request, kPreviews, 0);
      done = true;
      watch.join();
      const auto start = Clock::now();
      httpLoad(service.port, request, kPreviews, 0);
      wall[which] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    alternate(
        round, [&] { measure(0, {"VELLIX_MAX_RUNS=100000"}); }, [&] { measure(1, {}); });
    table.add("wall time ms", wall[0], wall[1]);
    table.add("peak tool processes", processes[0], processes[1]);
    table.add("peak tool memory MiB", memory[0] / (1 << 20), memory[1] / (1 << 20));
  }
  std::printf("one preview alone: peak tool memory %.1f MiB\n", onePeak / (1 << 20));
  table.target("wall time ms", "100 previews, default bound: wall time / no bound", true, 1.1);
  table.print("no bound", "default bound");
  ::unlink((setup.home + "/heavy.docx").c_str());
}

void benchIdle(const Setup& setup) {
  Table table("Idle keep-alive connections: minimal responder (baseline) vs the service");
  const std::string request = getRequest("/health");
  for (int count : {1000, 5000}) {
    const std::string c = std::to_string(count);
    for (int round = 0; round < setup.rounds; ++round) {
      // Fresh processes each round: memory freed by the last round would
      // otherwise be reused and hide the cost.
      Server responder = startResponder(setup);
      Server service = startService(setup);
      const pid_t pids[] = {responder.process->pid, service.process->pid};
      const int ports[] = {responder.port, service.port};
      double rssIdle[2], perConnection[2], threadsBefore[2], threadsAfter[2], p99Alone[2],
          p99Busy[2];
      for (int which : {0, 1}) {
        httpLoad(ports[which], request, 1, 0.2);
        rssIdle[which] = static_cast<double>(procStatus(pids[which], "VmRSS"));
        threadsBefore[which] = static_cast<double>(procStatus(pids[which], "Threads"));
        p99Alone[which] = httpLoad(ports[which], request, 1, setup.seconds).p99;
      }
      for (int which : {round % 2, 1 - round % 2}) {
        const std::vector<int> fds = openIdle(ports[which], count);
        const long rss = procStatus(pids[which], "VmRSS");
        perConnection[which] = (static_cast<double>(rss) - rssIdle[which]) * 1024.0 / count;
        threadsAfter[which] = static_cast<double>(procStatus(pids[which], "Threads"));
        p99Busy[which] = httpLoad(ports[which], request, 1, setup.seconds).p99;
        for (int fd : fds) ::close(fd);
      }
      table.add(c + " idle: resident bytes per connection", perConnection[0], perConnection[1]);
      table.add(c + " idle: threads before", threadsBefore[0], threadsBefore[1]);
      table.add(c + " idle: threads with them open", threadsAfter[0], threadsAfter[1]);
      table.add(c + " idle: /health p99 us alone", p99Alone[0], p99Alone[1]);
      table.add(c + " idle: /health p99 us among them", p99Busy[0], p99Busy[1]);
      table.add("resident KiB at rest (after one request)", rssIdle[0], rssIdle[1]);
    }
  }
  table.limit("5000 idle: resident bytes per connection",
              "idle connections (5,000): resident bytes each", 2048);
  table.limit("resident KiB at rest (after one request)", "service at rest: resident KiB",
              4095);
  table.print("responder", "service");
}

// Reads `fd` to its end, counting the bytes.
std::size_t drain(int fd) {
  std::size_t total = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

void benchOutput(const Setup& setup) {
  constexpr double kBytes = 64.0 * 1024 * 1024;
  const std::string file = setup.home + "/big.txt";
  {
    auto writer = spawn({setup.tool, "view", "big"}, {}, true);
    std::ofstream out(file, std::ios::binary);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(writer->output, buffer.data(), buffer.size());
      if (n <= 0) break;
      out.write(buffer.data(), n);
    }
  }
  const std::string request = postRequest("/api/cli", R"({"args":["view","big"]})");
  Table table("A tool that prints 64 MiB: cat of the same bytes (baseline) vs /api/cli");
  for (int round = 0; round < setup.rounds; ++round) {
    Server service = startService(setup);  // fresh, for a peak of this run alone
    double catMs = 0, serviceMs = 0, replyBytes = 0;
    alternate(
        round,
        [&] {
          const auto start = Clock::now();
          auto cat = spawn({"/bin/cat", file}, {}, true);
          if (drain(cat->output) != static_cast<std::size_t>(kBytes)) die("short cat");
          cat->stop();
          catMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        },
        [&] {
          const Sample sample = httpLoad(service.port, request, 1, 0);
          serviceMs = sample.p50 / 1000;
          replyBytes = sample.bodyBytes;
        });
    const double peak = static_cast<double>(procStatus(service.process->pid, "VmHWM")) * 1024;
    // The same request again at once: its reply's memory is what the first
    // one gave back, still held by the system. The first one's is fresh, and
    // on a guest that hands free memory back to its host, memory first
    // touched after a pause costs far more than memory used a moment ago.
    const double againMs = httpLoad(service.port, request, 1, 0).p50 / 1000;
    table.add("wall time ms", catMs, serviceMs);
    table.add("wall time ms, the same request again", catMs, againMs);
    table.add("peak resident MiB (baseline: reply body)", replyBytes / (1 << 20),
              peak / (1 << 20));
  }
  table.target("wall time ms", "64 MiB via /api/cli: wall time / cat of the same bytes", true,
               1.5);
  table.target("peak resident MiB (baseline: reply body)",
               "64 MiB via /api/cli: peak resident / encoded reply bytes", true, 1.1);
  table.print("cat", "service");
  ::unlink(file.c_str());
}

// Sixteen clients ask for 64 MiB each and then read nothing, as clients
// that hang do: what the service holds while they stay, against its memory
// budget (VELLIX_MEMORY_BUDGET, 256 MiB here). The kernel's socket buffers
// take a little of each reply; the rest waits in the service.
void benchStalledReaders(const Setup& setup) {
  constexpr int kClients = 16;
  constexpr double kBudget = 256.0 * 1024 * 1024;
  constexpr double kMiB = 1024.0 * 1024;
  const std::string request = postRequest("/api/cli", R"({"args":["view","big"]})");
  Table table("16 clients that never read a 64 MiB reply: the memory budget (baseline) vs the service");
  for (int round = 0; round < setup.rounds; ++round) {
    Server service = startService(setup, {"VELLIX_MEMORY_BUDGET=" + std::to_string(static_cast<long long>(kBudget)),
                                          "VELLIX_MAX_RUNS=" + std::to_string(kClients)});
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int small = 4096;  // before connecting, so that the window stays small
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(service.port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
      sendAll(fd, request);
      clients.push_back(fd);
    }
    // Every run is over once every client has the start of its answer: a
    // reply that the service now holds, or a refusal.
    int holding = 0;
    for (int fd : clients) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 120'000) != 1) die("no answer to a stalled client");
      char status[13] = {};
      if (::recv(fd, status, 12, MSG_PEEK) == 12 && std::string_view(status + 9, 3) == "200") ++holding;
    }
    const pid_t pid = service.process->pid;
    table.add("resident MiB while they stay", kBudget / kMiB,
              static_cast<double>(procStatus(pid, "VmRSS")) * 1024 / kMiB);
    table.add("peak resident MiB", kBudget / kMiB,
              static_cast<double>(procStatus(pid, "VmHWM")) * 1024 / kMiB);
    table.add("clients holding a whole reply", kClients, holding, false);
    for (int fd : clients) ::close(fd);
  }
  table.target("resident MiB while they stay",
               "16 stalled 64 MiB readers: resident memory / memory budget", true, 1.1);
  table.print("budget", "service");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: nv_bench_load health|mcp|mcp-side|cli|idle|output|preview|stalled|all "
                 "--service BIN "
                 "--responder BIN --tool BIN [--earlier-service BIN] [--min-cli-front BIN] "
                 "[--sdk-client SCRIPT] [--rounds N] [--seconds S]\n");
    return 2;
  }
  Setup setup;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--service") setup.service = value;
    else if (option == "--responder") setup.responder = value;
    else if (option == "--tool") setup.tool = value;
    else if (option == "--earlier-service") setup.earlierService = value;
    else if (option == "--min-cli-front") setup.minCliFront = value;
    else if (option == "--sdk-client") setup.sdkClient = value;
    else if (option == "--rounds") setup.rounds = std::max(1, std::atoi(value.c_str()));
    else if (option == "--seconds") setup.seconds = std::max(0.1, std::atof(value.c_str()));
  }
  // The service takes a relative tool path against its home root.
  for (std::string* path : {&setup.service, &setup.responder, &setup.tool, &setup.earlierService,
                            &setup.minCliFront, &setup.sdkClient}) {
    if (path->empty()) continue;
    char* absolute = ::realpath(path->c_str(), nullptr);
    if (absolute == nullptr) die("realpath " + *path);
    *path = absolute;
    std::free(absolute);
  }
  std::signal(SIGPIPE, SIG_IGN);  // a peer that went away shows up as a failed write
  char home[] = "/tmp/nv-bench-XXXXXX";
  if (!::mkdtemp(home)) die("mkdtemp");
  setup.home = home;
  const std::map<std::string, std::function<void(const Setup&)>> benchmarks = {
      {"health", benchHealth}, {"mcp", benchMCP}, {"mcp-side", benchMCPSideBySide},
      {"cli", benchCLI},       {"idle", benchIdle}, {"output", benchOutput},
      {"cli-versions", benchCLIVersions},
      {"preview", benchPreview}, {"stalled", benchStalledReaders}};
  if (std::string(argv[1]) == "all") {
    for (const char* name :
         {"health", "mcp", "mcp-side", "cli", "idle", "output", "preview", "stalled"}) {
      benchmarks.at(name)(setup);
    }
    printSummary();
  } else if (const auto found = benchmarks.find(argv[1]); found != benchmarks.end()) {
    found->second(setup);
    printSummary();
  } else {
    std::fprintf(stderr, "nv_bench_load: unknown benchmark %s\n", argv[1]);
    return 2;
  }
  ::rmdir(home);
  return 0;
}
