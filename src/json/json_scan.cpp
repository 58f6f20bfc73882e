#include "json/json_scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>
#include <cstdint>
#include <forward_list>
#include <unordered_set>
#include <vector>

namespace nv {
namespace {

// The parser's depth limit.
constexpr int kMaxDepth = kMaxJsonDepth;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that may stand in a string as they are: all but the quote, the
// backslash and the control characters.
constexpr auto kPlainInString = [] {
  std::array<bool, 256> plain{};
  for (std::size_t byte = 0x20; byte < plain.size(); ++byte) plain[byte] = true;
  plain['"'] = false;
  plain['\\'] = false;
  return plain;
}();

// Where a member of an object sits, as far as the gateway cares.
enum class Place { kOther, kTop, kParams, kMeta };

// One walk over a text. With a tree to fill (`read`), it builds each value
// where it stands and notes the first repeated name anywhere; without one
// (`scan`), a repeated top-level name ends the walk.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) { names_.reserve(kNamesKept); }

  ScannedMessage scan() {
    skipBlanks();
    if (!more() || peek() != '{' || !object(Place::kTop, 1, nullptr)) return std::move(found_);
    skipBlanks();
    const bool whole = at_ == text_.size();
    found_.valid = whole && !tooDeep_;
    found_.tooDeep = whole && tooDeep_;
    return std::move(found_);
  }

  // False when the text is no single JSON value as the parser reads it.
  bool read(JsonMessage& into) {
    tree_ = true;
    skipBlanks();
    const bool topObject = more() && peek() == '{';
    if (!value(topObject ? Place::kTop : Place::kOther, 0, &into.tree)) return false;
    skipBlanks();
    if (at_ != text_.size()) return false;
    found_.valid = topObject && !repeatedAtTop_;
    into.spans = std::move(found_);
    into.repeatedName = std::move(repeatedName_);
    return true;
  }

