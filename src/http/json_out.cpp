/*
 * Turns a JSON value into text by recursion, appending to one output string that is passed down
 * through each level. appendJson picks the form by kind and sends string values and object keys
 * alike through appendJsonString, so the same escaping holds for both. Object members are written
 * in key order, which makes the text independent of the order they were inserted in.
 */
#include "http/json_out.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <vector>

#include "base/utf8.h"

namespace nv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

// ASCII that goes out as it is.
bool isPlainAscii(unsigned char byte) {
  // JSON itself demands escapes only for the quote, the backslash and bytes below 0x20. Leaving
  // out '<', '>' and '&' as well keeps a string from forming markup when the JSON is placed inside
  // HTML.
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\' && byte != '<' &&
         byte != '>' && byte != '&';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  // Tool output can run to many megabytes and is mostly plain: room for it
  // up front, and plain runs copied whole, keep the cost near one copy. The
  // slack covers escapes and what the caller appends next; pages of a large
  // block that are never written take no memory.
  out.reserve(out.size() + text.size() + text.size() / 8 + 16);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t runStart = i;
    while (i < text.size() && isPlainAscii(static_cast<unsigned char>(text[i]))) ++i;
    out.append(text.data() + runStart, i - runStart);
    if (i == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, byte); break;
        default:
          if (byte < 0x20) {
            appendUnicodeEscape(out, byte);
          } else {
            out.push_back(static_cast<char>(byte));
          }
      }
      ++i;
      continue;
    }
    const Utf8Rune rune = decodeUtf8(text.substr(i));
    // A length of 0 means no valid sequence starts here. Stepping on by a single byte keeps the
    // loop moving and lets a valid character right after the bad byte still be decoded.
    if (rune.length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // These two separators are legal in JSON strings, but older JavaScript engines take them as
    // line breaks inside a string literal.
    if (rune.code == 0x2028 || rune.code == 0x2029) {
      appendUnicodeEscape(out, rune.code);
    } else {
      out.append(text.substr(i, rune.length));
    }
    i += rune.length;
  }
  out.push_back('"');
}

void appendJson(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(value.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(value.get_uint64()); break;
    case boost::json::kind::double_: out += boost::json::serialize(value); break;
    case boost::json::kind::string: appendJsonString(out, value.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, item);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      // Sorting pointers avoids copying the members, whose values may be large; they stay valid
      // because the object is not changed meanwhile.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        // Compares bytes, not letters by language, so "Z" comes before "a".
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      out.push_back('{');
      bool first = true;
      for (const auto* member : members) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, member->key());
        out.push_back(':');
        appendJson(out, member->value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string encodeJson(const boost::json::value& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

}  // namespace nv
