/*
 * Turns a body into a line, a tree and member places that belong together, and reads the id and
 * the progress token back through those places. They stay usable only while line and spans change
 * in step.
 */
#include "mcp/message.h"

#include "base/percent.h"
#include "base/utf8.h"
#include "mcp/lines.h"

namespace nv {
namespace {

bool isTextOrNumber(std::string_view value) {
  const JsonValueKind kind = kindOfValue(value);
  return kind == JsonValueKind::kString || kind == JsonValueKind::kNumber;
}

}  // namespace

std::string_view MCPMessage::callerId() const {
  if (!spans.id) return {};
  const std::string_view id = spans.id->in(line);
  return isTextOrNumber(id) || kindOfValue(id) == JsonValueKind::kNull ? id : std::string_view();
}

std::optional<JsonSpan> MCPMessage::progressToken() const {
  const std::optional<JsonSpan>& token = spans.metaProgressToken;
  if (!token || !isTextOrNumber(token->in(line))) return std::nullopt;
  return token;
}

Result<MCPMessage> readMCPMessage(std::string_view body) {
  auto read = readJsonMessage(body);
  if (!read) return read.error();
  if (read->repeatedName) {
    return fail(ErrorKind::clientInput,
                "duplicate member " + quoted(*read->repeatedName) + " in JSON object");
  }
  // The line drops the white space before the value, JSON's blanks in a
  // valid body, and keeps every other byte where it stood.
  const std::size_t lead =
      static_cast<std::size_t>(trimUnicodeSpace(body).data() - body.data());
  ScannedMessage spans = std::move(read->spans);
  for (std::optional<JsonSpan>* span : {&spans.id, &spans.method, &spans.result, &spans.error,
                                        &spans.progressToken, &spans.metaProgressToken,
                                        &spans.meta}) {
    // With two bytes of white space before {"id":7}, the id's value stands at 8 in the body and at
    // 6 in the line. A span missing from this list would point `lead` bytes too far.
    if (*span) (*span)->at -= lead;
  }
  return MCPMessage{appendLine(body), std::move(read->tree), std::move(spans)};
}

}  // namespace nv
