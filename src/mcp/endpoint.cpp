#include "mcp/endpoint.h"

#include <boost/beast/core/string.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "http/json_out.h"
#include "http/reply.h"
#include "mcp/screen.h"
#include "runner/document_claims.h"

namespace nv {

namespace http = boost::beast::http;
using boost::asio::awaitable;

namespace {

constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

constexpr std::string_view kServerDescription =
    R"({"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"nubora-vellix","version":"1.0.0"}})";

Reply methodNotAllowed() {
  Reply reply = writeError(405, "method not allowed");
  reply.set(http::field::allow, "GET, POST");
  return reply;
}

// Whether some media range of the request's Accept headers is `type`
// (letter case aside; parameters such as q are not weighed).
bool acceptsMediaType(const Request& request, std::string_view type) {
  auto [first, last] = request.headers.equal_range(http::field::accept);
  for (auto header = first; header != last; ++header) {
    std::string_view list = header->value();
    while (!list.empty()) {
      const std::size_t comma = std::min(list.find(','), list.size());
      std::string_view range = list.substr(0, comma);
      range = range.substr(0, std::min(range.find(';'), range.size()));
      const std::size_t begin = range.find_first_not_of(" \t");
      const std::size_t end = range.find_last_not_of(" \t");
      if (begin != std::string_view::npos &&
          boost::beast::iequals(range.substr(begin, end - begin + 1), type)) {
        return true;
      }
      list.remove_prefix(std::min(comma + 1, list.size()));
    }
  }
  return false;
}

// What a tool call may touch, as the gate's needs; nothing for any other
// message.
std::optional<RunNeeds> toolCallNeeds(const JsonNode& message, const std::string& homeRoot) {
  const std::optional<std::string_view> command = mcpToolCallCommand(message);
  if (!command) return std::nullopt;
  std::vector<std::string_view> strings;
  if (const JsonNode* arguments = mcpToolCallArguments(message)) {
    forEachMCPArgumentString(*arguments, [&strings](const std::string&, const std::string& text) {
      strings.push_back(text);
    });
  }
  return runNeedsOf(*command, strings, homeRoot, false);
}

// Every path the tool may open for a string of the call's arguments leads
// into the confinement. A "file" is opened as written, ".." included, so it
// is resolved so too; every other string is a tool argument.
Result<> checkToolCallPaths(const JsonNode& message, const Settings& settings,
                            const Confinement& confinement) {
  const JsonNode* arguments = mcpToolCallArguments(message);
  if (arguments == nullptr || !confinement.bounded()) return {};
  return forEachMCPArgumentString(
      *arguments, [&](const std::string& argument, const std::string& text) {
        if (isPathLikeMCPArg(argument)) {
          return confinement.checkPath(mcpFilePath(text, settings.homeRoot), text);
        }
        return confinement.checkToolArg(text, settings.homeRoot);
      });
}

awaitable<Reply> relay(Request& request, stdioMCPBridge& bridge, const Settings& settings,
                       const Confinement& confinement, RunGate& gate) {
  const SteadyTime deadline =
      deadlineAfter(std::chrono::steady_clock::now(), settings.defaultTimeout);
  // A client that speaks MCP on a connection is likely to go on doing so:
  // served on the bridge's loop, its messages make no hop between loops.
  request.homeLoop = bridge.executor();
  auto body = co_await readBody(request, settings.maxBodyBytes);
  if (!body) co_return writeError(400, body.error().message);

  auto message = parseMCPMessage(*body);
  if (!message) co_return writeMCPError("", kInvalidParams, message.error().message);
  const std::string id = mcpReplyId(*message);
  if (auto screened = validateMCPRequest(*message, settings.homeRoot); !screened) {
    co_return writeMCPError(id, kInvalidParams, screened.error().message);
  }
  if (auto bound = checkToolCallPaths(*message, settings, confinement); !bound) {
    co_return writeMCPError(id, kInvalidParams, bound.error().message);
  }

  if (isMCPNotification(*message)) {
    auto sent = co_await bridge.notify(*body);
    if (!sent) co_return writeMCPError(id, kInternalError, sent.error().message);
    co_return writeStatus(202);
  }
  Admission held;
  if (std::optional<RunNeeds> needs = toolCallNeeds(*message, settings.homeRoot)) {
    auto admitted = co_await gate.enter(std::move(*needs), deadline);
    if (!admitted) co_return writeMCPError(id, kInternalError, admitted.error().message);
    held = std::move(*admitted);
  }
  auto reply = co_await bridge.call(*body, std::move(held));
  if (!reply) co_return writeMCPError(id, kInternalError, reply.error().message);
  co_return writeBytes(200, kJsonType, std::move(*reply));
}

}  // namespace

awaitable<Reply> handleMCP(Request& request, stdioMCPBridge& bridge, const Settings& settings,
                           const Confinement& confinement, RunGate& gate) {
  if (request.method == "GET") {
    if (acceptsMediaType(request, "text/event-stream") &&
        !acceptsMediaType(request, "application/json")) {
      co_return methodNotAllowed();
    }
    co_return writeEncodedJSON(200, std::string(kServerDescription));
  }
  if (request.method == "POST") {
    co_return co_await relay(request, bridge, settings, confinement, gate);
  }
  co_return methodNotAllowed();
}

Reply writeMCPError(std::string_view id, int code, std::string_view message) {
  std::string json = R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)";
  appendJsonString(json, message);
  json += R"(},"id":)";
  json += id.empty() ? std::string_view("null") : id;
  json += R"(,"jsonrpc":"2.0"})";
  return writeEncodedJSON(200, std::move(json));
}

}  // namespace nv
