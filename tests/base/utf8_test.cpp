#include "base/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace nv {
namespace {

TEST(TrimUnicodeSpace, DropsWhiteSpaceRunesAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" {} ", "{}"},
      {"a b", "a b"},
      // U+00A0, U+2028 and U+3000 are white space; U+00A9 is not.
      {"\xc2\xa0{}\xe2\x80\xa8", "{}"},
      {"\xe3\x80\x80x\xe3\x80\x80", "x"},
      {"\xc2\xa9 ", "\xc2\xa9"},
      // Bytes that start no valid sequence are ordinary characters, also
      // when they are continuation bytes that stand before white space.
      {" \x80 ", "\x80"},
      {"x\x80\xe2\x80\xa8", "x\x80"},
      {"\xe2\x80", "\xe2\x80"},
      {"\xe2\x80\xa8\xa8", "\xa8"},
      {"\xf0\xe2\x80\xa8", "\xf0"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trimUnicodeSpace(text), trimmed) << text;
}

// What trimming is, rune by rune from the front: the span from the first
// rune that is no white space to the end of the last. A rune is white space
// when trimming it alone leaves nothing.
std::string_view trimmedRuneByRune(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Rune rune = decodeUtf8(text.substr(i));
    const std::size_t length = rune.length == 0 ? 1 : rune.length;
    if (rune.length == 0 || !trimUnicodeSpace(text.substr(i, length)).empty()) {
      begin = std::min(begin, i);
      end = i + length;
    }
    i += length;
  }
  return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

TEST(TrimUnicodeSpace, AgreesWithDecodingEveryRuneOnAllShortTexts) {
  const char alphabet[] = {' ', 'a', '\x80', '\xa0', '\xa8', '\xc2', '\xe2', '\xe3'};
  std::string text;
  const auto visit = [&](auto& self, std::size_t length) -> void {
    EXPECT_EQ(trimUnicodeSpace(text), trimmedRuneByRune(text)) << testing::PrintToString(text);
    if (length == 0) return;
    for (char c : alphabet) {
      text.push_back(c);
      self(self, length - 1);
      text.pop_back();
    }
  };
  visit(visit, 5);
}

TEST(LowerCaseUnicode, MapsEachCharacterAndKeepsBytesThatAreNone) {
  const std::pair<std::string, std::string> cases[] = {
      {"Report.DOCX", "report.docx"},
      {"/Home/A-Z_09 @[`{", "/home/a-z_09 @[`{"},
      {"\xc3\x84RGER.docx", "\xc3\xa4rger.docx"},  // U+00C4 to U+00E4
      {"STRA\xc3\x9f" "E", "stra\xc3\x9f" "e"},     // U+00DF is lower case already
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},  // Greek capitals
      {"A\x80\xc3" "B", "a\x80\xc3" "b"},
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(lowerCaseUnicode(text), lower) << text;
}

}  // namespace
}  // namespace nv
