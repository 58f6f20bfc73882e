// What operators use, against the real binary: the command line, the
// start-up checks, /ready, /metrics (checked by promtool), the audit line
// and the orderly stop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "confine/landlock.h"
#include "runner/tool_double.h"
#include "support/process_holdings.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

// Runs the service binary as a separate process and judges it by what shows outside: exit
// statuses, HTTP replies, metric samples and log lines. The command-line cases go through
// runBinary, which waits for the process to end. The service cases share a fixture whose start
// must be called first, since it lays out the temporary home, the tool copy and the token file
// before it launches the server. Those tests then send requests, move files or send signals, and
// poll where the effect may lag. The closing table launches a fresh server for each case and
// compares its start-up lines in order.
extern char** environ;

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;
using std::chrono::seconds;

const std::string kToken = "nv-ops-token_0123456789abcdefghijklmnopqrstuv";

Headers withToken() { return {{"Authorization", "Bearer " + kToken}}; }

// The binary run to its end with `args`: its exit status and both outputs.
struct Ran {
  // Stays -1 when the process could not be spawned or was ended by a signal, so such a run cannot
  // pass for one that exited with 0 or 2.
  int status = -1;
  std::string out;
  std::string err;
};

// Both outputs go to files rather than pipes, so the process can write any amount without blocking
// while nobody reads, and waitpid alone is enough to follow it.
Ran runBinary(const std::vector<std::string>& args) {
  TempDir outputs;
  const std::string out = outputs.path() + "/out";
  const std::string err = outputs.path() + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 1 and 2 are standard output and standard error. Each gets its own file, so a test
  // can tell which of them a text went to.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT, 0600);
  std::vector<std::string> argv{NV_SERVER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // The pointers aim into the strings that argv owns, so argv must be complete before this loop: a
  // later insertion could move the strings and leave the pointers dangling.
  for (std::string& arg : argv) pointers.push_back(arg.data());
  // posix_spawn finds the end of the argument list by this null pointer.
  pointers.push_back(nullptr);
  pid_t pid = -1;
  Ran ran;
  if (::posix_spawn(&pid, NV_SERVER_BINARY, &actions, nullptr, pointers.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS has a meaning only for a process that exited by itself, hence the WIFEXITED test
    // first.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read after waitpid, when the process can add nothing more to either file.
  ran.out = readFile(out);
  ran.err = readFile(err);
  return ran;
}

TEST(Arguments, HelpAndVersionPrintAndExitZeroAnythingElseGetsTheUsageAndTwo) {
  const Ran version = runBinary({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "nubora-vellix 1.0.0\n");
  EXPECT_EQ(version.err, "");

  const Ran help = runBinary({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: nubora-vellix [--help | --version]\n")) << help.out;
  EXPECT_EQ(help.err, "");

  // One exact flag is accepted and nothing else: an unknown flag, a short form, a bare word, two
  // valid flags together, an extra word and an empty argument are each refused.
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"--bogus"}, {"-h"}, {"help"}, {"--help", "--version"},
        {"--version", "x"}, {""}}) {
    SCOPED_TRACE(refused.front());
    const Ran ran = runBinary(refused);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.out, "");
    // The usage is the same text byte for byte as --help prints, but on standard error, so a
    // script that reads standard output gets nothing from a refused call.
    EXPECT_EQ(ran.err, help.out);
  }
}

// The service with the double as tool and MCP child, a skill document, and
// a bearer token; the tool is a copy of the double that a test may take
// away.
class OpsService : public ::testing::Test {
 protected:
  // Builds the files first and launches the server last, because the environment names their
  // paths. Returns once the server reports itself ready.
  void start(EnvMap extra = {}) {
    home_.write("skill.md", "# skill\n");
    home_.write("Reports/a.docx", "report");
    tools_.mkdirs("bin");
    fs::copy_file(fakeVellixPath(), tool());
    // The file ends in a newline while withToken sends the token without one, so the accepted
    // requests also show that the newline is not taken as part of the token.
    secrets_.write("token", kToken + "\n");
    ::chmod((secrets_.path() + "/token").c_str(), 0600);
    // emplace leaves a key that is already present alone, so a value the test passed in `extra`
    // wins over each default set here.
    extra.emplace("VELLIX_BIN", tool());
    extra.emplace("VELLIX_TOKEN_FILE", secrets_.path() + "/token");
    extra.emplace("VELLIX_NUBORA_SKILL", home_.path() + "/skill.md");
    extra.emplace("FAKE_VELLIX_MCP_CHILD", NV_FAKE_MCP_CHILD);
    // A relative name: the stop test finds this file in the home folder and reads there that the
    // child saw the end of its input.
    extra.emplace("FAKE_MCP_EOF_FILE", "mcp-eof");
    // The copy lives outside the doubles' folder, so the folder holding
    // the MCP double is granted too.
    extra.emplace("VELLIX_CONFINE_EXEC_PATHS", fs::path(NV_FAKE_MCP_CHILD).parent_path().string());
    server_ = std::make_unique<ServerProcess>(doubleEnv(home_, std::move(extra)));
    ASSERT_TRUE(server_->waitReady()) << server_->log();
  }

  std::string tool() const { return tools_.path() + "/bin/vellix"; }

  Response get(const std::string& target, const std::string& method = "GET") {
    return fetch(server_->port(), method, target, "", withToken());
  }

  // Headers passed in replace the default ones and are not added to them, so a caller with headers
  // of its own starts from withToken() and appends.
  Response mcp(const std::string& body, Headers headers = withToken()) {
    return fetch(server_->port(), "POST", "/mcp", body, headers);
  }

  Response cli(const std::vector<std::string>& args) {
    return fetch(server_->port(), "POST", "/api/cli", cliBody(args), withToken());
  }

  // The body of /ready now.
  std::string ready() {
    const Response r = get("/ready");
    // Ties the status to the body: 200 goes with the plain ok body and 503 with any other. Tests
    // that compare only the returned body therefore check the status as well.
    EXPECT_EQ(r.status, r.body == R"({"ok":true})" ? 200u : 503u) << r.body;
    return r.body;
  }

  // Every sample of /metrics by its series ("name{labels}").
  std::map<std::string, double> metrics() {
    // Each call is itself a request to the service, so it moves the counters of /metrics too.
    const Response r = get("/metrics");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    std::map<std::string, double> samples;
    std::istringstream lines(r.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      // The value follows the last blank, so a blank inside a label would stay in the key. A line
      // "name_total 3" gives the key "name_total" and the value 3.
      const std::size_t blank = line.rfind(' ');
      samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return samples;
  }

  TempDir home_;
  TempDir tools_;
  TempDir secrets_;
  // Declared after the folders, so it is destroyed before them: members go in reverse order, and
  // the server object is gone before the folders it works in.
  std::unique_ptr<ServerProcess> server_;
};

// The MCP double answers this with its own process id in the result, which is how a test learns
// what to signal.
constexpr const char* kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

// The fault is pasted in without JSON escaping, so it must hold no quote, backslash or control
// character.
std::string mcpFailureBody(const std::string& fault) {
  return R"({"error":")" + fault + R"(","ok":false})";
}

TEST_F(OpsService, ReadyAnswersOkAndNeedsTheTokenLikeMetrics) {
  start();
  for (const char* method : {"GET", "HEAD"}) {
    const Response r = get("/ready", method);
    EXPECT_EQ(r.status, 200u) << method;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    // Turning one side into a std::string makes this a comparison of text; two plain char pointers
    // would be compared by address. HEAD keeps the status and content type of GET but has no body.
    EXPECT_EQ(r.body, method == std::string("GET") ? R"({"ok":true})" : "");
  }
  for (const char* target : {"/ready", "/metrics"}) {
    EXPECT_EQ(fetch(server_->port(), "GET", target).status, 401u) << target;
    const Response posted = fetch(server_->port(), "POST", target, "", withToken());
    // Sent with a valid token, so the method is what is refused here: 405 with the allowed
    // methods, not 401.
    EXPECT_EQ(posted.status, 405u) << target;
    EXPECT_EQ(posted.header("allow"), "GET, HEAD");
  }
  // Unchanged, and open.
  const Response health = fetch(server_->port(), "GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(boost::json::parse(health.body).at("ok"), true);
}

TEST_F(OpsService, ReadyNamesEachFaultInOrderWhileItLastsAndHealthStaysOk) {
  start();
  const std::string skill = home_.path() + "/skill.md";
  const std::string home = home_.path();
  // `begin` brings the fault about and `end` undoes it completely, so the next case starts from a
  // service that is ready again.
  struct Fault {
    std::string name;
    std::function<void()> begin;
    std::function<void()> end;
    std::string body;
  };
  // The skill document lies inside the home, so the last case takes both away at once. The body
  // expected there names the home, which shows that the home is checked before the skill.
  const Fault faults[] = {
      {"tool missing", [&] { fs::rename(tool(), tool() + ".away"); },
       [&] { fs::rename(tool() + ".away", tool()); },
       mcpFailureBody("the tool is missing: " + tool())},
      {"tool not executable", [&] { ::chmod(tool().c_str(), 0644); },
       [&] { ::chmod(tool().c_str(), 0755); },
       mcpFailureBody("the tool is not executable: " + tool())},
      {"skill missing", [&] { fs::rename(skill, skill + ".away"); },
       [&] { fs::rename(skill + ".away", skill); },
       mcpFailureBody("the skill document cannot be read: " + skill +
                      ": no such file or directory")},
      {"home gone", [&] { fs::rename(home, home + ".away"); },
       [&] { fs::rename(home + ".away", home); },
       mcpFailureBody("home drive is not available: " + home + ": no such file or directory")},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // Asserted before each fault, so that a fault left over from the case before is not mistaken
    // for this one.
    ASSERT_EQ(ready(), R"({"ok":true})");
    fault.begin();
    EXPECT_EQ(ready(), fault.body);
    EXPECT_EQ(fetch(server_->port(), "GET", "/health").status, 200u);
    fault.end();
    EXPECT_EQ(ready(), R"({"ok":true})");
  }

  // Several at once: the first in the order is named.
  fs::rename(skill, skill + ".away");
  ::chmod(tool().c_str(), 0644);
  // Two faults hold here, the tool without its execute bit and the skill moved away. Only the tool
  // is named, so its check comes before that of the skill.
  EXPECT_EQ(ready(), mcpFailureBody("the tool is not executable: " + tool()));
  ::chmod(tool().c_str(), 0755);
  fs::rename(skill + ".away", skill);
  EXPECT_EQ(ready(), R"({"ok":true})");
}

TEST_F(OpsService, ReadyTellsAReplacedHomeDriveForGood) {
  // An abi of 0 means the kernel offers no Landlock. The answer expected below rests on its rules,
  // so the test is skipped there.
  if (probeLandlock().abi == 0) GTEST_SKIP() << "needs Landlock: " << probeLandlock().whyNone;
  start();
  ASSERT_EQ(ready(), R"({"ok":true})");
  const std::string home = home_.path();
  fs::rename(home, home + ".away");
  // A new folder under the old name: the path exists again, yet it is a different folder from the
  // one the service started with.
  fs::create_directory(home);
  const std::string replaced = mcpFailureBody(
      "the home drive was replaced: only a restart of the service restores access");
  EXPECT_EQ(ready(), replaced);
  EXPECT_EQ(fetch(server_->port(), "GET", "/health").status, 200u);
  // The kernel's rules hold the folder the service started with: putting it
  // back does not bring access back.
  fs::remove(home);
  fs::rename(home + ".away", home);
  EXPECT_EQ(ready(), replaced);
}

TEST_F(OpsService, ReadyTellsAStoppedMcpChildAndNoChildIsReady) {
  start();
  EXPECT_EQ(ready(), R"({"ok":true})");  // no child yet: the next message starts one
  const Response listed = mcp(kToolsList);
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const auto pid = static_cast<pid_t>(
      boost::json::parse(listed.body).at("result").at("pid").as_int64());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // The stop takes effect before kill returns for a process of ours.
  EXPECT_TRUE(eventually([&] { return ready() == mcpFailureBody("vellix mcp is stopped"); }));
  EXPECT_EQ(fetch(server_->port(), "GET", "/health").status, 200u);
  // The child was paused and not ended, so letting it go on is enough for /ready to recover
  // without a new start.
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return ready() == R"({"ok":true})"; }));
}

TEST_F(OpsService, ReadyTellsAChildThatKeepsFailingWhileItsStartsAreHeldBack) {
  // Every child ends at once, before it reads anything.
  start({{"FAKE_VELLIX_MCP_ACTIONS", "exit:3"}});
  ASSERT_EQ(ready(), R"({"ok":true})");
  // Each quick end after a hold holds the next start back twice as long;
  // messages are sent until a hold of a second or more has just begun, so
  // that /ready is asked while it lasts, however slow the machine.
  const std::string held = "vellix mcp keeps failing: the next start is in ";
  double holdSeconds = 0;
  const auto giveUp = std::chrono::steady_clock::now() + seconds(30);
  // With holds that double from 0.2 s they run 0.2, 0.4, 0.8 and 1.6 s, so the fourth is the first
  // of a second or more. Messages sent during a hold just read the time left.
  while (holdSeconds < 1 && std::chrono::steady_clock::now() < giveUp) {
    const std::string body = mcp(kToolsList).body;
    const std::size_t at = body.find(held);
    // stod reads the number and stops at the blank before the unit, so "0.8 s" gives 0.8. A body
    // without the phrase counts as no hold, and the loop goes on.
    holdSeconds = at == std::string::npos ? 0 : std::stod(body.substr(at + held.size()));
  }
  // Tells a long enough hold from a loop that ran out of its 30 seconds.
  ASSERT_GE(holdSeconds, 1) << server_->log();
  // Unlike the reply to an MCP message, the text of /ready leaves out the seconds, so it can be
  // compared whole.
  EXPECT_EQ(ready(), mcpFailureBody("vellix mcp keeps failing: its next start is held back"));
  EXPECT_GT(metrics().at("nubora_vellix_mcp_child_hold_backs_total"), 0);
  EXPECT_EQ(fetch(server_->port(), "GET", "/health").status, 200u);
}

TEST_F(OpsService, MetricsPassPromtoolAndEachCounterMovesAsTheRequestsSay) {
  start();
  // Requests made while the server started may already have been counted, so the test compares
  // differences and not absolute values.
  const auto before = metrics();
  ASSERT_EQ(cli({"view", "Reports/a.docx"}).status, 200u);
  ASSERT_EQ(cli({"view", "exit:3"}).status, 400u);
  // Refused before any tool is started: it counts as a run with the outcome "refused" but adds no
  // duration, so three calls to /api/cli give two samples of run time.
  ASSERT_EQ(cli({"view", "../outside"}).status, 400u);
  ASSERT_EQ(mcp(kToolsList).status, 200u);
  ASSERT_EQ(mcp(R"({"jsonrpc":"2.0","id":2,"method":"vendor/thing"})").status, 200u);
  ASSERT_EQ(mcp(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"vellix",)"
                R"("arguments":{"command":"view","file":"../x.docx"}}})")
                .status,
            200u);
  ASSERT_EQ(fetch(server_->port(), "GET", "/api/files?dir=.").status, 401u);
  // A path the service does not serve is counted under the route "other".
  ASSERT_EQ(get("/nowhere").status, 404u);
  Headers foreign = withToken();
  // The token is valid here, so the 403 comes from the Origin header alone and is counted under
  // "origin", not "token".
  foreign.emplace_back("Origin", "http://evil.example");
  ASSERT_EQ(fetch(server_->port(), "GET", "/ready", "", foreign).status, 403u);
  const auto after = metrics();

  // The two screening refusals are the path outside the home sent to /api/cli and the one in the
  // tool call. The refused tool call still travels in a 200, so /mcp counts three 2xx. Between the
  // two samples lies one request to /metrics.
  const std::pair<std::string, double> moved[] = {
      {R"(nubora_vellix_http_requests_total{route="/api/cli",status="2xx"})", 1},
      {R"(nubora_vellix_http_requests_total{route="/api/cli",status="4xx"})", 2},
      {R"(nubora_vellix_http_requests_total{route="/mcp",status="2xx"})", 3},
      {R"(nubora_vellix_http_requests_total{route="/api/files",status="4xx"})", 1},
      {R"(nubora_vellix_http_requests_total{route="other",status="4xx"})", 1},
      {R"(nubora_vellix_http_requests_total{route="/ready",status="4xx"})", 1},
      {R"(nubora_vellix_http_requests_total{route="/metrics",status="2xx"})", 1},
      {R"(nubora_vellix_http_request_duration_seconds_count{route="/api/cli"})", 3},
      {R"(nubora_vellix_tool_runs_total{command="view",outcome="exit_zero"})", 1},
      {R"(nubora_vellix_tool_runs_total{command="view",outcome="exit_nonzero"})", 1},
      {R"(nubora_vellix_tool_runs_total{command="view",outcome="refused"})", 1},
      {"nubora_vellix_tool_run_duration_seconds_count", 2},
      {R"(nubora_vellix_mcp_messages_total{method="tools/list",outcome="answered"})", 1},
      {R"(nubora_vellix_mcp_messages_total{method="other",outcome="answered"})", 1},
      {R"(nubora_vellix_mcp_messages_total{method="tools/call",outcome="refused"})", 1},
      {"nubora_vellix_mcp_child_starts_total", 1},
      {R"(nubora_vellix_refusals_total{reason="screening"})", 2},
      {R"(nubora_vellix_refusals_total{reason="token"})", 1},
      {R"(nubora_vellix_refusals_total{reason="origin"})", 1},
  };
  for (const auto& [series, by] : moved) {
    ASSERT_TRUE(after.count(series)) << series;
    // A labelled series may be absent until its first event, so one missing from the earlier
    // sample counts as 0.
    EXPECT_EQ(after.at(series) - (before.count(series) ? before.at(series) : 0), by) << series;
  }
  EXPECT_EQ(after.at("nubora_vellix_tool_runs_in_flight"), 0);
  // A connection the client has closed stays open until the service reads its
  // end, which may come after the reply of a later request on another one.
  EXPECT_TRUE(eventually(
      [&] { return metrics().at("nubora_vellix_http_open_connections") == 1; }));
  EXPECT_EQ(after.at(R"(nubora_vellix_build_info{version="1.0.0"})"), 1);
  EXPECT_GT(after.at("process_resident_memory_bytes"), 0);
  EXPECT_GT(after.at("process_open_fds"), 0);
  // The value must be a Unix time: 1e9 seconds falls in 2001, far above what an uptime in seconds
  // would give.
  EXPECT_GT(after.at("process_start_time_seconds"), 1e9);
  // No label holds what a client sent.
  const std::string text = get("/metrics").body;
  // Each word is a piece of a path, method or origin sent above. As a label it would let clients
  // create new series without limit.
  for (const char* sent : {"Reports", "vendor/thing", "outside", "nowhere", "evil"}) {
    EXPECT_EQ(text.find(sent), std::string::npos) << sent;
  }

  if (::access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "promtool (Debian's prometheus package) is not installed";
  }
  TempDir scratch;
  const std::string scraped = scratch.path() + "/metrics.txt";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before promtool reads it.
  std::ofstream(scraped) << text;
  // Standard error is joined to standard output because popen reads only the latter, and
  // complaints on either must be seen.
  const std::string command = "/usr/bin/promtool check metrics < " + scraped + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) said.append(buffer, n);
  // pclose waits for the command and returns its wait status. The output is read to its end first,
  // so the command is not cut off while it writes.
  const int status = ::pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  // Any remark fails the test, even one that leaves the exit status at 0.
  EXPECT_EQ(said, "");
}

