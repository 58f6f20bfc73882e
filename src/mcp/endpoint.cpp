#include "mcp/endpoint.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/memory_budget.h"
#include "json/json_out.h"
#include "http/reply.h"
#include "mcp/call_events.h"
#include "mcp/client_gone.h"
#include "mcp/era.h"
#include "mcp/message.h"
#include "mcp/modern_reply.h"
#include "mcp/own_answers.h"
#include "mcp/screen.h"
#include "admission/admit.h"
#include "admission/document_claims.h"
#include "audit/audit.h"
#include "metrics/metrics.h"
#include "sandbox/home_watch.h"

namespace nv {

namespace http = boost::beast::http;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kServerDescription =
    R"({"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"nubora-vellix","version":")" NV_SERVICE_VERSION R"("}})";

// JSON-RPC's code for a message that is no valid request.
constexpr int kInvalidRequest = -32600;

Reply methodNotAllowed() {
  Reply reply = writeError(405, "method not allowed");
  reply.set(http::field::allow, "GET, POST, DELETE");
  return reply;
}

// Calls `visit(range, quality)` for each media range of the request's
// Accept headers, the range trimmed and without its parameters, and its q
// parameter trimmed (empty when there is none).
template <class Visit>
void forEachMediaRange(const Request& request, Visit visit) {
  const auto trim = [](std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return std::string_view();
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
  };
  auto [first, last] = request.headers.equal_range(http::field::accept);
  for (auto header = first; header != last; ++header) {
    std::string_view list = header->value();
    while (!list.empty()) {
      const std::size_t comma = std::min(list.find(','), list.size());
      std::string_view range = list.substr(0, comma);
      std::string_view parameters;
      if (const std::size_t semicolon = range.find(';'); semicolon != std::string_view::npos) {
        parameters = range.substr(semicolon + 1);
        range = range.substr(0, semicolon);
      }
      std::string_view quality;
      while (!parameters.empty()) {
        const std::size_t end = std::min(parameters.find(';'), parameters.size());
        const std::string_view parameter = trim(parameters.substr(0, end));
        if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
            parameter[1] == '=') {
          quality = trim(parameter.substr(2));
        }
        parameters.remove_prefix(std::min(end + 1, parameters.size()));
      }
      visit(trim(range), quality);
      list.remove_prefix(std::min(comma + 1, list.size()));
    }
  }
}

// Whether some media range of the request's Accept headers is `type`
// (letter case aside; parameters such as q are not weighed).
bool acceptsMediaType(const Request& request, std::string_view type) {
  bool named = false;
  forEachMediaRange(request, [&](std::string_view range, std::string_view) {
    named = named || boost::beast::iequals(range, type);
  });
  return named;
}

// Whether a quality value ("0" to "1", at most three decimals) is above 0.
// An absent one is 1; a malformed one counts as 0.
bool positiveQuality(std::string_view quality) {
  if (quality.empty()) return true;
  if (quality.size() > 5 || (quality[0] != '0' && quality[0] != '1')) return false;
  if (quality.size() > 1 && quality[1] != '.') return false;
  bool nonZero = quality[0] == '1';
  for (char c : quality.substr(std::min<std::size_t>(2, quality.size()))) {
    if (c < '0' || c > '9' || (quality[0] == '1' && c != '0')) return false;
    nonZero = nonZero || c != '0';
  }
  return nonZero;
}

// Whether the caller can take an event stream: its Accept headers name
// "text/event-stream" itself (no wildcard) with a quality above 0.
bool takesEventStream(const Request& request) {
  bool takes = false;
  forEachMediaRange(request, [&](std::string_view range, std::string_view quality) {
    takes = takes || (boost::beast::iequals(range, "text/event-stream") && positiveQuality(quality));
  });
  return takes;
}

// The call's outcome as the JSON text of its reply.
std::string replyJson(Result<std::string> reply, std::string_view id) {
  if (!reply) return mcpErrorJson(id, reply.error());
  return std::move(*reply);
}

