#include "mcp/modern_reply.h"

#include <algorithm>
#include <charconv>

#include "mcp/advertise.h"
#include "mcp/era.h"

namespace nv {

namespace {

constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";
constexpr int kMethodNotFound = -32601;

// The text is valid JSON already: these only find where things end.
std::size_t skipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// From an opening quote to just past its closing one.
std::size_t skipString(std::string_view text, std::size_t at) {
  for (++at; at < text.size();) {
    at = text.find_first_of("\"\\", at);
    if (at == std::string_view::npos) return text.size();
    if (text[at] == '"') return at + 1;
    at += 2;
  }
  return text.size();
}

std::size_t skipValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skipString(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && std::string_view(",}] \t\n\r").find(text[at]) == std::string_view::npos) {
      ++at;
    }
    return at;
  }
  std::size_t depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = skipString(text, at);
      continue;
    }
    ++at;
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return at;
  }
  return at;
}

const ObjectMember* findMember(const std::vector<ObjectMember>& members, std::string_view name) {
  const auto found = std::find_if(members.begin(), members.end(),
                                  [&](const ObjectMember& member) { return member.name == name; });
  return found == members.end() ? nullptr : &*found;
}

struct Edit {
  JsonSpan span;
  std::string text;
};

// `text` with each edit's span replaced; the edits do not overlap.
std::string applyEdits(std::string_view text, std::vector<Edit> edits) {
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.span.at < b.span.at; });
  std::string out;
  out.reserve(text.size() + 128);
  std::size_t from = 0;
  for (const Edit& edit : edits) {
    out.append(text.substr(from, edit.span.at - from));
    out.append(edit.text);
    from = edit.span.at + edit.span.size;
  }
  out.append(text.substr(from));
  return out;
}

// Members written just after an object's opening brace.
Edit insertAtStart(std::string_view object, const std::vector<ObjectMember>& members,
                   std::string inserted) {
  if (!members.empty()) inserted += ',';
  return Edit{JsonSpan{object.find('{') + 1, 0}, std::move(inserted)};
}

std::string serverInfoMember() {
  std::string member = "\"";
  member += kServerInfoKey;
  member += "\":";
  member += gatewayServerInfo();
  return member;
}

// A result's "_meta" value with the gateway's serverInfo in it.
std::string metaWithServerInfo(std::string_view meta) {
  if (kindOfValue(meta) != JsonValueKind::kObject) return "{" + serverInfoMember() + "}";
  const std::vector<ObjectMember> members = objectMembers(meta);
  if (const ObjectMember* known = findMember(members, kServerInfoKey)) {
    return applyEdits(meta, {Edit{known->value, std::string(gatewayServerInfo())}});
  }
  return applyEdits(meta, {insertAtStart(meta, members, serverInfoMember())});
}

bool isCacheable(std::string_view method) {
  return method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
         method == "resources/read" || method == "resources/templates/list";
}

std::string modernResult(std::string_view result, std::string_view method) {
  if (kindOfValue(result) != JsonValueKind::kObject) return std::string(result);
  const std::vector<ObjectMember> members = objectMembers(result);
  std::vector<Edit> edits;
  std::string inserted;
  const auto insert = [&](std::string_view member) {
    if (!inserted.empty()) inserted += ',';
    inserted += member;
  };
  if (!findMember(members, "resultType")) insert(R"("resultType":"complete")");
  if (const ObjectMember* meta = findMember(members, "_meta")) {
    edits.push_back(Edit{meta->value, metaWithServerInfo(meta->value.in(result))});
  } else {
    insert("\"_meta\":{" + serverInfoMember() + "}");
  }
  if (isCacheable(method)) {
    if (!findMember(members, "ttlMs")) insert(R"("ttlMs":0)");
    if (const ObjectMember* scope = findMember(members, "cacheScope")) {
      edits.push_back(Edit{scope->value, R"("private")"});
    } else {
      insert(R"("cacheScope":"private")");
    }
  }
  if (!inserted.empty()) edits.push_back(insertAtStart(result, members, std::move(inserted)));
  return applyEdits(result, std::move(edits));
}