TEST_F(OpsService, EachRunAndToolCallGetsOneAuditLineWithoutArgumentsOrSessionId) {
  start();
  ASSERT_EQ(cli({"add", "Reports/a.docx", "/body", "--prop", "text=secret words"}).status, 200u);
  // The file name holds a quote and a backslash. The audit line must escape both, or the quoted
  // field would seem to end early.
  ASSERT_EQ(cli({"view", "Reports/q\"b\\c.docx", "exit:2"}).status, 400u);
  const Response opened = mcp(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  const std::string session = opened.header("mcp-session-id");
  ASSERT_FALSE(session.empty());
  Headers inSession = withToken();
  inSession.emplace_back("Mcp-Session-Id", session);
  ASSERT_EQ(mcp(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vellix",)"
                R"("arguments":{"command":"add","file":"Reports/a.docx","prop":{"text":"hush"}}}})",
                inSession)
                .status,
            200u);
  ASSERT_EQ(mcp(kToolsList, inSession).status, 200u);  // no tool call: no audit line

  ASSERT_TRUE(server_->waitForLogLines("audit: ", 3)) << server_->log();
  const std::vector<std::string> lines = server_->logLinesWith("audit: ");
  // Five requests give three lines: initialize and tools/list are not tool calls and leave none.
  ASSERT_EQ(lines.size(), 3u) << server_->log();
  // Keeps the part from "audit: " up to " time=", dropping what comes before and the fields from
  // the time on, which differ from run to run.
  const auto rest = [](const std::string& line) {
    const std::string text = line.substr(line.find("audit: "));
    return text.substr(0, text.find(" time="));
  };
  EXPECT_EQ(rest(lines[0]),
            R"(audit: /api/cli command="add" documents="Reports/a.docx" outcome=exit:0)");
  EXPECT_EQ(rest(lines[1]),
            R"(audit: /api/cli command="view" documents="Reports/q\"b\\c.docx" outcome=exit:2)");
  EXPECT_EQ(rest(lines[2]),
            R"(audit: /mcp command="add" documents="Reports/a.docx" outcome=answered)");
  // " session=" is 9 characters long. The rest of the line is taken, so a size of 8 also shows
  // that the fingerprint is the last field.
  const std::string fingerprint = lines[2].substr(lines[2].find(" session=") + 9);
  EXPECT_EQ(fingerprint.size(), 8u) << lines[2];
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos) << lines[2];
  // The search covers the whole log and not just the audit lines, so the token, the session id and
  // the argument texts may not appear in any other message either.
  const std::string log = server_->log();
  for (const std::string& hidden : {session, kToken, std::string("secret words"),
                                    std::string("hush")}) {
    EXPECT_EQ(log.find(hidden), std::string::npos) << hidden;
  }
}

