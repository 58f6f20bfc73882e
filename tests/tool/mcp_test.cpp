// The real vellix-lite binary serving MCP over a pair of pipes, the way the
// service's bridge talks to it: one line in, at most one line out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace json = boost::json;
using nv::test::TempDir;

// `vellix-lite mcp` started in `workingDir`, its standard input and output
// on pipes held by the test.
class McpChild {
 public:
  explicit McpChild(const std::string& workingDir) {
    ::signal(SIGPIPE, SIG_IGN);  // a dead child must fail the test, not kill it
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    char binary[] = VELLIX_LITE_BINARY;
    char command[] = "mcp";
    char* argv[] = {binary, command, nullptr};
    const int spawned = ::posix_spawn(&pid_, binary, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
    if (spawned != 0) throw std::runtime_error("posix_spawn failed");
  }

  ~McpChild() {
    closeInput();
    ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& text) {
    const std::string line = text + "\n";
    ASSERT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next line the child writes, without its line feed; nullopt at the
  // end of its output or after a generous time-out.
  std::optional<std::string> readLine() {
    for (;;) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, 20000) != 1) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  json::value request(const std::string& text) {
    send(text);
    const std::optional<std::string> line = readLine();
    if (!line) return json::value("no reply");
    return json::parse(*line);
  }

  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Everything left on the child's output once it has ended, and its status.
  std::pair<std::string, int> finish() {
    closeInput();
    while (readLine()) buffer_ += "<line>";
    int status = -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {buffer_, status};
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

std::string toolCall(int id, const std::string& arguments, const std::string& tool = "vellix") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
         "}}";
}

// The text content of a tools/call result and its isError flag.
std::pair<std::string, bool> toolOutcome(const json::value& reply) {
  const json::object& result = reply.at("result").as_object();
  return {std::string(result.at("content").at(0).at("text").as_string()),
          result.at("isError").as_bool()};
}

TEST(McpServer, AnswersEveryRequestWithOneLineAndNotificationsWithNone) {
  TempDir home;
  home.mkdirs("Reports");
  McpChild child(home.path());

  const json::value init = child.request(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
      R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})");
  EXPECT_EQ(init.at("id"), 1);
  EXPECT_EQ(init.at("result").at("protocolVersion"), "2024-11-05");
  EXPECT_EQ(init.at("result").at("capabilities"), json::parse(R"({"tools":{}})"));
  EXPECT_EQ(init.at("result").at("serverInfo").at("name"), "vellix-lite");

  // Notifications, messages without an id whatever their method, are never
  // answered: the next line answers the ping.
  child.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  child.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})");
  child.send(R"({"jsonrpc":"2.0","method":"tools/list"})");
  child.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(child.readLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");

  const json::value list = child.request(R"({"jsonrpc":"2.0","id":"three","method":"tools/list"})");
  EXPECT_EQ(list.at("id"), "three");
  const json::value& tool = list.at("result").at("tools").at(0);
  EXPECT_EQ(list.at("result").at("tools").as_array().size(), 1u);
  EXPECT_EQ(tool.at("name"), "vellix");
  EXPECT_EQ(tool.at("inputSchema").at("required"), json::parse(R"(["command"])"));
  for (const char* property : {"command", "file", "args"}) {
    EXPECT_TRUE(tool.at("inputSchema").at("properties").as_object().contains(property));
  }

  // Tool calls run the commands in the server's working directory.
  EXPECT_EQ(
      toolOutcome(child.request(toolCall(
          4, R"({"command":"create","file":"Reports/m.docx","type":"docx","args":["--json"]})"))),
      std::make_pair(std::string(R"({"ok":true,"file":"Reports/m.docx","type":"docx"})"
                                 "\n"),
                     false));
  EXPECT_TRUE(std::filesystem::is_regular_file(home.path() + "/Reports/m.docx"));
  EXPECT_FALSE(toolOutcome(child.request(toolCall(
                               5, R"({"command":"add","file":"Reports/m.docx","args":["/body"],)"
                                  R"("type":"paragraph","prop":{"text":"Hello from MCP"}})")))
                   .second);
  EXPECT_EQ(toolOutcome(child.request(
                toolCall(6, R"({"command":"view","file":"Reports/m.docx","args":["text"]})"))),
            std::make_pair(std::string("Hello from MCP\n"), false));
  EXPECT_EQ(toolOutcome(child.request(toolCall(7, R"({"command":"view","file":"none.docx"})"))),
            std::make_pair(std::string("open none.docx: no such file or directory\n"), true));
  EXPECT_EQ(toolOutcome(child.request(toolCall(8, R"({"command":"install"})"))),
            std::make_pair(std::string("install: not available through MCP"), true));

  // Protocol errors.
  EXPECT_EQ(child.request(R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})"),
            json::parse(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,)"
                        R"("message":"method not found: resources/list"}})"));
  const json::value garbage = child.request("this is not json");
  EXPECT_EQ(garbage.at("id"), nullptr);
  EXPECT_EQ(garbage.at("error").at("code"), -32700);
  EXPECT_EQ(child.request(toolCall(10, R"({"command":"view"})", "other")).at("error").at("code"),
            -32602);
  EXPECT_EQ(child.request(toolCall(11, R"({"command":["view"]})")).at("error").at("code"), -32602);

  // A tool call with a progress token reports the start and the end of its
  // command before its reply; one without reports nothing (above).
  child.send(R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"vellix",)"
             R"("arguments":{"command":"view","file":"Reports/m.docx","args":["text"]},)"
             R"("_meta":{"progressToken":"p<1>"}}})");
  for (const char* progress : {"0", "1"}) {
    EXPECT_EQ(child.readLine(), std::string(R"({"jsonrpc":"2.0","method":"notifications/progress",)"
                                            R"("params":{"progressToken":"p<1>","progress":)") +
                                    progress + R"(,"total":1}})");
  }
  EXPECT_EQ(toolOutcome(json::parse(child.readLine().value_or("null"))),
            std::make_pair(std::string("Hello from MCP\n"), false));

  // A message spread over several lines is one message with one reply.
  child.send(R"({"jsonrpc":"2.0",)");
  child.send("");
  child.send(R"("id":12,"method":"ping"})");
  EXPECT_EQ(child.readLine(), R"({"jsonrpc":"2.0","id":12,"result":{}})");

  const auto [rest, status] = child.finish();
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
