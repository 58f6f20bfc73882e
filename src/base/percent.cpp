/*
 * Writes bytes as "%XX" escapes, reads such escapes back, and renders text between double quotes
 * for messages. Both escapers run one shared loop and differ just in the predicate that says which
 * bytes stay. The decoder walks its text once and, at a malformed escape, stops and puts the
 * offending bytes through the quoting function for its error. No state is kept between calls, and
 * the results are new strings that do not refer to the input.
 */
#include "base/percent.h"

#include <algorithm>

#include "base/utf8.h"

namespace nv {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendHexByte(std::string& out, unsigned char byte) {
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

void appendPercentByte(std::string& out, unsigned char byte) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// The length test comes before the digit reads and keeps them inside the view: for "%4" at index
// 0, 0 + 2 < 2 is false, so it is no escape. `at` itself must be a valid index.
bool isEscape(std::string_view text, std::size_t at) {
  return text[at] == '%' && at + 2 < text.size() && hexValue(text[at + 1]) >= 0 &&
         hexValue(text[at + 2]) >= 0;
}

// `text` with every byte for which keep(text, index) is false written as
// "%XX" (upper-case hex). What needs no escape, most paths whole, is copied
// in one piece.
template <class Keep>
std::string escapeUnless(std::string_view text, Keep keep) {
  std::size_t plain = 0;
  while (plain < text.size() && keep(text, plain)) ++plain;
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, plain));
  for (std::size_t i = plain; i < text.size(); ++i) {
    if (keep(text, i)) {
      out.push_back(text[i]);
    } else {
      appendPercentByte(out, static_cast<unsigned char>(text[i]));
    }
  }
  return out;
}

}  // namespace

// "%" is not among the kept bytes, so the path must come in decoded: "a%20b" would turn into
// "a%2520b".
std::string escapePath(std::string_view path) {
  return escapeUnless(path, [](std::string_view text, std::size_t at) {
    return isUnreserved(text[at]) ||
           std::string_view("/$&+,:;=@").find(text[at]) != std::string_view::npos;
  });
}

std::string escapeSentPath(std::string_view path) {
  return escapeUnless(path, [](std::string_view text, std::size_t at) {
    // For "%41%zz" the first "%" is kept as an escape and its digits as unreserved bytes, while
    // the second becomes "%25", giving "%41%25zz".
    return isUnreserved(text[at]) || isEscape(text, at) ||
           std::string_view("!$&'()*+,;=:@/[]").find(text[at]) != std::string_view::npos;
  });
}

Result<std::string> percentDecode(std::string_view text, PlusSign plus) {
  // Up to the first byte that decoding changes, the text is copied in one
  // piece.
  const std::size_t plain =
      std::min(text.find_first_of(plus == PlusSign::kAsBlank ? "%+" : "%"), text.size());
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, plain));
  for (std::size_t i = plain; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A digit beyond the end counts as -1, so a cut-off "%4" fails the same way as "%zz".
      const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return fail(ErrorKind::clientInput, "invalid URL escape " + quoted(text.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Together with the loop's own step this passes the whole escape, so a decoded "%" is not
      // read again: "%2541" gives "%41", not "A".
      i += 2;
    } else if (c == '+' && plus == PlusSign::kAsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const Utf8Rune rune = decodeUtf8(text.substr(i));
      if (rune.length == 0) {
        // Just one byte is passed over, so decoding starts afresh at the next one: 0xC3 followed
        // by "(" gives "\xc3(".
        appendHexByte(out, byte);
        ++i;
      } else {
        out.append(text.substr(i, rune.length));
        i += rune.length;
      }
      // `i` already stands after the character, so the step at the loop's end must be skipped.
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          appendHexByte(out, byte);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace nv