TEST_F(OpsService, AStopLetsRunningRequestsFinishAndEndsTheChildByItsInput) {
  start({{"FAKE_VELLIX_MCP_ACTIONS", "ignoreterm"}});
  ASSERT_EQ(mcp(kToolsList).status, 200u);  // the MCP child runs
  // This connection is opened before the stop and kept, so the later request on it tests what an
  // already open connection gets.
  HttpClient idle(server_->port());
  ASSERT_EQ(idle.request("GET", "/ready", "", withToken()).status, 200u);

  // Written by the thread and read only after join, which makes the access free of a race.
  Response finished;
  std::thread running([&] { finished = cli({"view", "sleep:1500", "out:done"}); });
  // The signal must not come before the run has begun, or there would be no running request to
  // drain.
  EXPECT_TRUE(eventually([&] { return metrics().at("nubora_vellix_tool_runs_in_flight") == 1; }));
  ::kill(server_->pid(), SIGTERM);
  // This notice and the refusal below have to come while the run still sleeps its 1500 ms.
  EXPECT_TRUE(server_->waitForLog("nubora-vellix stopping on SIGTERM: 1 request running"))
      << server_->log();
  // An open connection is refused from now on, and closed.
  const Response refused = idle.request("GET", "/ready", "", withToken());
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"error":"service is stopping","ok":false})");
  EXPECT_TRUE(refused.closed);
  running.join();
  EXPECT_EQ(finished.status, 200u) << finished.body;
  EXPECT_EQ(parseResult(finished).stdoutText, "done");

  EXPECT_EQ(server_->waitExit(seconds(20)), 0);
  EXPECT_EQ(readFile(home_.path() + "/mcp-eof"), "eof\n");  // its input ended before any signal
  const auto last = server_->logLinesWith("nubora-vellix stopping on SIGTERM: ");
  // Two lines share this prefix: the notice when the stop begins and the summary when it ends,
  // which is checked next.
  ASSERT_EQ(last.size(), 2u) << server_->log();
  EXPECT_TRUE(last[1].ends_with(": 1 request drained, 0 runs cut, 0 tool processes ended"))
      << last[1];
  // A child ended by the stop itself is not logged as one that exited unexpectedly.
  EXPECT_TRUE(server_->logLinesWith("vellix mcp exited").empty()) << server_->log();
}