// The code a modern caller may be given for `code`.
int modernCode(int code) {
  if (code == -32002) return kInvalidParams;
  const bool reserved = code >= -32099 && code <= kHeaderMismatch;
  const bool defined = code == kHeaderMismatch || code == -32021 || code == kUnsupportedProtocolVersion;
  return reserved && !defined ? -32603 : code;
}

}  // namespace

std::vector<ObjectMember> objectMembers(std::string_view object) {
  std::vector<ObjectMember> members;
  std::size_t at = skipBlanks(object, 0);
  if (at >= object.size() || object[at] != '{') return members;
  at = skipBlanks(object, at + 1);
  while (at < object.size() && object[at] == '"') {
    const std::size_t nameEnd = skipString(object, at);
    const std::string_view written = object.substr(at, nameEnd - at);
    std::string name = written.find('\\') == std::string_view::npos
                           ? std::string(written.substr(1, written.size() - 2))
                           : decodeJsonString(written).value_or("");
    const std::size_t valueAt = skipBlanks(object, skipBlanks(object, nameEnd) + 1);
    const std::size_t valueEnd = skipValue(object, valueAt);
    members.push_back(ObjectMember{std::move(name), at, JsonSpan{valueAt, valueEnd - valueAt}});
    at = skipBlanks(object, valueEnd);
    if (at >= object.size() || object[at] != ',') break;
    at = skipBlanks(object, at + 1);
  }
  return members;
}

std::string withoutConsumedMeta(std::string_view line) {
  const std::vector<ObjectMember> top = objectMembers(line);
  const ObjectMember* params = findMember(top, "params");
  if (params == nullptr) return std::string(line);
  const std::string_view paramsText = params->value.in(line);
  const std::vector<ObjectMember> inParams = objectMembers(paramsText);
  const ObjectMember* meta = findMember(inParams, "_meta");
  if (meta == nullptr) return std::string(line);
  const std::string_view metaText = meta->value.in(paramsText);
  const std::vector<ObjectMember> inMeta = objectMembers(metaText);
  std::string kept = "{";
  bool consumedAny = false;
  for (const ObjectMember& member : inMeta) {
    const bool consumed = std::find(kConsumedMetaKeys.begin(), kConsumedMetaKeys.end(),
                                    member.name) != kConsumedMetaKeys.end();
    consumedAny = consumedAny || consumed;
    if (consumed) continue;
    if (kept.size() > 1) kept += ',';
    kept += metaText.substr(member.at, member.value.at + member.value.size - member.at);
  }
  if (!consumedAny) return std::string(line);
  kept += '}';
  const JsonSpan inLine{params->value.at + meta->value.at, meta->value.size};
  return splice(line, inLine, kept);
}

ModernReply modernReply(std::string json, std::string_view method) {
  const ScannedMessage reply = scanMessage(json);
  if (!reply.valid) return ModernReply{200, std::move(json)};
  if (reply.result) {
    std::string result = modernResult(reply.result->in(json), method);
    return ModernReply{200, splice(json, *reply.result, result)};
  }
  if (!reply.error || kindOfValue(reply.error->in(json)) != JsonValueKind::kObject) {
    return ModernReply{200, std::move(json)};
  }
  const std::string_view error = reply.error->in(json);
  const std::vector<ObjectMember> members = objectMembers(error);
  const ObjectMember* code = findMember(members, "code");
  int written = 0;
  const std::string_view codeText = code ? code->value.in(error) : std::string_view();
  const auto parsed = std::from_chars(codeText.data(), codeText.data() + codeText.size(), written);
  if (code == nullptr || parsed.ec != std::errc() || parsed.ptr != codeText.data() + codeText.size()) {
    return ModernReply{200, std::move(json)};
  }
  const int mapped = modernCode(written);
  const unsigned status = mapped == kMethodNotFound ? 404 : 200;
  if (mapped == written) return ModernReply{status, std::move(json)};
  const JsonSpan inJson{reply.error->at + code->value.at, code->value.size};
  return ModernReply{status, splice(json, inJson, std::to_string(mapped))};
}

}  // namespace nv
