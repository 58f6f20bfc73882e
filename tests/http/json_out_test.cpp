/*
 * Checks the exact text produced for single strings appended to a buffer and for whole values
 * encoded to a string. Each case compares the complete output, so a changed escape, member order
 * or stray space fails.
 */
#include "http/json_out.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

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

TEST(JsonOut, ObjectMembersComeOutInByteOrder) {
  boost::json::value v = boost::json::object{
      {"ok", true}, {"error", "x"}, {"Zeta", 1}, {"a", boost::json::array{3, "b", nullptr}},
      {"\xc3\xa9", false}, {"nested", boost::json::object{{"b", 2}, {"a", -1}}}};
  // "Z" (0x5A) sorts before "a" (0x61), and the name starting with 0xC3 comes last. Nested objects
  // are sorted as well, while arrays keep their order.
  EXPECT_EQ(encodeJson(v),
            R"({"Zeta":1,"a":[3,"b",null],"error":"x","nested":{"a":-1,"b":2},"ok":true,)"
            "\"\xc3\xa9\":false}");
}

TEST(JsonOut, CompactWithoutTrailingLineBreak) {
  EXPECT_EQ(encodeJson(boost::json::object{}), "{}");
  EXPECT_EQ(encodeJson(boost::json::array{}), "[]");
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal.
  EXPECT_EQ(encodeJson(boost::json::value(std::int64_t{-9223372036854775807 - 1})),
            "-9223372036854775808");
}

}  // namespace
}  // namespace nv
