/*
 * Checks how JSON request bodies are turned into typed fields, and the exact message for each kind
 * of bad input. Most cases decode into a small sample record through a table of member names and
 * target pointers, either inspecting the fields afterwards or reducing the outcome to its message.
 * The last test looks at the parsed tree instead, where order, repeats and number spelling are
 * still visible.
 */
#include "json/json_in.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

struct Record {
  std::vector<std::string> args;
  std::int64_t timeout = 0;
  std::string path;

  Result<> decode(std::string_view body) {
    // The type each pointer refers to decides which JSON kind the member accepts. The pointers
    // lead into this object, so the table is built anew on each call.
    const JsonField fields[] = {{"args", &args}, {"timeoutSeconds", &timeout}, {"path", &path}};
    return decodeRecord(body, fields);
  }
};

// An empty string stands for success, so comparing with "" asserts that the body was accepted.
std::string failureOf(std::string_view body) {
  Record r;
  auto result = r.decode(body);
  return result ? "" : result.error().message;
}

TEST(DecodeRecord, FillsFieldsByTheRequestRules) {
  Record r;
  // Member names match in any letter case, the unknown "other" is skipped whatever it holds, and a
  // negative number passes because decoding checks the type, not the range.
  ASSERT_TRUE(r.decode(R"({"ARGS":["a","b"],"TimeoutSeconds":-5,"other":{"x":[1]},"Path":"p"})"));
  EXPECT_EQ(r.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.timeout, -5);
  EXPECT_EQ(r.path, "p");

  Record last;
  // Both spellings name the same field, and the later one wins.
  ASSERT_TRUE(last.decode(R"({"path":"first","PATH":"second"})"));
  EXPECT_EQ(last.path, "second");

  Record nulls;
  ASSERT_TRUE(nulls.decode(R"({"args":null,"timeoutSeconds":null,"path":null})"));
  EXPECT_TRUE(nulls.args.empty());
  EXPECT_EQ(nulls.path, "");

  Record escaped;
  ASSERT_TRUE(escaped.decode("{\"path\":\"a\\u002e\\n\\u4e2d\"}"));
  EXPECT_EQ(escaped.path, "a.\n中");
}

TEST(DecodeRecord, EmptyNullAndBlankBodies) {
  // A body of no bytes is accepted like null, but one of only white space is an error.
  EXPECT_EQ(failureOf(""), "");
  EXPECT_EQ(failureOf("null"), "");
  EXPECT_EQ(failureOf(" \r\n {} \n"), "");
  EXPECT_EQ(failureOf(" "), "unexpected end of JSON input");
  EXPECT_EQ(failureOf("\n\n"), "unexpected end of JSON input");
  EXPECT_EQ(failureOf(R"({"args":["a")"), "unexpected end of JSON input");
  EXPECT_EQ(failureOf(R"({"args")"), "unexpected end of JSON input");
}

TEST(DecodeRecord, SyntaxErrorsNameTheCharacter) {
  EXPECT_EQ(failureOf("{}{}"), "invalid character '{' after top-level value");
  EXPECT_EQ(failureOf("{} x"), "invalid character 'x' after top-level value");
  EXPECT_EQ(failureOf("{'a':1}"), "invalid character '\\'' at offset 1");
  // Offsets count bytes from 0: "tru" fills 5 to 7, so the brace that breaks the literal is at 8.
  EXPECT_EQ(failureOf("{\"a\":tru}"), "invalid character '}' at offset 8");
  EXPECT_EQ(failureOf("\x01"), "invalid character '\\x01' at offset 0");
}

TEST(DecodeRecord, TypeMismatchesNameTheKindAndTheMember) {
  EXPECT_EQ(failureOf(R"({"args":"view"})"),
            "json: cannot unmarshal string into field \"args\" of type array of strings");
  // For a bad element the message gives the element's type, string, but still the name of the
  // enclosing member.
  EXPECT_EQ(failureOf(R"({"args":["view",1]})"),
            "json: cannot unmarshal number 1 into field \"args\" of type string");
  EXPECT_EQ(failureOf(R"({"timeoutSeconds":1.5})"),
            "json: cannot unmarshal number 1.5 into field \"timeoutSeconds\" of type integer");
  EXPECT_EQ(failureOf(R"({"timeoutSeconds":"5"})"),
            "json: cannot unmarshal string into field \"timeoutSeconds\" of type integer");
  // This is 2^63, one more than a signed 64-bit integer holds; it is refused rather than wrapped.
  EXPECT_EQ(failureOf(R"({"timeoutSeconds":9223372036854775808})"),
            "json: cannot unmarshal number 9223372036854775808 into field \"timeoutSeconds\" of "
            "type integer");
  EXPECT_EQ(failureOf(R"([{"args":["x"]}])"), "json: cannot unmarshal array into value of type object");
  EXPECT_EQ(failureOf(R"("text")"), "json: cannot unmarshal string into value of type object");
}

TEST(ParseJson, KeepsMemberOrderAndRepeatedNames) {
  auto parsed = parseJson(R"({"b":1,"a":[true,null,"x"],"b":{"c":-2.5e3}})");
  ASSERT_TRUE(parsed);
  const JsonNode& root = *parsed;
  ASSERT_EQ(root.members.size(), 3u);
  EXPECT_EQ(root.members[0].name, "b");
  EXPECT_EQ(root.members[1].name, "a");
  // The tree keeps both "b" members, whereas decoding into a record lets the later one win.
  EXPECT_EQ(root.members[2].name, "b");
  EXPECT_EQ(root.members[1].value.items.size(), 3u);
  EXPECT_EQ(root.members[1].value.items[2].text, "x");
  const JsonNode& number = root.members[2].value.members[0].value;
  EXPECT_EQ(number.text, "-2.5e3");  // numbers keep their text as written
  // The value is the whole number -2500, but it is written with a fraction and an exponent and
  // counts as a double.
  EXPECT_EQ(number.numberKind, JsonNode::NumberKind::kDouble);
}

}  // namespace
}  // namespace nv
