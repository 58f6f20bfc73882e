/*
 * Sorts a request by era and method into one kind of answer, then builds the reply for that kind.
 * answersOwn and answerOwn both decide through ownAnswerOf, so the test and the answer cannot
 * disagree. Log levels, empty results and refusals are answered without the bridge. The initialize
 * and discover answers wait for the bridge's kept result, and only initialize goes on to begin a
 * session.
 */
#include "mcp/own_answers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "base/random.h"
#include "http/reply.h"
#include "mcp/advertise.h"
#include "mcp/endpoint.h"

namespace nv {

using boost::asio::awaitable;

namespace {

constexpr int kMethodNotFound = -32601;

enum class OwnAnswer { none, initialize, discover, setLevel, emptyResult, methodNotFound };

// The era is judged first because one method can end differently in each: ping is none in the
// handshake era but methodNotFound in the modern one.
OwnAnswer ownAnswerOf(MCPEra era, std::string_view method) {
  static constexpr std::array<std::string_view, 3> kSharedSettings = {
      "logging/setLevel", "resources/subscribe", "resources/unsubscribe"};
  static constexpr std::array<std::string_view, 3> kNotModern = {"initialize", "ping",
                                                                 "subscriptions/listen"};
  const bool setsTheChild =
      std::find(kSharedSettings.begin(), kSharedSettings.end(), method) != kSharedSettings.end();
  if (era == MCPEra::handshake) {
    if (method == "initialize") return OwnAnswer::initialize;
    // Must stand before the next line: this method is in kSharedSettings too, and would otherwise
    // get an empty result without its level being kept.
    if (method == "logging/setLevel") return OwnAnswer::setLevel;
    return setsTheChild ? OwnAnswer::emptyResult : OwnAnswer::none;
  }
  if (method == "server/discover") return OwnAnswer::discover;
  const bool removed = std::find(kNotModern.begin(), kNotModern.end(), method) != kNotModern.end();
  return setsTheChild || removed ? OwnAnswer::methodNotFound : OwnAnswer::none;
}

// A fresh session id: 144 random bits in base64url, without padding.
std::string newSessionId() {
  // 18 bytes divide evenly by three, so the id is 144 / 6 = 24 characters.
  std::uint8_t bits[18];  // 144 bits: whole groups of six
  fillRandom(bits);
  return base64url(bits);
}

// Pastes both arguments in unescaped, so each must already be JSON text, a string id with its
// quotes: 7 and {} give {"jsonrpc":"2.0","id":7,"result":{}}.
std::string resultReply(std::string_view id, std::string_view result) {
  std::string json = R"({"jsonrpc":"2.0","id":)";
  json += id;
  json += R"(,"result":)";
  json += result;
  json += '}';
  return json;
}

// The text params.NAME of `message`; empty when it is no text.
std::string_view paramText(const JsonNode& message, std::string_view name) {
  const JsonNode* params = jsonMember(message, "params");
  const JsonNode* value = params ? jsonMember(*params, name) : nullptr;
  return value && value->kind == JsonNode::Kind::kString ? std::string_view(value->text)
                                                         : std::string_view();
}

std::string_view methodOf(const JsonNode& message) {
  const JsonNode* method = jsonMember(message, "method");
  return method ? std::string_view(method->text) : std::string_view();
}

}  // namespace

bool answersOwn(const EraVerdict& era, const JsonNode& message) {
  return ownAnswerOf(era.era, methodOf(message)) != OwnAnswer::none;
}

// `message` and the bytes behind `id` are not copied into the coroutine, so they too must live
// until it finishes.
awaitable<Reply> answerOwn(stdioMCPBridge& bridge, MCPSessions& sessions, const EraVerdict& era,
                           const JsonNode& message, std::string_view id,
                           std::optional<std::string> session, SteadyTime deadline) {
  const std::string_view method = methodOf(message);
  const OwnAnswer answer = ownAnswerOf(era.era, method);
  switch (answer) {
    case OwnAnswer::setLevel: {
      const std::optional<MCPLogSeverity> floor = mcpLogSeverity(paramText(message, "level"));
      if (!floor) {
        co_return writeEncodedJSON(200, jsonRpcError(id, kInvalidParams, "unknown log level"));
      }
      // A session the gateway does not know is served all the same.
      if (session) (void)sessions.setLogFloor(*session, *floor);
      co_return writeEncodedJSON(200, resultReply(id, "{}"));
    }
    case OwnAnswer::none:  // not for answerOwn
    case OwnAnswer::emptyResult:
      co_return writeEncodedJSON(200, resultReply(id, "{}"));
    case OwnAnswer::methodNotFound:
      co_return writeEncodedJSON(
          404, jsonRpcError(id, kMethodNotFound, "method not found: " + std::string(method)));
    case OwnAnswer::initialize:
    case OwnAnswer::discover:
      break;
  }
  // Only initialize and discover get here, as every other case has returned.
  auto kept = co_await bridge.initialize(deadline);
  if (!kept) co_return writeMCPError(id, kept.error());
  auto result = answer == OwnAnswer::discover
                    ? discoverResultFrom(*kept)
                    : initializeResultFor(*kept, negotiateHandshakeVersion(paramText(message, "protocolVersion")));
  if (!result) co_return writeMCPError(id, result.error());
  Reply reply = writeEncodedJSON(200, resultReply(id, *result));
  // Begun only once the result is built, so a failed initialize leaves no session behind, and
  // before the reply goes out, so the id is registered by the time the client learns it.
  if (answer == OwnAnswer::initialize) {
    const std::string started = newSessionId();
    sessions.begin(started, declaredCapabilities(message));
    reply.set(kMcpSessionHeader, started);
  }
  co_return reply;
}

}  // namespace nv
