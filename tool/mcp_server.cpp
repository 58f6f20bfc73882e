#include "tool/mcp_server.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tool/commands.h"
#include "tool/failure.h"

namespace vlite {
namespace {

namespace json = boost::json;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// Commands that make no sense inside a running server or would change the
// tool itself; the service screens them out too, but the tool must not rely
// on being called only through it.
constexpr std::array<std::string_view, 3> kRefusedCommands{"mcp", "install", "config"};

std::string resultReply(const json::value& id, json::value result) {
  return json::serialize(
      json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string errorReply(const json::value& id, int code, std::string_view message) {
  return json::serialize(
      json::object{{"jsonrpc", "2.0"},
                   {"id", id},
                   {"error", json::object{{"code", code}, {"message", message}}}});
}

json::value toolResult(std::string_view text, bool isError) {
  return json::object{{"content", json::array{json::object{{"type", "text"}, {"text", text}}}},
                      {"isError", isError}};
}

json::value initializeResult() {
  return json::object{
      {"protocolVersion", "2024-11-05"},
      {"capabilities", json::object{{"tools", json::object{}}}},
      {"serverInfo", json::object{{"name", "vellix-lite"}, {"version", VELLIX_LITE_VERSION}}}};
}

json::value toolsListResult() {
  json::object properties{
      {"command",
       json::object{{"type", "string"},
                    {"description", "the command: create, add, view, validate or help"}}},
      {"file", json::object{{"type", "string"},
                            {"description", "the document, relative to the home directory"}}},
      {"args", json::object{{"type", "array"},
                            {"items", json::object{{"type", "string"}}},
                            {"description",
                             "further arguments after the file, such as [\"text\"] for view "
                             "or [\"/body\"] for add; options like \"--json\" may go here"}}},
      {"type", json::object{{"type", "string"},
                            {"description",
                             "the --type option: docx, xlsx or pptx for create, paragraph "
                             "for add"}}},
      {"prop", json::object{{"type", "object"},
                            {"additionalProperties", json::object{{"type", "string"}}},
                            {"description",
                             "--prop options as name and value, such as {\"text\":\"Hello\"}"}}},
  };
  json::object schema{{"type", "object"},
                      {"properties", std::move(properties)},
                      {"required", json::array{"command"}}};
  json::object tool{{"name", "vellix"},
                    {"description",
                     "Create, edit, view and validate .docx, .xlsx and .pptx documents "
                     "(vellix-lite, a stand-in for development and demos)."},
                    {"inputSchema", std::move(schema)}};
  return json::object{{"tools", json::array{std::move(tool)}}};
}

// The command line that a tool call's arguments stand for, or the reason
// they stand for none.
nv::Result<std::vector<std::string>> commandLine(const json::object& arguments) {
  const json::value* command = arguments.if_contains("command");
  if (command == nullptr || !command->is_string()) return fail("command must be a string");
  std::vector<std::string> args{std::string(command->get_string())};
  if (const json::value* file = arguments.if_contains("file"); file && !file->is_null()) {
    if (!file->is_string()) return fail("file must be a string");
    args.emplace_back(file->get_string());
  }
  if (const json::value* extra = arguments.if_contains("args"); extra && !extra->is_null()) {
    if (!extra->is_array()) return fail("args must be an array of strings");
    for (const json::value& arg : extra->get_array()) {
      if (!arg.is_string()) return fail("args must be an array of strings");
      args.emplace_back(arg.get_string());
    }
  }
  if (const json::value* type = arguments.if_contains("type"); type && !type->is_null()) {
    if (!type->is_string()) return fail("type must be a string");
    args.insert(args.end(), {"--type", std::string(type->get_string())});
  }
  if (const json::value* prop = arguments.if_contains("prop"); prop && !prop->is_null()) {
    if (!prop->is_object()) return fail("prop must be an object of strings");
    for (const auto& member : prop->get_object()) {
      if (!member.value().is_string()) return fail("prop must be an object of strings");
      args.insert(args.end(), {"--prop", std::string(member.key()) + "=" +
                                             std::string(member.value().get_string())});
    }
  }
  return args;
}

// The progress token of a request's params._meta, or null.
json::value progressToken(const json::object* params) {
  const json::value* meta = params ? params->if_contains("_meta") : nullptr;
  const json::value* token =
      meta && meta->is_object() ? meta->get_object().if_contains("progressToken") : nullptr;
  if (token == nullptr || !(token->is_string() || token->is_number())) return nullptr;
  return *token;
}

std::string progressNotification(const json::value& token, int progress) {
  return json::serialize(json::object{
      {"jsonrpc", "2.0"},
      {"method", "notifications/progress"},
      {"params", json::object{{"progressToken", token}, {"progress", progress}, {"total", 1}}}});
}

std::string callTool(const json::value& id, const json::object* params, const LineWriter& write) {
  const json::value* name = params ? params->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    return errorReply(id, kInvalidParams, "invalid params: name must be a string");
  }
  if (name->get_string() != "vellix") {
    return errorReply(id, kInvalidParams, "unknown tool: " + std::string(name->get_string()));
  }
  static const json::object kNoArguments;
  const json::object* arguments = &kNoArguments;
  if (const json::value* given = params->if_contains("arguments"); given && !given->is_null()) {
    arguments = given->if_object();
    if (arguments == nullptr) {
      return errorReply(id, kInvalidParams, "invalid params: arguments must be an object");
    }
  }
  auto args = commandLine(*arguments);
  if (!args) return errorReply(id, kInvalidParams, "invalid params: " + args.error().message);
  const std::string& command = args->front();
  if (std::find(kRefusedCommands.begin(), kRefusedCommands.end(), command) !=
      kRefusedCommands.end()) {
    return resultReply(id, toolResult(command + ": not available through MCP", true));
  }
  // A caller that sent a progress token hears when the command starts and
  // when it has ended.
  const json::value token = progressToken(params);
  if (!token.is_null()) write(progressNotification(token, 0));
  const CommandOutcome outcome = runCommand(*args);
  if (!token.is_null()) write(progressNotification(token, 1));
  // Standard output holds the command's findings when it has any (a JSON
  // reply, a validation report); otherwise the message is on standard error.
  const std::string& text = outcome.out.empty() ? outcome.err : outcome.out;
  return resultReply(id, toolResult(text, outcome.exitCode != 0));
}

std::string answerRequest(const json::value& id, const json::object& message,
                          const LineWriter& write) {
  const json::value* method = message.if_contains("method");
  if (method == nullptr || !method->is_string()) {
    return errorReply(id, kInvalidRequest, "invalid request: method must be a string");
  }
  const json::object* params = nullptr;
  if (const json::value* given = message.if_contains("params"); given && !given->is_null()) {
    params = given->if_object();
    if (params == nullptr) return errorReply(id, kInvalidParams, "invalid params: not an object");
  }
  const json::string& name = method->get_string();
  if (name == "initialize") return resultReply(id, initializeResult());
  if (name == "ping") return resultReply(id, json::object{});
  if (name == "tools/list") return resultReply(id, toolsListResult());
  if (name == "tools/call") return callTool(id, params, write);
  return errorReply(id, kMethodNotFound, "method not found: " + std::string(name));
}

// Answers requests side by side on a few threads, as a client that sends
// several at once expects; each line goes out whole.
class RequestPool {
 public:
  static constexpr std::size_t kThreads = 4;

  explicit RequestPool(std::ostream& out) : out_(out) {
    for (std::size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { work(); });
  }
  // Answers every request queued before it returns.
  ~RequestPool() {
    {
      const std::lock_guard<std::mutex> hold(queueLock_);
      closing_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  void writeLine(const std::string& line) {
    const std::lock_guard<std::mutex> hold(outputLock_);
    out_ << line << '\n' << std::flush;
  }

  void submit(json::value message) {
    {
      const std::lock_guard<std::mutex> hold(queueLock_);
      queue_.push_back(std::move(message));
    }
    queued_.notify_one();
  }

  // A request that has not started is dropped unanswered, as MCP asks of a
  // cancelled one; one that has started runs to its end.
  void cancel(const json::value& requestId) {
    const std::lock_guard<std::mutex> hold(queueLock_);
    const auto named = std::find_if(queue_.begin(), queue_.end(), [&](const json::value& m) {
      return m.as_object().at("id") == requestId;
    });
    if (named != queue_.end()) queue_.erase(named);
  }

 private:
  void work() {
    const LineWriter write = [this](const std::string& text) { writeLine(text); };
    for (;;) {
      json::value message;
      {
        std::unique_lock<std::mutex> hold(queueLock_);
        queued_.wait(hold, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        message = std::move(queue_.front());
        queue_.pop_front();
      }
      if (auto reply = answerMcpMessage(message, write)) write(*reply);
    }
  }

  std::ostream& out_;
  std::mutex outputLock_;  // one line at a time on `out_`
  std::mutex queueLock_;   // guards queue_ and closing_
  std::condition_variable queued_;
  std::deque<json::value> queue_;  // requests not yet started, in arrival order
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// The requestId of a notifications/cancelled, or null for any other message.
json::value cancelledRequest(const json::object& message) {
  const json::value* method = message.if_contains("method");
  if (message.contains("id") || method == nullptr || *method != "notifications/cancelled") {
    return nullptr;
  }
  const json::value* params = message.if_contains("params");
  const json::value* id =
      params && params->is_object() ? params->as_object().if_contains("requestId") : nullptr;
  return id ? *id : json::value();
}

}  // namespace

std::optional<std::string> answerMcpMessage(const json::value& message, const LineWriter& write) {
  const json::value null;
  const json::object* object = message.if_object();
  if (object == nullptr) {
    return errorReply(null, kInvalidRequest, "invalid request: a message must be a JSON object");
  }
  // A message without an "id" is a notification, whatever its method, and
  // JSON-RPC answers none: a relay could only take an answer to it for the
  // reply to some later request.
  const json::value* id = object->if_contains("id");
  if (id == nullptr) return std::nullopt;
  try {
    return answerRequest(*id, *object, write);
  } catch (const std::exception& e) {
    return errorReply(*id, kInternalError, std::string("internal error: ") + e.what());
  }
}

void serveMcp(std::istream& in, std::ostream& out) {
  // A tied input stream flushes its output before every read, from this
  // thread, while the pool writes to it from others; every line is flushed
  // as it is written anyway.
  in.tie(nullptr);
  RequestPool pool(out);
  json::stream_parser parser;
  bool pending = false;  // part of a message has been read
  std::string line;
  while (std::getline(in, line)) {
    if (!pending && line.find_first_not_of(" \t\r") == std::string::npos) continue;
    line += '\n';  // the line break was white space between tokens
    boost::system::error_code ec;
    parser.write(line.data(), line.size(), ec);
    if (ec) {
      pool.writeLine(errorReply(nullptr, kParseError, "parse error: " + ec.message()));
      parser.reset();
      pending = false;
      continue;
    }
    if (!parser.done()) {
      pending = true;
      continue;
    }
    json::value message = parser.release();
    parser.reset();
    pending = false;
    const json::object* object = message.if_object();
    if (object != nullptr && object->contains("id")) {
      pool.submit(std::move(message));
    } else if (object != nullptr) {
      if (const json::value id = cancelledRequest(*object); !id.is_null()) pool.cancel(id);
    } else {
      const LineWriter write = [&pool](const std::string& text) { pool.writeLine(text); };
      if (auto reply = answerMcpMessage(message, write)) write(*reply);
    }
  }
  if (pending) pool.writeLine(errorReply(nullptr, kParseError, "parse error: incomplete message"));
}

}  // namespace vlite