TEST_F(OpsService, AStopPastTheGraceCutsWhatStillRunsWithOneLineEach) {
  start({{"VELLIX_STOP_GRACE_SECONDS", "0"}});
  std::thread running([&] {
    // The connection may break in the middle of the request and the client throw. An exception
    // that left the thread's function would end the whole test program.
    try {
      // The run would last 60 seconds, so an exit within the 20 allowed below shows that it was
      // cut and not waited for.
      cli({"add", "Reports/a.docx", "sleep:60000"});
    } catch (const std::exception&) {
      // The stop cuts it.
    }
  });
  EXPECT_TRUE(eventually([&] { return metrics().at("nubora_vellix_tool_runs_in_flight") == 1; }));
  ::kill(server_->pid(), SIGTERM);
  EXPECT_EQ(server_->waitExit(seconds(20)), 0);
  running.join();
  const auto cut = server_->logLinesWith("nubora-vellix stopping on SIGTERM: cut ");
  ASSERT_EQ(cut.size(), 1u) << server_->log();
  EXPECT_TRUE(cut[0].ends_with(R"(cut /api/cli command="add" documents="Reports/a.docx")"))
      << cut[0];
  // The prefix matches the line about the cut run too, so the summary is taken as the last match
  // and not by a fixed position.
  const auto last = server_->logLinesWith("nubora-vellix stopping on SIGTERM: ");
  EXPECT_TRUE(last.back().ends_with(": 0 requests drained, 1 run cut, 1 tool process ended"))
      << last.back();
}