// The reply as its caller gets it: a modern caller's in the modern shape
// (mcp/modern_reply.h) when `modernMethod` is set.
ModernReply shapedReply(std::string json, const std::optional<std::string>& modernMethod) {
  if (!modernMethod) return ModernReply{200, std::move(json)};
  return modernReply(std::move(json), *modernMethod);
}

// A failed call's outcome as the audit line names it.
std::string_view failureWord(const Error& failure) {
  const std::string& text = failure.message;
  if (failure.kind == ErrorKind::busy) return "busy";
  if (failure.kind == ErrorKind::cancelled) return "cancelled";
  if (text == "vellix mcp did not answer in time") return "timed_out";
  return "failed";
}

// The bridge's answer to `call`, counted under `method`; a tool call (one
// with `audit`) is listed among the runs in flight meanwhile and audited.
awaitable<Result<std::string>> carry(stdioMCPBridge& bridge, MCPCall call, std::string method,
                                     std::optional<AuditFacts> audit) {
  std::optional<AuditedRun> audited;
  if (audit) audited.emplace(std::move(*audit));
  auto reply = co_await bridge.call(std::move(call));
  metrics::countMcpMessage(method, reply ? metrics::McpOutcome::answered
                                         : metrics::McpOutcome::failed);
  if (audited) audited->finish(reply ? std::string_view("answered") : failureWord(reply.error()));
  co_return reply;
}

// Runs one call whose progress the caller takes, and hands progress and
// outcome to `events`.
awaitable<void> callWithProgress(stdioMCPBridge& bridge, MCPCall call, std::string id,
                                 std::string method, std::optional<AuditFacts> audit,
                                 std::optional<std::string> modernMethod,
                                 std::shared_ptr<MCPCallEvents> events) {
  call.progress = [events](std::string line) { events->progress(std::move(line)); };
  auto reply = co_await carry(bridge, std::move(call), std::move(method), std::move(audit));
  ModernReply shaped = shapedReply(replyJson(std::move(reply), id), modernMethod);
  events->finish(std::move(shaped.json), shaped.httpStatus);
}

// The request's Mcp-Session-Id, when it sent one.
std::optional<std::string> sessionIdOf(const Request& request) {
  const auto found = request.headers.find(kMcpSessionHeader);
  if (found == request.headers.end()) return std::nullopt;
  return std::string(found->value());
}

// The scope of a handshake-era request: its Mcp-Session-Id, or none. A
// modern request is a scope of its own (modernScope), which no header
// value can name.
std::optional<std::string> sessionOf(const Request& request) {
  std::optional<std::string> session = sessionIdOf(request);
  if (session) session->insert(0, "session ");
  return session;
}

// Sets what the caller of `call` takes of what the child writes beside its
// reply: the lowest severity of its log messages (none: no log messages)
// and the requests of the child's. A modern request asks for log messages
// itself, in params._meta, and its era has no requests of a server's; a
// handshake-era one takes what its session declared, and a session the
// gateway does not know takes nothing.
void setWhatTheCallerTakes(MCPCall& call, const Request& request, MCPSessions& sessions,
                           MCPEra era) {
  if (era == MCPEra::modern) {
    const JsonNode* params = jsonMember(call.message.tree, "params");
    const JsonNode* meta = params ? jsonMember(*params, "_meta") : nullptr;
    const JsonNode* level = meta ? jsonMember(*meta, kMetaLogLevel) : nullptr;
    if (level != nullptr && level->kind == JsonNode::Kind::kString) {
      call.logFloor = mcpLogSeverity(level->text);
    }
    return;
  }
  const std::optional<std::string> session = sessionIdOf(request);
  if (!session) return;
  if (const std::optional<MCPSession> kept = sessions.find(*session)) {
    call.logFloor = kept->logFloor;
    call.asks = kept->capabilities;
  }
}

