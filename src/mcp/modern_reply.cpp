/*
 * Edits JSON text by splicing instead of parsing and printing it, so that untouched members keep
 * their bytes. takeOutConsumedMeta works on the way to the child, dropping the gateway's own _meta
 * keys and correcting the spans; modernReply works on the way back, completing a result or mapping
 * an error code. Both find members with forEachObjectMember and compare names through memberNamed.
 * Results are rebuilt by a Splicer, which must be given places in ascending order.
 */
#include "mcp/modern_reply.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "mcp/advertise.h"
#include "mcp/era.h"

namespace nv {

namespace modern_reply_detail {

std::size_t skipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// Finds each quote with memchr, and skips one that an odd run of
// backslashes escapes.
std::size_t skipString(std::string_view text, std::size_t at) {
  for (++at; at < text.size();) {
    const void* found = std::memchr(text.data() + at, '"', text.size() - at);
    if (found == nullptr) return text.size();
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::size_t backslashes = 0;
    while (quote - backslashes > at && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    // The search goes on after an escaped quote: in "a\"b" the quote at 3 follows one backslash,
    // so it resumes at 4 and ends at the quote at 5, returning 6. Text that ends inside the string
    // gives its size.
    at = quote + 1;
  }
  return text.size();
}

bool endsScalar(char c) {
  return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skipString(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && !endsScalar(text[at])) ++at;
    return at;
  }
  // One depth serves both bracket kinds, which is enough for valid JSON. Strings are passed over
  // whole, since a bracket inside one must not count. The first character is an opening bracket,
  // so depth is at least 1 before a closing one lowers it.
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

}  // namespace modern_reply_detail

namespace {

constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";
constexpr int kMethodNotFound = -32601;

// Copies a text into `out` up to each place where the caller writes
// something of its own, and past each span it replaces; places ascending.
class Splicer {
 public:
  // Keeps a view and a reference: `text` must stay unchanged, and must not lie in `out`, until
  // finish. Callers append their own text to `out` directly between calls.
  Splicer(std::string_view text, std::string& out) : text_(text), out_(out) {}
  void copyTo(std::size_t at) {
    out_.append(text_.substr(from_, at - from_));
    from_ = at;
  }
  // Copies up to the span; the caller then writes its replacement.
  void skip(JsonSpan span) {
    copyTo(span.at);
    from_ = span.at + span.size;
  }
  void finish() { out_.append(text_.substr(from_)); }

