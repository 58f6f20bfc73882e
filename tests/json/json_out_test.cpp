#include "json/json_out.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace nv {
namespace {

struct StringCase {
  std::string input;
  std::string encoded;
};

TEST(JsonOut, StringsFollowTheOutputRules) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"中文 é ✓ 😀", "\"中文 é ✓ 😀\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe4\xb8", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"too big \xf4\x90\x80\x80", R"("too big \ufffd\ufffd\ufffd\ufffd")"},
      {"/slash/", R"("/slash/")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.input);
    EXPECT_EQ(out, c.encoded) << "input: " << c.input;
  }
}

// Text that the rules treat specially, each piece a few bytes long: cutting
// a text made of them anywhere cuts escapes, replacements and sequences.
const std::vector<std::string> kAwkwardPieces = {
    "plain",          "\"",           "\\",              "\n",               "\t",
    std::string(1, '\0'), "\x1f",        "\x7f",             "<",                ">",
    "&",              "\xc3\xa9",       "\xe4\xb8\xad",       "\xf0\x9f\x98\x80",   "\xe2\x80\xa8",
    "\xe2\x80\xa9",     "\xff",         "\x80",             "\xc0\xaf",          "\xe4\xb8",
    "\xed\xa0\x80",     "\xf4\x90\x80\x80", "\xf0\x9f\x98",       "\xe2\x80",          " "};

std::string oneShot(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

std::string inPieces(std::string_view text, const std::vector<std::size_t>& cuts) {
  JsonStringWriter writer;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    writer.write(text.substr(from, cut - from));
    from = cut;
  }
  writer.write(text.substr(from));
  return std::move(writer).finish().str();
}

TEST(JsonOut, AnythingAnywhereInALongPlainRunComesOutAsItDoesAlone) {
  // Plain runs are scanned several bytes at a time: every byte value and
  // every awkward piece, at every offset of a run longer than two such
  // steps, must be found and encoded as when it stands alone.
  std::vector<std::string> pieces = kAwkwardPieces;
  for (int byte = 0; byte < 256; ++byte) pieces.emplace_back(1, static_cast<char>(byte));
  constexpr std::size_t kRun = 40;
  for (const auto& piece : pieces) {
    const std::string alone = oneShot(piece);
    const std::string inner = alone.substr(1, alone.size() - 2);
    for (std::size_t at = 0; at <= kRun; ++at) {
      const std::string before(at, 'p'), after(kRun - at, 'q');
      ASSERT_EQ(oneShot(before + piece + after), '"' + before + inner + after + '"')
          << "piece " << ::testing::PrintToString(piece) << " at " << at;
    }
  }
}

TEST(JsonOut, StringsWrittenInPiecesMatchTheWholeWhereverTheyAreCut) {
  // Every pair of awkward pieces, cut at every one and every two places.
  for (const auto& a : kAwkwardPieces) {
    for (const auto& b : kAwkwardPieces) {
      const std::string text = "x" + a + b + a + "y";
      const std::string expected = oneShot(text);
      for (std::size_t i = 0; i <= text.size(); ++i) {
        for (std::size_t j = i; j <= text.size(); ++j) {
          ASSERT_EQ(inPieces(text, {i, j}), expected)
              << "text " << ::testing::PrintToString(text) << " cut at " << i << ", " << j;
        }
      }
    }
  }
  // Byte by byte, and with empty pieces between.
  std::string all;
  for (const auto& piece : kAwkwardPieces) all += piece;
  std::vector<std::size_t> everyByte, twice;
  for (std::size_t i = 1; i < all.size(); ++i) {
    everyByte.push_back(i);
    twice.insert(twice.end(), {i, i});
  }
  EXPECT_EQ(inPieces(all, everyByte), oneShot(all));
  EXPECT_EQ(inPieces(all, twice), oneShot(all));
  EXPECT_EQ(inPieces("", {}), oneShot(""));
  EXPECT_EQ(inPieces("", {0, 0}), oneShot(""));
}

TEST(JsonOut, ALongStringInRandomPiecesMatchesTheWhole) {
  // Long enough that the literal spans blocks of every size, so escapes and
  // sequences also straddle the ends of the blocks it is written into.
  std::mt19937 random(13);
  std::string text;
  while (text.size() < 3 * ChunkedBytes::kMaxChunk) {
    text += kAwkwardPieces[random() % kAwkwardPieces.size()];
    if (random() % 4 == 0) text += std::string(random() % 3000, 'p');
  }
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < text.size(); at += random() % 70000) cuts.push_back(at);
  const std::string expected = oneShot(text);
  EXPECT_EQ(inPieces(text, cuts), expected);
  EXPECT_EQ(inPieces(text, {}), expected);
}

TEST(JsonOut, ObjectMembersComeOutInByteOrder) {
  boost::json::value v = boost::json::object{
      {"ok", true}, {"error", "x"}, {"Zeta", 1}, {"a", boost::json::array{3, "b", nullptr}},
      {"\xc3\xa9", false}, {"nested", boost::json::object{{"b", 2}, {"a", -1}}}};
  EXPECT_EQ(encodeJson(v),
            R"({"Zeta":1,"a":[3,"b",null],"error":"x","nested":{"a":-1,"b":2},"ok":true,)"
            "\"\xc3\xa9\":false}");
}

TEST(JsonOut, CompactWithoutTrailingLineBreak) {
  EXPECT_EQ(encodeJson(boost::json::object{}), "{}");
  EXPECT_EQ(encodeJson(boost::json::array{}), "[]");
  EXPECT_EQ(encodeJson(boost::json::value(std::int64_t{-9223372036854775807 - 1})),
            "-9223372036854775808");
}

}  // namespace
}  // namespace nv