 private:
  bool more() const { return at_ < text_.size(); }
  char peek() const { return text_[at_]; }
  void skipBlanks() {
    while (more() && isBlank(peek())) ++at_;
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // The value at the current byte, built into `node` when it is given.
  bool value(Place place, int depth, JsonNode* node) {
    if (!more()) return false;
    // Past the parser's depth limit a tree is refused; a scan walks on.
    if (!tree_ && depth >= kMaxDepth && (peek() == '{' || peek() == '[')) return deepValue();
    switch (peek()) {
      case '{': return object(place, depth + 1, node);
      case '[': return array(depth + 1, node);
      case '"': return stringValue(node);
      case 't': return boolean("true", node);
      case 'f': return boolean("false", node);
      case 'n': return literal("null");  // a node is null as made
      default: return number(node);
    }
  }

  bool boolean(std::string_view word, JsonNode* node) {
    if (!literal(word)) return false;
    if (node != nullptr) {
      node->kind = JsonNode::Kind::kBool;
      node->boolean = word == "true";
    }
    return true;
  }

  // Takes a container's opening byte, and its closing byte `close` when
  // nothing stands between them: true then.
  bool openedEmpty(JsonNode::Kind kind, char close, JsonNode* node) {
    ++at_;
    if (node != nullptr) node->kind = kind;
    skipBlanks();
    if (!more() || peek() != close) return false;
    ++at_;
    return true;
  }

  bool object(Place place, int depth, JsonNode* node) {
    if (depth > kMaxDepth || !more() || peek() != '{') return false;
    if (openedEmpty(JsonNode::Kind::kObject, '}', node)) return true;
    Names names(names_);
    for (;;) {
      skipBlanks();
      const std::size_t nameAt = at_;
      bool escaped = false;
      if (!more() || peek() != '"' || !string(escaped)) return false;
      std::string_view name = text_.substr(nameAt + 1, at_ - nameAt - 2);
      if (escaped) {
        decodedNames_.push_front(*decodeJsonString(text_.substr(nameAt, at_ - nameAt)));
        name = decodedNames_.front();
      }
      if ((place == Place::kTop || (tree_ && !repeatedName_)) && !names.add(name)) {
        if (!tree_) return false;
        if (!repeatedName_) repeatedName_ = std::string(name);
        repeatedAtTop_ = repeatedAtTop_ || place == Place::kTop;
      }
      skipBlanks();
      if (!more() || peek() != ':') return false;
      ++at_;
      skipBlanks();
      const std::size_t valueAt = at_;
      JsonNode* member = nullptr;
      if (node != nullptr) {
        // Most objects of a message have a few members: room for them at once.
        if (node->members.empty()) node->members.reserve(kMembersKept);
        JsonMember& added = node->members.emplace_back();
        added.name = name;
        member = &added.value;
      }
      if (!value(placeOf(place, name), depth, member)) return false;
      note(place, name, JsonSpan{valueAt, at_ - valueAt});
      if (const After next = after('}'); next != After::kNext) return next == After::kEnd;
    }
  }

  // What follows a member or an item: a comma (another one comes), the
  // container's closing byte `close`, or a fault. The comma or the closing
  // byte is taken.
  enum class After { kNext, kEnd, kFault };
  After after(char close) {
    skipBlanks();
    if (!more() || (peek() != close && peek() != ',')) return After::kFault;
    const After next = peek() == close ? After::kEnd : After::kNext;
    ++at_;
    return next;
  }

  static Place placeOf(Place outer, std::string_view name) {
    if (outer == Place::kTop && name == "params") return Place::kParams;
    if (outer == Place::kParams && name == "_meta") return Place::kMeta;
    return Place::kOther;
  }

  // Records a member the gateway acts on.
  void note(Place place, std::string_view name, JsonSpan span) {
    if (place == Place::kParams && name == "progressToken") found_.progressToken = span;
    if (place == Place::kMeta && name == "progressToken") found_.metaProgressToken = span;
    if (place == Place::kParams && name == "_meta") found_.meta = span;
    if (place != Place::kTop) return;
    if (name == "id") found_.id = span;
    if (name == "method") found_.method = span;
    if (name == "result") found_.result = span;
    if (name == "error") found_.error = span;
  }

  // The names of one object so far, to find a repeat. They view the text
  // or decodedNames_, which never move. Few members stand in an object of
  // a message: a list shared by the objects being read does, until an
  // object with many of them makes a set worth its cost.
  class Names {
   public:
    explicit Names(std::vector<std::string_view>& shared) : shared_(shared), from_(shared.size()) {}
    ~Names() { shared_.resize(from_); }
    Names(const Names&) = delete;
    Names& operator=(const Names&) = delete;

    // False when `name` is in already.
    bool add(std::string_view name) {
      constexpr std::size_t kListed = 16;
      if (!set_.empty()) return set_.insert(name).second;
      const auto first = shared_.begin() + static_cast<std::ptrdiff_t>(from_);
      if (std::find(first, shared_.end(), name) != shared_.end()) return false;
      shared_.push_back(name);
      if (shared_.size() - from_ > kListed) {
        set_.insert(shared_.begin() + static_cast<std::ptrdiff_t>(from_), shared_.end());
      }
      return true;
    }

   private:
    std::vector<std::string_view>& shared_;
    std::size_t from_;
    std::unordered_set<std::string_view> set_;
  };

  bool array(int depth, JsonNode* node) {
    if (depth > kMaxDepth) return false;
    if (openedEmpty(JsonNode::Kind::kArray, ']', node)) return true;
    for (;;) {
      skipBlanks();
      JsonNode* item = nullptr;
      if (node != nullptr) {
        if (node->items.empty()) node->items.reserve(kMembersKept);
        item = &node->items.emplace_back();
      }
      if (!value(Place::kOther, depth, item)) return false;
      if (const After next = after(']'); next != After::kNext) return next == After::kEnd;
    }
  }

  // A container nested past the depth limit, walked without recursion so
  // that no depth can exhaust the stack: a reply too deep to be read is
  // still told from a line that is no JSON, and the members of the top
  // level are still found after it.
  bool deepValue() {
    tooDeep_ = true;
    std::vector<char> open;  // the closing bytes of the containers open, innermost last
    for (;;) {
      skipBlanks();
      if (!more()) return false;
      const char c = peek();
      if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        if (!openedEmpty(JsonNode::Kind::kNull, close, nullptr)) {
          open.push_back(close);
          if (close == '}' && !memberName()) return false;
          continue;
        }
      } else if (!value(Place::kOther, 0, nullptr)) {
        return false;
      }
      // After a value: the containers it ends, then the next item or member.
      for (;;) {
        if (open.empty()) return true;
        const After next = after(open.back());
        if (next == After::kFault) return false;
        if (next == After::kNext) break;
        open.pop_back();
      }
      if (open.back() == '}' && !memberName()) return false;
    }
  }

  // A member's name and its colon, in a container past the depth limit.
  bool memberName() {
    skipBlanks();
    bool escaped = false;
    if (!more() || peek() != '"' || !string(escaped)) return false;
    skipBlanks();
    if (!more() || peek() != ':') return false;
    ++at_;
    return true;
  }

  bool stringValue(JsonNode* node) {
    const std::size_t from = at_;
    bool escaped = false;
    if (!string(escaped)) return false;
    if (node != nullptr) {
      node->kind = JsonNode::Kind::kString;
      const std::string_view written = text_.substr(from, at_ - from);
      node->text = escaped ? *decodeJsonString(written) : written.substr(1, written.size() - 2);
    }
    return true;
  }