 private:
  std::string_view text_;
  std::string& out_;
  std::size_t from_ = 0;
};

void appendServerInfoMember(std::string& out) {
  out += '"';
  out += kServerInfoKey;
  out += "\":";
  out += gatewayServerInfo();
}

// A result's "_meta" value, with the gateway's serverInfo in it.
void appendMetaWithServerInfo(std::string_view meta, std::string& out) {
  if (kindOfValue(meta) != JsonValueKind::kObject) {
    out += '{';
    appendServerInfoMember(out);
    out += '}';
    return;
  }
  std::optional<JsonSpan> known;
  bool empty = true;
  forEachObjectMember(meta, [&](const ObjectMember& member) {
    empty = false;
    if (!known && memberNamed(member, kServerInfoKey)) known = member.value;
  });
  Splicer splicer(meta, out);
  // A child's own serverInfo is overwritten where it stands; otherwise the member goes in front,
  // so {"a":1} becomes {KEY:INFO,"a":1}, while {} gets no comma.
  if (known) {
    splicer.skip(*known);
    out += gatewayServerInfo();
  } else {
    splicer.copyTo(meta.find('{') + 1);
    appendServerInfoMember(out);
    if (!empty) out += ',';
  }
  splicer.finish();
}

bool isCacheable(std::string_view method) {
  return method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
         method == "resources/read" || method == "resources/templates/list";
}

// `result`, an object, in the modern shape, appended to `out`.
void appendModernResult(std::string_view result, std::string_view method, std::string& out) {
  // Plain spans with flags: g++ 12 takes optional spans here for unset.
  JsonSpan meta, scope;
  bool hasMeta = false, hasScope = false, typed = false, timed = false, empty = true;
  forEachObjectMember(result, [&](const ObjectMember& member) {
    empty = false;
    if (!typed && memberNamed(member, "resultType")) typed = true;
    if (!timed && memberNamed(member, "ttlMs")) timed = true;
    if (!hasMeta && memberNamed(member, "_meta")) {
      hasMeta = true;
      meta = member.value;
    }
    if (!hasScope && memberNamed(member, "cacheScope")) {
      hasScope = true;
      scope = member.value;
    }
  });
  const bool cacheable = isCacheable(method);
  hasScope = hasScope && cacheable;
  Splicer splicer(result, out);
  // New members go in right after the brace, before any replacement, which keeps the splicer's
  // places ascending. For tools/list, {"tools":[]} becomes
  // {"resultType":"complete","_meta":{...},"ttlMs":0,"cacheScope":"private","tools":[]}. A child's
  // resultType and ttlMs are kept; its cacheScope is replaced when the method is cacheable.
  splicer.copyTo(result.find('{') + 1);
  bool first = true;
  const auto insert = [&](std::string_view member) {
    if (!first) out += ',';
    first = false;
    out += member;
  };
  if (!typed) insert(R"("resultType":"complete")");
  if (!hasMeta) {
    insert("\"_meta\":{");
    appendServerInfoMember(out);
    out += '}';
  }
  if (cacheable && !timed) insert(R"("ttlMs":0)");
  if (cacheable && !hasScope) insert(R"("cacheScope":"private")");
  if (!first && !empty) out += ',';
  // _meta and cacheScope are replaced in the order they stand.
  const auto replaceScope = [&] {
    splicer.skip(scope);
    out += R"("private")";
  };
  const bool scopeFirst = hasScope && (!hasMeta || scope.at < meta.at);
  if (scopeFirst) replaceScope();
  if (hasMeta) {
    splicer.skip(meta);
    appendMetaWithServerInfo(meta.in(result), out);
  }
  if (hasScope && !scopeFirst) replaceScope();
  splicer.finish();
}

// The code a modern caller may be given for `code`.
int modernCode(int code) {
  // Gives -32602 for -32002, and -32603 for a code from -32099 to -32020 other than the three
  // defined ones: -32050 is replaced, while -32021, -32019 and -32601 pass unchanged.
  if (code == -32002) return kInvalidParams;
  const bool reserved = code >= -32099 && code <= kHeaderMismatch;
  const bool defined = code == kHeaderMismatch || code == -32021 || code == kUnsupportedProtocolVersion;
  return reserved && !defined ? -32603 : code;
}

}  // namespace

namespace modern_reply_detail {

bool escapedNameIs(const ObjectMember& member, std::string_view name) {
  const std::string quoted = "\"" + std::string(member.writtenName) + "\"";
  return decodeJsonString(quoted) == name;
}

}  // namespace modern_reply_detail

void takeOutConsumedMeta(std::string& line, ScannedMessage& spans) {
  if (!spans.meta || kindOfValue(spans.meta->in(line)) != JsonValueKind::kObject) return;
  const JsonSpan meta = *spans.meta;
  const std::string_view metaText = meta.in(line);
  std::string kept;
  kept.reserve(meta.size);
  kept += '{';
  bool consumedAny = false;
  std::size_t tokenAt = 0;  // where the progress token's value goes in `kept`
  forEachObjectMember(metaText, [&](const ObjectMember& member) {
    const bool consumed = std::any_of(kConsumedMetaKeys.begin(), kConsumedMetaKeys.end(),
                                      [&](std::string_view key) { return memberNamed(member, key); });
    consumedAny = consumedAny || consumed;
    if (consumed) return;
    if (kept.size() > 1) kept += ',';
    // The member will start at kept.size(), and its value stands as far into it as in the old
    // text: with only the brace written, "progressToken":7 puts the 7 at 1 + 16 = 17.
    if (memberNamed(member, "progressToken")) tokenAt = kept.size() + member.value.at - member.at;
    kept += metaText.substr(member.at, member.value.at + member.value.size - member.at);
  });
  if (!consumedAny) return;
  kept += '}';
  // The spans after _meta move with its end; one inside it is the token's.
  const std::size_t metaEnd = meta.at + meta.size;
  for (std::optional<JsonSpan>* span :
       {&spans.id, &spans.method, &spans.result, &spans.error, &spans.progressToken}) {
    // Subtracting first cannot wrap, as the place is at or past the old end. With _meta at 30
    // shrinking from 50 bytes to 10, an id at 90 moves to 50.
    if (*span && (*span)->at >= metaEnd) (*span)->at = (*span)->at - meta.size + kept.size();
  }
  if (spans.metaProgressToken) spans.metaProgressToken->at = meta.at + tokenAt;
  spans.meta->size = kept.size();
  // Comes last because metaText views the line, and uses the copied span because spans.meta
  // already has the new size. Views into the line taken earlier, such as callerId's, are stale
  // afterwards.
  line.replace(meta.at, meta.size, kept);
}

ModernReply modernReply(std::string json, std::string_view method) {
  // Every reply here is one valid JSON object: the child's were checked
  // when they were paired, and the gateway's own are written so.
  std::optional<JsonSpan> result, error;
  forEachObjectMember(json, [&](const ObjectMember& member) {
    if (!result && memberNamed(member, "result")) result = member.value;
    if (!error && memberNamed(member, "error")) error = member.value;
  });
  if (result) {
    if (kindOfValue(result->in(json)) != JsonValueKind::kObject) return ModernReply{200, std::move(json)};
    std::string out;
    out.reserve(json.size() + 192);
    Splicer splicer(json, out);
    splicer.skip(*result);
    appendModernResult(result->in(json), method, out);
    splicer.finish();
    return ModernReply{200, std::move(out)};
  }
  if (!error || kindOfValue(error->in(json)) != JsonValueKind::kObject) {
    return ModernReply{200, std::move(json)};
  }
  const std::string_view errorText = error->in(json);
  std::optional<JsonSpan> code;
  forEachObjectMember(errorText, [&](const ObjectMember& member) {
    if (!code && memberNamed(member, "code")) code = member.value;
  });
  int written = 0;
  const std::string_view codeText = code ? code->in(errorText) : std::string_view();
  const auto parsed = std::from_chars(codeText.data(), codeText.data() + codeText.size(), written);
  // The whole text must be an integer that fits an int; a code such as 1.5 or "x" leaves the reply
  // as it is, with status 200.
  if (!code || parsed.ec != std::errc() || parsed.ptr != codeText.data() + codeText.size()) {
    return ModernReply{200, std::move(json)};
  }
  const int mapped = modernCode(written);
  const unsigned status = mapped == kMethodNotFound ? 404 : 200;
  if (mapped == written) return ModernReply{status, std::move(json)};
  // `code` was found in the error's text, so its place counts from there; adding the error's own
  // place makes it one in the reply.
  const JsonSpan inJson{error->at + code->at, code->size};
  return ModernReply{status, splice(json, inJson, std::to_string(mapped))};
}

}  // namespace nv
