// Which MCP era a message speaks, judged from its body and the headers that
// mirror it.
//
// Two eras share "/mcp". Clients of the handshake era (2024-11-05 to
// 2025-11-25) open a session with initialize and name their version in the
// MCP-Protocol-Version header from then on, if at all. Clients of the modern
// era (2026-07-28) open nothing: every request names its version in
// params._meta and mirrors it, its method and its target into headers, so
// that anything between client and server can route on the headers. A
// gateway that acted on the body while something before it trusted the
// headers could be made to do what nobody checked, so headers and body must
// agree before anything else looks at the message. All functions are pure
// and thread-safe.
#pragma once

#include <array>
#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_in.h"

namespace nv {

// Every version the gateway serves, of both eras, newest first. 2025-03-26
// is not among them: that revision asks servers to take JSON-RPC batches,
// which the gateway refuses.
inline constexpr std::array<std::string_view, 4> kServedMCPVersions = {
    "2026-07-28", "2025-11-25", "2025-06-18", "2024-11-05"};

// The version a handshake-era request without MCP-Protocol-Version speaks,
// as its revision lets a server assume.
inline constexpr std::string_view kUnnamedMCPVersion = "2025-03-26";

// The params._meta keys of the modern era's request envelope, which the
// gateway reads itself and the child never sees.
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaLogLevel = "io.modelcontextprotocol/logLevel";
inline constexpr std::array<std::string_view, 4> kConsumedMetaKeys = {
    kMetaProtocolVersion, "io.modelcontextprotocol/clientInfo", kMetaClientCapabilities,
    kMetaLogLevel};

// JSON-RPC codes the modern era defines for what the gateway refuses here.
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kUnsupportedProtocolVersion = -32022;
inline constexpr int kInvalidParams = -32602;

enum class MCPEra { handshake, modern };

// A message refused before screening: HTTP status 400 and a JSON-RPC error.
struct EraRefusal {
  int code = 0;
  std::string message;
  std::string data;  // raw JSON for the error's "data"; empty for none
};

struct EraVerdict {
  MCPEra era = MCPEra::handshake;
  std::string version;  // the version the message speaks
  std::optional<EraRefusal> refusal;
};

// Judges one message (the parsed body of a POST) with its request headers.
// A request (a message with an "id") is modern when params._meta carries
// kMetaProtocolVersion or MCP-Protocol-Version names a modern version; it
// must then carry MCP-Protocol-Version equal to that member, Mcp-Method
// equal to "method", and, for tools/call and prompts/get whose params.name
// is a text and resources/read whose params.uri is one, Mcp-Name equal to
// it (after decodeMcpHeaderValue), each header once; failing that it is
// refused with kHeaderMismatch. A modern request that agrees with its
// headers but names a version the gateway does not serve is refused with
// kUnsupportedProtocolVersion, data {"requested":V,"supported":[...]}, and
// one whose _meta lacks an object kMetaClientCapabilities with
// kInvalidParams. Any other message is of the handshake era: refused with
// kUnsupportedProtocolVersion when MCP-Protocol-Version is present and
// names no handshake version served, else speaking that version or
// kUnnamedMCPVersion. Mcp-Param-* headers are passed over: the gateway
// reads no tool schemas, so it recognises none.
EraVerdict judgeEra(const boost::beast::http::fields& headers, const JsonNode& message);

// Whether `version` belongs to the modern era: versions are dates, and
// every one from 2026-07-28 on is modern.
bool isModernMCPVersion(std::string_view version);

// The version an initialize that asks for `requested` is answered with:
// `requested` when the gateway serves it in the handshake era, else the
// newest handshake version it serves.
std::string_view negotiateHandshakeVersion(std::string_view requested);

// The text an Mcp-Name or Mcp-Param-* header value stands for: the value
// itself, or, written "=?base64?B64?=", B64 decoded (standard alphabet,
// padded). Nothing when the value holds a byte that no header value may
// (a control byte other than tab, or any byte above 0x7E) or its base64 is
// malformed.
std::optional<std::string> decodeMcpHeaderValue(std::string_view value);

}  // namespace nv