  // A string from its opening quote; `escaped` tells whether it holds an
  // escape.
  bool string(bool& escaped) {
    ++at_;  // the opening quote
    for (;;) {
      while (more() && kPlainInString[static_cast<unsigned char>(peek())]) ++at_;
      if (!more()) return false;
      const char c = peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c != '\\') return false;  // a control character
      escaped = true;
      ++at_;
      if (!more()) return false;
      const char escape = peek();
      ++at_;
      if (escape == 'u') {
        if (!unicodeEscape()) return false;
      } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
        return false;
      }
    }
  }

  // After "\u": four hex digits. RFC 8259 allows an escape of a lone
  // surrogate too; it decodes as U+FFFD (decodeJsonString), as the parser
  // reads it.
  bool unicodeEscape() { return hex4() >= 0; }

  int hex4() {
    if (text_.size() - at_ < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexValue(text_[at_ + static_cast<std::size_t>(i)]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    at_ += 4;
    return unit;
  }

  bool digits() {
    const std::size_t from = at_;
    while (more() && isDigit(peek())) ++at_;
    return at_ > from;
  }

  // A number of any size, as RFC 8259 allows.
  bool number(JsonNode* node) {
    const std::size_t from = at_;
    if (more() && peek() == '-') ++at_;
    if (!more() || !isDigit(peek())) return false;
    if (peek() == '0') {
      ++at_;
    } else {
      digits();
    }
    bool integer = true;
    if (more() && peek() == '.') {
      ++at_;
      integer = false;
      if (!digits()) return false;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      integer = false;
      if (more() && (peek() == '+' || peek() == '-')) ++at_;
      if (!digits()) return false;
    }
    if (node != nullptr) numberNode(text_.substr(from, at_ - from), integer, *node);
    return true;
  }

  // A number as the parser gives it: an integer in the range of int64 or
  // else of uint64 by its kind, any other number a double.
  static void numberNode(std::string_view written, bool integer, JsonNode& node) {
    node.kind = JsonNode::Kind::kNumber;
    node.text = written;
    node.numberKind = JsonNode::NumberKind::kDouble;
    if (!integer) return;
    const char* end = written.data() + written.size();
    std::int64_t signedValue = 0;
    if (std::from_chars(written.data(), end, signedValue).ec == std::errc()) {
      node.numberKind = JsonNode::NumberKind::kInt64;
      node.int64 = signedValue;
      return;
    }
    std::uint64_t unsignedValue = 0;
    if (written.front() != '-' &&
        std::from_chars(written.data(), end, unsignedValue).ec == std::errc()) {
      node.numberKind = JsonNode::NumberKind::kUint64;
    }
  }

  static constexpr std::size_t kMembersKept = 4;
  static constexpr std::size_t kNamesKept = 32;

  std::string_view text_;
  std::size_t at_ = 0;
  bool tree_ = false;
  bool tooDeep_ = false;  // a scan walked past the depth limit
  ScannedMessage found_;
  std::optional<std::string> repeatedName_;
  bool repeatedAtTop_ = false;
  std::vector<std::string_view> names_;
  // Names written with escapes, decoded; a list, as it is mostly empty.
  std::forward_list<std::string> decodedNames_;
};

void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::uint32_t hex4At(std::string_view text, std::size_t at) {
  std::uint32_t unit = 0;
  for (std::size_t i = 0; i < 4 && at + i < text.size(); ++i) {
    const int digit = hexValue(text[at + i]);
    unit = unit * 16 + static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
  }
  return unit;
}

}  // namespace

ScannedMessage scanMessage(std::string_view text) { return Scanner(text).scan(); }

Result<JsonMessage> readJsonMessage(std::string_view text) {
  JsonMessage message;
  if (Scanner(text).read(message)) return message;
  // Only the parser words its failures; a text the walk refuses, it does.
  auto parsed = parseJson(text);
  if (!parsed) return parsed.error();
  return fail(ErrorKind::internal, "JSON text read differently by the scanner and the parser");
}

JsonValueKind kindOfValue(std::string_view value) {
  switch (value.empty() ? 'n' : value.front()) {
    case 'n': return JsonValueKind::kNull;
    case 't':
    case 'f': return JsonValueKind::kBool;
    case '"': return JsonValueKind::kString;
    case '[': return JsonValueKind::kArray;
    case '{': return JsonValueKind::kObject;
    default: return JsonValueKind::kNumber;
  }
}

std::optional<std::string> decodeJsonString(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  std::string out;
  out.reserve(value.size() - 2);
  for (std::size_t at = 1; at + 1 < value.size(); ++at) {
    const char c = value[at];
    if (c != '\\') {
      out += c;
      continue;
    }
    const char escaped = value[++at];
    switch (escaped) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t code = hex4At(value, at + 1);
        at += 4;
        if (code >= 0xD800 && code <= 0xDBFF && value.substr(at + 1, 2) == "\\u") {
          const std::uint32_t low = hex4At(value, at + 3);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            at += 6;
          }
        }
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
        appendUtf8(out, code);
        break;
      }
      default: out += escaped;  // '"', '\\' and '/'
    }
  }
  return out;
}

std::string splice(std::string_view text, JsonSpan span, std::string_view replacement) {
  std::string out;
  out.reserve(text.size() - span.size + replacement.size());
  out.append(text.substr(0, span.at));
  out.append(replacement);
  out.append(text.substr(span.at + span.size));
  return out;
}

}  // namespace nv
