/*
 * Turns JSON text into a JsonNode tree and binds the members of a top-level object to a caller's
 * fields. parseJson runs Boost.JSON's event parser with TreeBuilder as its handler; when that
 * fails, it looks for a rewritten copy of equal length and parses that, still taking number texts
 * and error offsets from the caller's text. decodeRecord builds on parseJson: it walks the root's
 * members in text order and hands each match to the bindField overload for the field's target
 * type. Failures travel back as Result values with a clientInput error.
 */
#include "json/json_in.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cctype>
#include <charconv>
#include <limits>

namespace nv {
namespace {

constexpr std::size_t kMaxDepth = kMaxJsonDepth;

using boost::system::error_code;
using StringView = boost::json::string_view;

// Builds a JsonNode tree from the event parser's callbacks.
class TreeBuilder {
 public:
  // basic_parser takes these limits from its handler; at the largest size_t no string, name or
  // container is refused for its size. Nesting is bounded separately, by max_depth in parseText.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  JsonNode root;

  // The text parsed is a copy of `written` that stands where `parsed`
  // begins (boostReadableText): each number's text is taken from `written`.
  void readCopyOf(const char* parsed, std::string_view written) {
    // Must be called before the first event, since number() subtracts parsed_ from the pointers it
    // is given.
    parsed_ = parsed;
    written_ = written;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return open(JsonNode::Kind::kArray); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) { return open(JsonNode::Kind::kObject); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_string_part(StringView s, std::size_t, error_code&) {
    partial_.append(s.data(), s.size());
    return true;
  }
  // The parser may deliver a string in pieces: on_string_part gathers the early ones and this call
  // brings the last. The clear() matters because a moved-from string has no specified content, and
  // the next name, string or number starts from partial_.
  bool on_string(StringView s, std::size_t, error_code&) {
    JsonNode node;
    node.kind = JsonNode::Kind::kString;
    node.text = std::move(partial_);
    node.text.append(s.data(), s.size());
    partial_.clear();
    return add(std::move(node));
  }
  bool on_key_part(StringView s, std::size_t, error_code&) {
    partial_.append(s.data(), s.size());
    return true;
  }
  // A name waits on keys_ until add() has its finished value. It must leave partial_ here, because
  // a string or number value gathers its own pieces there.
  bool on_key(StringView s, std::size_t, error_code&) {
    keys_.push_back(std::move(partial_));
    keys_.back().append(s.data(), s.size());
    partial_.clear();
    return true;
  }
  bool on_number_part(StringView s, error_code&) {
    partial_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, StringView s, error_code&) {
    return number(JsonNode::NumberKind::kInt64, i, s);
  }
  // The value itself is dropped: int64 stays 0 and the number survives in its text.
  bool on_uint64(std::uint64_t, StringView s, error_code&) {
    return number(JsonNode::NumberKind::kUint64, 0, s);
  }
  // The double is ignored, so an exponent altered by boostReadableText never reaches the node;
  // only the kind and the written text are kept.
  bool on_double(double, StringView s, error_code&) {
    return number(JsonNode::NumberKind::kDouble, 0, s);
  }
  bool on_bool(bool b, error_code&) {
    JsonNode node;
    node.kind = JsonNode::Kind::kBool;
    node.boolean = b;
    return add(std::move(node));
  }
  bool on_null(error_code&) { return add(JsonNode{}); }
  bool on_comment_part(StringView, error_code&) { return true; }
  bool on_comment(StringView, error_code&) { return true; }

 private:
  bool number(JsonNode::NumberKind kind, std::int64_t value, StringView s) {
    JsonNode node;
    node.kind = JsonNode::Kind::kNumber;
    node.numberKind = kind;
    node.int64 = value;
    // An empty partial_ means the number came in one piece, so s points into the parsed text and
    // its distance from parsed_ is also its offset in written_. For 1e9999999999, parsed as
    // 1e0000000009, this restores the caller's ten digits.
    if (parsed_ != nullptr && partial_.empty()) {
      node.text = written_.substr(static_cast<std::size_t>(s.data() - parsed_), s.size());
    } else {
      node.text = std::move(partial_);
      node.text.append(s.data(), s.size());
    }
    partial_.clear();
    return add(std::move(node));
  }

  bool open(JsonNode::Kind kind) {
    JsonNode node;
    node.kind = kind;
    open_.push_back(std::move(node));
    return true;
  }

  // The container has to leave open_ before add() runs, so that back() is then its parent, or
  // open_ is empty and it becomes the root.
  bool close() {
    JsonNode node = std::move(open_.back());
    open_.pop_back();
    return add(std::move(node));
  }

  bool add(JsonNode node) {
    if (open_.empty()) {
      root = std::move(node);
      return true;
    }
    JsonNode& parent = open_.back();
    if (parent.kind == JsonNode::Kind::kArray) {
      parent.items.push_back(std::move(node));
    } else {
      // The innermost waiting name belongs to this value. In {"a":{"b":1}} keys_ holds a, b when 1
      // arrives: 1 takes b, and the inner object takes a when it closes.
      parent.members.push_back(JsonMember{std::move(keys_.back()), std::move(node)});
      keys_.pop_back();
    }
    return true;
  }

  // Null while the caller's own text is being parsed.
  const char* parsed_ = nullptr;
  std::string_view written_;
  std::vector<JsonNode> open_;   // containers being filled, innermost last
  std::vector<std::string> keys_;  // names waiting for their values
  std::string partial_;
};

// Quotes a byte for an error message: printable ASCII as it is, anything else in hex, so 0xC3
// gives '\xc3' and a line break '\x0a'.
std::string describeByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[byte >> 4] + kHex[byte & 0xF] + "'";
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because tolower is undefined for negative values other than EOF, which
    // a plain char above 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

Result<> bindString(const JsonNode& node, std::string_view field, std::string& out) {
  // Null counts as success and leaves out untouched.
  if (node.kind == JsonNode::Kind::kNull) return {};
  if (node.kind != JsonNode::Kind::kString) return jsonTypeMismatch(node, field, "string");
  out = node.text;
  return {};
}

Result<> bindField(const JsonNode& node, std::string_view field, std::string* out) {
  return bindString(node, field, *out);
}

Result<> bindField(const JsonNode& node, std::string_view field, std::vector<std::string>* out) {
  if (node.kind == JsonNode::Kind::kNull) return {};
  if (node.kind != JsonNode::Kind::kArray) return jsonTypeMismatch(node, field, "array of strings");
  // Filled aside so that a bad item leaves the target as it was. A null item keeps its empty
  // string: ["a",null] gives "a" and "".
  std::vector<std::string> values(node.items.size());
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    if (auto r = bindString(node.items[i], field, values[i]); !r) return r;
  }
  *out = std::move(values);
  return {};
}

Result<> bindField(const JsonNode& node, std::string_view field, std::int64_t* out) {
  if (node.kind == JsonNode::Kind::kNull) return {};
  // Only numbers the parser reported as int64 pass: 1.0 and 1e3 arrive as doubles and
  // 9223372036854775808 as uint64, so all three are refused.
  if (node.kind != JsonNode::Kind::kNumber || node.numberKind != JsonNode::NumberKind::kInt64) {
    return jsonTypeMismatch(node, field, "integer");
  }
  *out = node.int64;
  return {};
}

// Where the parser stopped inside a literal ("tru}"), the offending byte is
// the first one that departs from the literal, not the literal's start.
std::size_t offendingByte(std::string_view text, std::size_t at) {
  for (std::string_view literal : {"true", "false", "null"}) {
    if (text[at] != literal.front()) continue;
    std::size_t i = 0;
    while (i < literal.size() && at + i < text.size() && text[at + i] == literal[i]) ++i;
    return at + i;
  }
  return at;
}

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view JsonNode::kindName() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Error jsonTypeMismatch(const JsonNode& found, std::string_view member, std::string_view want) {
  std::string what(found.kindName());
  // A string's content is left out of the message; only a number shows its text, as in: cannot
  // unmarshal number 1.5 into field "n" of type string.
  if (found.kind == JsonNode::Kind::kNumber) what += " " + found.text;
  const std::string into =
      member.empty() ? std::string("value") : "field \"" + std::string(member) + "\"";
  return fail(ErrorKind::clientInput,
              "json: cannot unmarshal " + what + " into " + into + " of type " + std::string(want));
}

const JsonNode* jsonMember(const JsonNode& object, std::string_view name) {
  if (object.kind != JsonNode::Kind::kObject) return nullptr;
  // Takes the first of repeated names, whereas decodeRecord lets the last one win.
  for (const JsonMember& m : object.members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

std::optional<std::string> boostReadableText(std::string_view text) {
  std::optional<std::string> copy;
  // The copy is made at the first rewrite, so ordinary text costs no allocation. Each replacement
  // covers exactly as many bytes as it writes; offsets into text, copy and parsed text agree only
  // because of that.
  const auto rewrite = [&](std::size_t at, std::string_view with) {
    if (!copy) copy.emplace(text);
    copy->replace(at, with.size(), with);
  };
  const auto isDigitAt = [&](std::size_t at) {
    return at < text.size() && text[at] >= '0' && text[at] <= '9';
  };
  // The UTF-16 unit of the four hex digits at `at`; -1 when they are none.
  const auto unitAt = [&](std::size_t at) {
    unsigned unit = 0;
    // from_chars stops at the first byte that is no hex digit, so fewer than four digits show as
    // an early end pointer.
    if (at + 4 > text.size() ||
        std::from_chars(text.data() + at, text.data() + at + 4, unit, 16).ptr != text.data() + at + 4) {
      return -1;
    }
    return static_cast<int>(unit);
  };
  bool inString = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (inString) {
      if (c == '"') inString = false;
      if (c != '\\' || at + 1 >= text.size()) continue;
      if (text[at + 1] != 'u') {
        ++at;
        continue;
      }
      const int unit = unitAt(at + 2);
      const bool high = unit >= 0xD800 && unit <= 0xDBFF;
      const bool pairFollows = at + 8 <= text.size() && text.compare(at + 6, 2, "\\u") == 0;
      const int next = pairFollows ? unitAt(at + 8) : -1;
      if (high && next >= 0xDC00 && next <= 0xDFFF) {
        at += 11;  // a whole pair
      } else {
        if (high || (unit >= 0xDC00 && unit <= 0xDFFF)) rewrite(at + 2, "FFFD");
        at += 5;
      }
    } else if (c == '"') {
      inString = true;
    } else if ((c == 'e' || c == 'E') && at > 0 && isDigitAt(at - 1)) {
      std::size_t digitsAt = at + 1;
      if (digitsAt < text.size() && (text[digitsAt] == '+' || text[digitsAt] == '-')) ++digitsAt;
      std::size_t end = digitsAt;
      while (isDigitAt(end)) ++end;
      // Nine digits stay in the range of an int, with room for the
      // number's own.
      if (end - digitsAt > 9) rewrite(digitsAt, std::string(end - digitsAt - 1, '0'));
      at = end - 1;
    }
  }
  return copy;
}

namespace {

// parseJson of `parsed`, a copy of `written` (or `written` itself) whose
// numbers' texts are taken from `written`.
Result<JsonNode> parseText(std::string_view parsed, std::string_view written) {
  // Errors are described from the caller's text; used, counted in parsed, fits it because both
  // have the same length.
  const std::string_view text = written;
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  // Strings may hold bytes that are not valid UTF-8; they reach the nodes unchanged.
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<TreeBuilder> parser(options);
  if (parsed.data() != written.data()) parser.handler().readCopyOf(parsed.data(), written);
  error_code ec;
  // False says no more input follows, so a value cut short is an error at once.
  std::size_t used = parser.write_some(false, parsed.data(), parsed.size(), ec);
  if (!ec) {
    while (used < text.size() && isJsonBlank(text[used])) ++used;
    if (used == text.size()) return std::move(parser.handler().root);
    return fail(ErrorKind::clientInput,
                "invalid character " + describeByte(text[used]) + " after top-level value");
  }
  if (ec == boost::json::error::too_deep) return fail(ErrorKind::clientInput, "exceeded max depth");
  // The bounds test also guards offendingByte, which indexes text at used.
  if (ec == boost::json::error::incomplete || used >= text.size()) {
    return fail(ErrorKind::clientInput, "unexpected end of JSON input");
  }
  used = offendingByte(text, used);
  if (used >= text.size()) return fail(ErrorKind::clientInput, "unexpected end of JSON input");
  return fail(ErrorKind::clientInput, "invalid character " + describeByte(text[used]) +
                                          " at offset " + std::to_string(used));
}

}  // namespace

Result<JsonNode> parseJson(std::string_view text) {
  auto parsed = parseText(text, text);
  if (parsed) return parsed;
  // Boost.JSON refuses a few texts that RFC 8259 allows: read them again
  // in the form it takes.
  if (const auto readable = boostReadableText(text)) return parseText(*readable, text);
  return parsed;
}

Result<> decodeRecord(std::string_view text, std::span<const JsonField> fields) {
  auto parsed = parseJson(text.empty() ? std::string_view("{}") : text);
  if (!parsed) return parsed.error();
  const JsonNode& root = *parsed;
  if (root.kind == JsonNode::Kind::kNull) return {};
  if (root.kind != JsonNode::Kind::kObject) return jsonTypeMismatch(root, "", "object");
  // Every member is bound in text order, so the last match wins; the first
  // type mismatch is reported after the whole object has been looked at.
  Result<> firstFailure;
  for (const JsonMember& member : root.members) {
    for (const JsonField& field : fields) {
      if (!equalFoldAscii(member.name, field.name)) continue;
      // The variant's pointer type selects the bindField overload, so a new target type in
      // JsonField needs an overload of its own.
      auto bound = std::visit(
          [&](auto* target) { return bindField(member.value, field.name, target); },
          field.target);
      // Binding goes on after a failure, so other fields may already be changed when an error is
      // returned. {"a":1,"a":"x"} for a string field stores x and still fails for the 1.
      if (!bound && firstFailure) firstFailure = bound;
      // A member goes to the first field that matches it, and to no other.
      break;
    }
  }
  return firstFailure;
}

}  // namespace nv
