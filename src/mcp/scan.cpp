/*
 * Checks a JSON text in one forward pass and reports where a few members stand, as offsets into
 * that text instead of a tree. A recursive-descent Scanner moves one shared position through the
 * bytes; each object passes its place down to its member values, so that a name counts only at the
 * right level. Helpers outside the class work on the resulting slices: kindOfValue tells a value's
 * type, decodeJsonString turns a string into its text, and splice swaps a slice for other bytes.
 * The scanner itself uses decodeJsonString for member names written with escapes.
 */
#include "mcp/scan.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

namespace nv {
namespace {

// The parser's depth limit (json/json_in.cpp).
constexpr int kMaxDepth = 1000;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where a member of an object sits, as far as the gateway cares.
enum class Place { kOther, kTop, kParams, kMeta };

// Serves for one run only, since run moves the result out. The parsing methods share a contract:
// on true, at_ stands just past what was read; on false, the scan is over and at_ means nothing.
// The text must outlive the scanner, which holds only a view of it.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  ScannedMessage run() {
    skipBlanks();
    if (!object(Place::kTop, 1)) return std::move(found_);
    skipBlanks();
    // Anything but blanks after the closing brace, such as a second object, makes the text invalid
    // although its spans stay filled in.
    found_.valid = at_ == text_.size();
    return std::move(found_);
  }

