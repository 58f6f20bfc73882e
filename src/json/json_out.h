// The service's JSON output rules, in one place.
//
// Output is compact with no trailing line break. Object members come out in
// ascending byte order of their names. Strings escape '"' and '\\', use
// \b \f \n \r \t, write other control characters as \u00xx (lower-case hex),
// write '<' '>' '&' as \u003c \u003e \u0026 and U+2028 U+2029 as \u2028
// \u2029, and replace each byte that is not part of valid UTF-8 with \ufffd.
// Everything else, non-ASCII letters included, is written as it is.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/chunked_bytes.h"

namespace nv {

// Appends `text` as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);

// One JSON string literal, quotes included, encoded piece by piece as its
// text arrives: the pieces together give exactly the bytes appendJsonString
// gives for their concatenation, wherever the text is cut (a UTF-8 sequence
// cut between two pieces is held back until the next piece completes it).
// The literal goes into blocks and is never moved once written.
class JsonStringWriter {
 public:
  JsonStringWriter();

  // Encodes the next piece of the text.
  void write(std::string_view piece);

  // The literal; the writer is spent.
  ChunkedBytes finish() &&;

  // What the literal so far takes in memory (ChunkedBytes::footprint).
  std::size_t footprint() const { return out_.footprint(); }

 private:
  // Bytes that may begin a sequence the next piece completes: at most one
  // byte short of the longest sequence.
  static constexpr std::size_t kMaxHeld = 3;

  ChunkedBytes out_;
  std::array<char, kMaxHeld> heldBytes_{};
  std::size_t held_ = 0;
};

// Appends `value` by the rules above. Doubles, which no reply of the service
// holds, are written in the shortest form that reads back the same.
void appendJson(std::string& out, const boost::json::value& value);

// `value` encoded by the rules above.
std::string encodeJson(const boost::json::value& value);

}  // namespace nv
