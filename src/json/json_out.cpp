#include "json/json_out.h"

#include <algorithm>
#include <array>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/utf8.h"

namespace nv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class Out>
void appendUnicodeEscape(Out& out, unsigned code) {
  const char escape[] = {'\\',
                         'u',
                         kHex[(code >> 12) & 0xF],
                         kHex[(code >> 8) & 0xF],
                         kHex[(code >> 4) & 0xF],
                         kHex[code & 0xF]};
  out.append(escape, sizeof escape);
}

// ASCII that goes out as it is, by byte value.
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (unsigned byte = 0x20; byte < 0x80; ++byte) {
    plain[byte] = byte != '"' && byte != '\\' && byte != '<' && byte != '>' && byte != '&';
  }
  return plain;
}();

// How many bytes at the start of `text` are plain ASCII. Long outputs are
// mostly such runs, so they are scanned sixteen bytes at a time (vector
// extensions: one SIMD compare per byte class) until a block holds a byte
// that needs attention; the byte loop then finds it.
std::size_t plainRunLength(std::string_view text) {
  using Lanes = unsigned char __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; text.size() - i >= sizeof(Lanes); i += sizeof(Lanes)) {
    Lanes bytes;
    std::memcpy(&bytes, text.data() + i, sizeof bytes);
    const auto special = (bytes < 0x20) | (bytes >= 0x80) | (bytes == '"') | (bytes == '\\') |
                         (bytes == '<') | (bytes == '>') | (bytes == '&');
    std::uint64_t halves[2];
    std::memcpy(halves, &special, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
  }
  while (i < text.size() && kPlainAscii[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// The length of the UTF-8 sequence that `lead` announces; 1 for a byte that
// starts none.
std::size_t announcedLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Encodes `text`, without quotes, onto `out` (a std::string or ChunkedBytes).
// When more text follows (`more`), stops before a sequence that `text` cuts
// off, as its end alone cannot tell what the bytes mean; returns how many
// bytes it encoded. Otherwise encodes all of it.
template <class Out>
std::size_t encodeStringContent(Out& out, std::string_view text, bool more) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t run = plainRunLength(text.substr(i));
    out.append(text.data() + i, run);
    i += run;
    if (i == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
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
    if (more && text.size() - i < announcedLength(byte)) return i;
    const Utf8Rune rune = decodeUtf8(text.substr(i));
    if (rune.length == 0) {
      out.append("\\ufffd", 6);
      ++i;
      continue;
    }
    if (rune.code == 0x2028 || rune.code == 0x2029) {
      appendUnicodeEscape(out, rune.code);
    } else {
      out.append(text.data() + i, rune.length);
    }
    i += rune.length;
  }
  return text.size();
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  // Room for the plain case up front; the slack covers escapes and what the
  // caller appends next.
  out.reserve(out.size() + text.size() + text.size() / 8 + 16);
  out.push_back('"');
  encodeStringContent(out, text, false);
  out.push_back('"');
}

JsonStringWriter::JsonStringWriter() { out_.push_back('"'); }

void JsonStringWriter::write(std::string_view piece) {
  if (held_ > 0) {
    // A sequence cut at the end of the last piece: finish it with the first
    // bytes of this one (a sequence is at most four bytes long).
    std::array<char, 2 * kMaxHeld> joined;
    std::copy_n(heldBytes_.data(), held_, joined.data());
    const std::size_t borrowed = std::min(piece.size(), kMaxHeld);
    std::copy_n(piece.data(), borrowed, joined.data() + held_);
    const std::string_view both(joined.data(), held_ + borrowed);
    const std::size_t done = encodeStringContent(out_, both, true);
    if (done < held_) {
      // Only when this piece was too short to finish it: all of it is held.
      held_ = both.size() - done;
      std::copy_n(both.data() + done, held_, heldBytes_.data());
      return;
    }
    piece.remove_prefix(done - held_);
    held_ = 0;
  }
  const std::size_t done = encodeStringContent(out_, piece, true);
  held_ = piece.size() - done;
  std::copy_n(piece.data() + done, held_, heldBytes_.data());
}

ChunkedBytes JsonStringWriter::finish() && {
  encodeStringContent(out_, std::string_view(heldBytes_.data(), held_), false);
  held_ = 0;
  out_.push_back('"');
  return std::move(out_);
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
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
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