 private:
  bool more() const { return at_ < text_.size(); }
  // Needs more() to be true; there is no bounds check here.
  char peek() const { return text_[at_]; }
  void skipBlanks() {
    while (more() && isBlank(peek())) ++at_;
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // The place is handed on to an object only. Array elements get kOther, so a "progressToken" in
  // an object inside a "params" list is not recorded.
  bool value(Place place, int depth) {
    if (!more()) return false;
    switch (peek()) {
      case '{': return object(place, depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool object(Place place, int depth) {
    // The outermost object has depth 1, so 1000 nested containers pass and the next one fails. The
    // limit also bounds the recursion of value, object and array.
    if (depth > kMaxDepth || !more() || peek() != '{') return false;
    ++at_;
    skipBlanks();
    if (more() && peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skipBlanks();
      const std::size_t nameAt = at_;
      if (!more() || peek() != '"' || !string()) return false;
      // Cuts off both quotes: for "id" starting at 1, at_ is 5 after string(), which gives two
      // bytes from offset 2.
      std::string_view name = text_.substr(nameAt + 1, at_ - nameAt - 2);
      if (name.find('\\') != std::string_view::npos) {
        decodedNames_.push_back(*decodeJsonString(text_.substr(nameAt, at_ - nameAt)));
        name = decodedNames_.back();
      }
      skipBlanks();
      if (!more() || peek() != ':') return false;
      ++at_;
      skipBlanks();
      const std::size_t valueAt = at_;
      const Place inner = placeOf(place, name);
      if (!value(inner, depth)) return false;
      // Called after the value has been read, so a span is recorded only for a complete value.
      // Members inside "params" are therefore noted before "params" itself.
      if (!note(place, name, JsonSpan{valueAt, at_ - valueAt})) return false;
      skipBlanks();
      if (!more()) return false;
      if (peek() == '}') {
        ++at_;
        return true;
      }
      if (peek() != ',') return false;
      // After a comma the loop demands another name, which is how {"a":1,} is refused.
      ++at_;
    }
  }

  static Place placeOf(Place outer, std::string_view name) {
    if (outer == Place::kTop && name == "params") return Place::kParams;
    if (outer == Place::kParams && name == "_meta") return Place::kMeta;
    return Place::kOther;
  }

  // Records a member the gateway acts on. False for a repeated top-level
  // name, which makes the line no message: which of the two a reader keeps
  // is its own choice.
  bool note(Place place, std::string_view name, JsonSpan span) {
    // Repeats are refused only at the top level; for a token deeper down, the later span replaces
    // the earlier one.
    if (place == Place::kParams && name == "progressToken") found_.progressToken = span;
    if (place == Place::kMeta && name == "progressToken") found_.metaProgressToken = span;
    if (place != Place::kTop) return true;
    if (!firstAtTop(name)) return false;
    if (name == "id") found_.id = span;
    if (name == "method") found_.method = span;
    if (name == "result") found_.result = span;
    if (name == "error") found_.error = span;
    return true;
  }

  // Few members stand at the top level of a message: a list does, until a
  // line with many of them makes a set worth its cost.
  bool firstAtTop(std::string_view name) {
    constexpr std::size_t kListed = 16;
    if (topSet_.empty()) {
      if (std::find(topNames_.begin(), topNames_.end(), name) != topNames_.end()) return false;
      topNames_.push_back(name);
      // The 17th distinct name copies the whole list into the set. From then on the set is not
      // empty, so it alone answers and the list stops growing.
      if (topNames_.size() > kListed) topSet_.insert(topNames_.begin(), topNames_.end());
      return true;
    }
    return topSet_.insert(name).second;
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;
    skipBlanks();
    if (more() && peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      skipBlanks();
      if (!value(Place::kOther, depth)) return false;
      skipBlanks();
      if (!more()) return false;
      if (peek() == ']') {
        ++at_;
        return true;
      }
      if (peek() != ',') return false;
      ++at_;
    }
  }

  bool string() {
    ++at_;  // the opening quote
    while (more()) {
      const char c = peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        ++at_;
        continue;
      }
      ++at_;
      if (!more()) return false;
      const char escaped = peek();
      ++at_;
      if (escaped == 'u') {
        if (!unicodeEscape()) return false;
      } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  // After "\u": four hex digits, a high surrogate only with its low one.
  bool unicodeEscape() {
    const int unit = hex4();
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    if (!literal("\\u")) return false;
    const int low = hex4();
    return low >= 0xDC00 && low <= 0xDFFF;
  }

  int hex4() {
    // at_ never exceeds the size, so the subtraction cannot wrap around.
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

  bool number() {
    if (more() && peek() == '-') ++at_;
    if (!more() || !isDigit(peek())) return false;
    // A leading zero ends the integer part: in 01 the scan stops before the 1, and the enclosing
    // object or array then fails for want of a comma or closing bracket.
    if (peek() == '0') {
      ++at_;
    } else {
      digits();
    }
    if (more() && peek() == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      if (more() && (peek() == '+' || peek() == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  ScannedMessage found_;
  std::vector<std::string_view> topNames_;
  std::unordered_set<std::string_view> topSet_;
  // A deque, because the name lists hold views into these strings and push_back on a deque leaves
  // existing elements where they are; a vector could move them.
  std::deque<std::string> decodedNames_;  // names written with escapes, decoded
};

// Writes one to four bytes, the first carrying the length and the rest six bits each: U+00E9
// becomes C3 A9. Surrogates must be dealt with by the caller.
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

// Tolerates text that was not scanned first: reading stops at the end, and a byte that is no hex
// digit counts as 0.
std::uint32_t hex4At(std::string_view text, std::size_t at) {
  std::uint32_t unit = 0;
  for (std::size_t i = 0; i < 4 && at + i < text.size(); ++i) {
    const int digit = hexValue(text[at + i]);
    unit = unit * 16 + static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
  }
  return unit;
}

}  // namespace

ScannedMessage scanMessage(std::string_view text) { return Scanner(text).run(); }

JsonValueKind kindOfValue(std::string_view value) {
  // An empty value counts as null. Only the first byte is looked at, so the answer holds only for
  // a value already known to be well formed.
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
  // The size test keeps a single quote character from serving as both ends.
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
        // Leaves at on the last hex digit, as the loop's own increment takes the next step. The
        // same holds for the 6 added after a low surrogate.
        at += 4;
        if (code >= 0xD800 && code <= 0xDBFF && value.substr(at + 1, 2) == "\\u") {
          const std::uint32_t low = hex4At(value, at + 3);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // Joins ten bits from each half: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            at += 6;
          }
        }
        // A joined pair is above this range by now, so only a surrogate left without its partner
        // is replaced.
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
        appendUtf8(out, code);
        break;
      }
      default: out += escaped;  // '"', '\\' and '/'
    }
  }
  return out;
}

// The span must lie within this very text. With {"id":7}, span 6 of size 1 and replacement 12, the
// result is {"id":12}; spans behind the replaced one no longer fit the result when the lengths
// differ.
std::string splice(std::string_view text, JsonSpan span, std::string_view replacement) {
  std::string out;
  out.reserve(text.size() - span.size + replacement.size());
  out.append(text.substr(0, span.at));
  out.append(replacement);
  out.append(text.substr(span.at + span.size));
  return out;
}

}  // namespace nv