bool takesAny(const MCPClientCapabilities& asks) {
  return asks.sampling || asks.elicitation || asks.roots;
}

std::string modernScope() {
  static std::atomic<std::uint64_t> requests{0};
  return "request " + std::to_string(++requests);
}

// A client's answer to a request of the child's, relayed to it under the
// gateway's id: 202 once it is on its way to the child; 400 when no such
// request awaits an answer from the client's session. Takes `response`
// (by reference: what waits on the caller's side holds no copy of it).
awaitable<Reply> relayResponse(Request& request, stdioMCPBridge& bridge, MCPMessage& response) {
  const std::string id(response.callerId());
  if (co_await bridge.answerChild(sessionOf(request), std::move(response))) {
    metrics::countMcpMessage("", metrics::McpOutcome::answered);
    co_return writeStatus(202);
  }
  metrics::countMcpMessage("", metrics::McpOutcome::refused);
  co_return writeEncodedJSON(
      400, jsonRpcError(id, kInvalidRequest, "no request of this session awaits that response"));
}

// The request a notifications/cancelled names, from the caller's scope.
MCPCaller cancelledCaller(const Request& request, const JsonNode& message) {
  MCPCaller caller{sessionOf(request), {}};
  const JsonNode* params = jsonMember(message, "params");
  const JsonNode* requestId = params ? jsonMember(*params, "requestId") : nullptr;
  if (requestId == nullptr) return caller;
  if (requestId->kind == JsonNode::Kind::kString) {
    std::string raw;
    appendJsonString(raw, requestId->text);
    caller.idKey = mcpIdKey(raw);
  } else if (requestId->kind == JsonNode::Kind::kNumber) {
    caller.idKey = mcpIdKey(requestId->text);
  }
  return caller;
}

// Every string of a tool call's arguments as an operand of the run: a
// "file" is opened as written, ".." included, and every other string is a
// tool argument. None for any other message. The operands view the
// message's strings.
std::vector<Operand> toolCallOperands(const JsonNode& message) {
  std::vector<Operand> operands;
  const JsonNode* arguments = mcpToolCallArguments(message);
  if (arguments == nullptr) return operands;
  forEachMCPArgumentString(*arguments, [&](const std::string& argument, const std::string& text) {
    operands.push_back({.text = text,
                        .spelling = text,
                        .form = isPathLikeMCPArg(argument) ? OperandForm::path
                                                           : OperandForm::argument});
  });
  return operands;
}

// A notification is answered 202 at once; the gateway keeps those about
// the session and cancellations to itself.
awaitable<Reply> relayNotification(Request& request, stdioMCPBridge& bridge,
                                   const JsonNode& message, std::string body, SteadyTime deadline) {
  const JsonNode* method = jsonMember(message, "method");
  const std::string_view name = method ? std::string_view(method->text) : std::string_view();
  if (name == "notifications/cancelled") {
    bridge.cancel(cancelledCaller(request, message));
  } else if (name != "notifications/initialized") {
    auto sent = co_await bridge.notify(std::move(body), deadline);
    if (!sent) co_return writeMCPError("", sent.error());
  }
  co_return writeStatus(202);
}