TEST_F(OpsService, ASecondSignalWhileItStopsEndsItAtOnce) {
  start();
  std::thread running([&] {
    try {
      cli({"view", "sleep:60000"});
    } catch (const std::exception&) {
      // The second signal cuts it.
    }
  });
  EXPECT_TRUE(eventually([&] { return metrics().at("nubora_vellix_tool_runs_in_flight") == 1; }));
  ::kill(server_->pid(), SIGTERM);
  // Waits until the first signal has been handled. Two pending signals of the same kind can merge
  // into one, and the second would then be lost.
  EXPECT_TRUE(server_->waitForLog("nubora-vellix stopping on SIGTERM: 1 request running"));
  ::kill(server_->pid(), SIGTERM);
  // The shell's convention for an end by a signal, 128 plus its number: 143 for SIGTERM. An
  // orderly stop gives 0 instead.
  EXPECT_EQ(server_->waitExit(seconds(20)), 128 + SIGTERM);
  running.join();
}

// `lines` holds the expected texts in order, without the "start-up check: " prefix. An empty
// string stands for a line that does not apply and is dropped before the comparison.
struct StartupCase {
  std::string name;
  EnvMap env;  // {} for the tool, skill and token file a test makes
  std::vector<std::string> lines;
};

TEST(StartupChecks, EachFaultIsOneLineAndTheServiceStillStarts) {
  TempDir home;
  home.write("skill.md", "# skill\n");
  home.write("token", kToken);
  ::chmod((home.path() + "/token").c_str(), 0644);
  // Placed in /tmp explicitly and given mode 0600, so the token in it breaks the rule about /tmp
  // and no other.
  TempDir inTmp("/tmp");
  inTmp.write("token", kToken);
  ::chmod((inTmp.path() + "/token").c_str(), 0600);
  const std::string skill = home.path() + "/skill.md";
  // The first case expects no line at all, which shows that the others report just their own
  // fault. The token in the home breaks several rules at once: two lines, or three when the home
  // itself lies in /tmp.
  const StartupCase cases[] = {
      {"clean", {{"VELLIX_NUBORA_SKILL", skill}}, {}},
      {"tool missing",
       {{"VELLIX_NUBORA_SKILL", skill}, {"VELLIX_BIN", home.path() + "/no-tool"}},
       {"the tool is missing: " + home.path() + "/no-tool"}},
      {"tool not executable",
       {{"VELLIX_NUBORA_SKILL", skill}, {"VELLIX_BIN", skill}},
       {"the tool is not executable: " + skill}},
      {"skill missing",
       {{"VELLIX_NUBORA_SKILL", home.path() + "/none.md"}},
       {"the skill document cannot be read: " + home.path() +
        "/none.md: no such file or directory"}},
      {"token readable and in the home",
       {{"VELLIX_NUBORA_SKILL", skill}, {"VELLIX_TOKEN_FILE", home.path() + "/token"}},
       {"the token file " + home.path() + "/token may be read by group or others (mode 0644); "
        "make it 0600",
        "the token file " + home.path() + "/token lies inside the home root " + home.path() +
            ", which the tool can read",
        // A temporary home may lie in /tmp itself.
        home.path().starts_with("/tmp/")
            ? "the token file " + home.path() + "/token lies inside /tmp, which the tool can read"
            : ""}},
      {"token in /tmp",
       {{"VELLIX_NUBORA_SKILL", skill}, {"VELLIX_TOKEN_FILE", inTmp.path() + "/token"}},
       {"the token file " + inTmp.path() + "/token lies inside /tmp, which the tool can read"}},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since these checks are made at start-up. It is destroyed at the
    // end of each pass.
    ServerProcess server(doubleEnv(home, c.env));
    ASSERT_TRUE(server.waitReady()) << server.log();
    EXPECT_EQ(fetch(server.port(), "GET", "/health").status, 200u);
    std::vector<std::string> said;
    for (const std::string& line : server.logLinesWith("start-up check: ")) {
      // 16 is the length of "start-up check: ", so what remains is the message alone.
      said.push_back(line.substr(line.find("start-up check: ") + 16));
    }
    std::vector<std::string> expected = c.lines;
    std::erase(expected, "");
    // Compares the whole list, so an extra line, a missing one or a different order fails as well.
    EXPECT_EQ(said, expected) << server.log();
  }
}

}  // namespace
}  // namespace nv::test