awaitable<Reply> relay(Request& request, stdioMCPBridge& bridge, MCPSessions& sessions,
                       const Settings& settings, const PathCheck& pathCheck, RunGate& gate) {
  const SteadyTime deadline =
      deadlineAfter(std::chrono::steady_clock::now(), settings.defaultTimeout);
  // A client that speaks MCP on a connection is likely to go on doing so:
  // served on the bridge's loop, its messages make no hop between loops.
  request.homeLoop = bridge.executor();
  auto body = co_await readBody(request, settings.maxBodyBytes);
  if (!body) co_return writeError(body.error());

  auto read = readMCPMessage(*body);
  if (!read) {
    metrics::countMcpMessage("", metrics::McpOutcome::refused);
    co_return writeMCPError("", read.error());
  }
  MCPCall call;
  call.message = std::move(*read);
  const JsonNode& message = call.message.tree;
  const JsonNode* methodNode = jsonMember(message, "method");
  const std::string method = methodNode ? methodNode->text : std::string();
  // Every refusal below is the gateway's own, before anything is carried.
  const auto refused = [&method](Reply reply) {
    metrics::countMcpMessage(method, metrics::McpOutcome::refused);
    return reply;
  };
  const std::string id(call.message.callerId());
  // Headers and body must agree before anything acts on either.
  const EraVerdict era = judgeEra(request.headers, message);
  if (era.refusal) {
    co_return refused(writeEncodedJSON(
        400, jsonRpcError(id, era.refusal->code, era.refusal->message, era.refusal->data)));
  }
  // A response goes to the child only as the answer to a request of its own.
  if (methodNode == nullptr && call.message.spans.id &&
      (call.message.spans.result || call.message.spans.error)) {
    co_return co_await relayResponse(request, bridge, call.message);
  }
  if (auto screened = validateMCPRequest(message, settings.homeRoot); !screened) {
    metrics::countRefusal(metrics::Refusal::screening);
    co_return refused(writeMCPError(id, screened.error()));
  }
  // JSON-RPC allows a text, a number or null: any other id could pair with
  // no reply, and a message that is no object has none to pair with.
  if (call.message.spans.id && id.empty()) {
    co_return refused(
        writeEncodedJSON(200, jsonRpcError("", kInvalidRequest, "invalid request id")));
  }
  if (message.kind != JsonNode::Kind::kObject) {
    co_return refused(writeEncodedJSON(200, jsonRpcError("", kInvalidRequest, "invalid request")));
  }
  // A tool call's strings are checked where they lead even when it is sent
  // as a notification; only a call that is answered waits for its turn.
  const std::vector<Operand> operands = toolCallOperands(message);
  const std::optional<std::string_view> command = mcpToolCallCommand(message);
  if (command) {
    if (auto home = homeWatch().check(); !home) {
      co_return refused(writeMCPError(id, home.error()));
    }
    const RunRequest wanted{.command = *command,
                            .operands = operands,
                            .slot = false,
                            .deadline = deadline,
                            .endpoint = "/mcp"};
    auto ticket = checkAdmission(gate, pathCheck, settings.homeRoot, wanted);
    if (!ticket) co_return refused(writeMCPError(id, ticket.error()));
    call.admission = std::move(*ticket);
  }

  if (!call.message.spans.id) {
    Reply reply =
        co_await relayNotification(request, bridge, message, std::move(*body), deadline);
    metrics::countMcpMessage(method, reply.result_int() == 202 ? metrics::McpOutcome::answered
                                                               : metrics::McpOutcome::failed);
    co_return reply;
  }
  if (answersOwn(era, message)) {
    Reply own =
        co_await answerOwn(bridge, sessions, era, message, id, sessionIdOf(request), deadline);
    metrics::countMcpMessage(method, metrics::McpOutcome::answered);
    co_return own;
  }
  const bool modern = era.era == MCPEra::modern;
  std::optional<std::string> modernMethod;
  if (modern) {
    modernMethod = jsonMember(message, "method")->text;
    takeOutConsumedMeta(call.message.line, call.message.spans);
  }
  call.caller = MCPCaller{modern ? modernScope() : sessionOf(request), mcpIdKey(id)};
  call.deadline = deadline;
  setWhatTheCallerTakes(call, request, sessions, era.era);
  std::optional<AuditFacts> audit;
  if (command) {
    // A modern request belongs to no session, whatever header it sent.
    const std::optional<std::string> session =
        modern ? std::nullopt : sessionOf(request);
    audit = AuditFacts{"/mcp", std::string(*command), lockedSpellings(call.admission.needs()),
                       session ? sessionFingerprint(*session) : std::string()};
  }
  // A modern caller that goes before its reply has come cancels its call;
  // a handshake-era caller's revision asks that its going cancel nothing.
  ClientLink* const watched = modern ? request.client : nullptr;
  std::function<void()> cancel;
  if (watched != nullptr) cancel = [&bridge, caller = call.caller] { bridge.cancel(caller); };
  // A handshake-era caller that goes from its event stream cancels nothing,
  // but the child's requests relayed to it can get no answer.
  const bool asks = takesAny(call.asks);
  if (watched == nullptr && asks) {
    cancel = [&bridge, caller = call.caller] { bridge.callerGone(caller); };
  }
  // While the call waits, only the bridge holds its bytes, once.
  std::string().swap(*body);
  if (!(call.message.progressToken() || call.logFloor || asks) || !takesEventStream(request)) {
    std::optional<Result<std::string>> reply;
    {
      const GoneClientWatch watch(watched, std::move(cancel));
      reply = co_await carry(bridge, std::move(call), method, std::move(audit));
    }
    ModernReply shaped = shapedReply(replyJson(std::move(*reply), id), modernMethod);
    co_return writeEncodedJSON(shaped.httpStatus, std::move(shaped.json));
  }
  // The call runs on beside this handler, which answers once progress or
  // the outcome has come, and whose stream then takes the rest.
  auto events = std::make_shared<MCPCallEvents>(co_await boost::asio::this_coro::executor);
  boost::asio::co_spawn(events->executor(),
                        callWithProgress(bridge, std::move(call), id, method, std::move(audit),
                                         modernMethod, events),
                        LogFault{"vellix mcp call"});
  bool progressed = false;
  {
    const GoneClientWatch watch(watched, cancel);
    progressed = co_await events->progressFirst();
  }
  if (!progressed) {
    const unsigned status = events->outcomeStatus();
    co_return writeEncodedJSON(status, events->takeOutcome());
  }
  events->watchClient(watched != nullptr || !asks ? watched : request.client, std::move(cancel));
  request.replyStream = events;
  co_return writeBytes(200, kEventStreamType, "");
}

}  // namespace

awaitable<Reply> handleMCP(Request& request, stdioMCPBridge& bridge, MCPSessions& sessions,
                           const Settings& settings, const PathCheck& pathCheck, RunGate& gate) {
  if (request.method == "GET") {
    if (acceptsMediaType(request, "text/event-stream") &&
        !acceptsMediaType(request, "application/json")) {
      co_return methodNotAllowed();
    }
    co_return writeEncodedJSON(200, std::string(kServerDescription));
  }
  if (request.method == "POST") {
    try {
      co_return co_await relay(request, bridge, sessions, settings, pathCheck, gate);
    } catch (const std::bad_alloc&) {
      logLine("mcp: " + std::string(kOutOfMemory) + ", answered -32603");
      co_return writeMCPError("", fail(ErrorKind::internal, std::string(kOutOfMemory)));
    }
  }
  if (request.method == "DELETE") {
    const std::optional<std::string> session = sessionIdOf(request);
    co_return writeStatus(session && sessions.end(*session) ? 204 : 404);
  }
  co_return methodNotAllowed();
}

std::string jsonRpcError(std::string_view id, int code, std::string_view message,
                         std::string_view data) {
  std::string json = R"({"error":{"code":)" + std::to_string(code);
  if (!data.empty()) {
    json += R"(,"data":)";
    json += data;
  }
  json += R"(,"message":)";
  appendJsonString(json, message);
  json += R"(},"id":)";
  json += id.empty() ? std::string_view("null") : id;
  json += R"(,"jsonrpc":"2.0"})";
  return json;
}

std::string mcpErrorJson(std::string_view id, const Error& error) {
  return jsonRpcError(id, replyCodesOf(error.kind).jsonRpcCode, error.message);
}

Reply writeMCPError(std::string_view id, const Error& error) {
  return writeEncodedJSON(200, mcpErrorJson(id, error));
}

}  // namespace nv
