/*
 * Checks how a path text from a client becomes a path relative to the home root plus the matching
 * absolute path. The tables fix the order of the work: outer white space is trimmed and
 * backslashes become slashes before percent escapes are decoded, once, and dot steps are resolved
 * last. Changing that order changes which names count as separators or parent steps. The table
 * cases go through expectCase, which checks either the exact error or both forms of the result;
 * the two smaller text helpers are called directly.
 */
#include "sandbox/rel_path.h"

#include <gtest/gtest.h>

#include <string>

#include "base/percent.h"

namespace nv {
namespace {

const std::string kHome = "/srv/home";
const std::string kStayInside = "path must stay inside the Nubora home mount";

// A non-empty error decides the kind of case; relative is then ignored and left empty in the
// tables. The home root itself is expected as ".".
struct PathCase {
  std::string input;
  bool allowRoot;
  std::string relative;  // expected on success
  std::string error;     // expected message; empty when the path passes
};

void expectCase(const PathCase& c, const std::string& home) {
  SCOPED_TRACE("input " + nv::quoted(c.input) + (c.allowRoot ? " with root" : " without root"));
  const auto got = normalizeRelPath(c.input, c.allowRoot, home);
  if (!c.error.empty()) {
    // The helper must leave here if the path passed, because reading an error from a successful
    // result would be invalid.
    ASSERT_FALSE(got) << "passed as " << got->relative;
    EXPECT_EQ(got.error().message, c.error);
    return;
  }
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->relative, c.relative);
  // The absolute path is derived from the relative one. For "." it is the home root with nothing
  // appended, and a home of "/" gets no second slash: "/" and "etc/passwd" give "/etc/passwd".
  const std::string expectedAbsolute =
      c.relative == "." ? home : (home == "/" ? "/" : home + "/") + c.relative;
  EXPECT_EQ(got->absolute, expectedAbsolute);
}

// Each input reduces to nothing once trimmed, decoded and cleaned, "a/.." by stepping back. The
// same input gives "." or the error "empty path" depending on allowRoot alone.
TEST(NormalizeRelPath, TheHomeRootItself) {
  for (const std::string input : {"", "/", "///", "./", "a/..", ".", " / ", "%2F", "\\"}) {
    expectCase({input, true, ".", ""}, kHome);
    expectCase({input, false, "", "empty path"}, kHome);
  }
}

// Leading slashes are dropped, so "//etc/passwd" means etc/passwd below the home root. An escaped
// parent step works like a plain one: "a/%2e%2e/b" is read as "a/../b" and gives "b".
TEST(NormalizeRelPath, CleansSeparatorsAndDots) {
  const PathCase cases[] = {
      {" /Reports/ ", false, "Reports", ""},
      {"Reports//2024/./Q1/", false, "Reports/2024/Q1", ""},
      {"Reports\\2024", false, "Reports/2024", ""},
      {"a/%2e%2e/b", false, "b", ""},
      {"%2Fetc", false, "etc", ""},
      {"//etc/passwd", false, "etc/passwd", ""},
      {"...", false, "...", ""},
      {"..a", false, "..a", ""},
      {"a..", false, "a..", ""},
      {"a/b/../../c", false, "c", ""},
  };
  for (const auto& c : cases) expectCase(c, kHome);
}

// Stepping above the root is an error and is not cut off at the root, so "/../x" does not become
// "x". In "a\..\..\b" the first step back reaches the root and the second leaves it.
TEST(NormalizeRelPath, RefusesParentSteps) {
  const PathCase cases[] = {
      {"..", true, "", kStayInside},        {"../x", true, "", kStayInside},
      {"/../x", true, "", kStayInside},     {"a\\..\\..\\b", true, "", kStayInside},
      {"%2e%2e/x", true, "", kStayInside},  {"%2E%2E%2Fx", true, "", kStayInside},
      {"%2F..%2Fx", true, "", kStayInside}, {"..\\srv\\home2", true, "", kStayInside},
      {" .. ", true, "", kStayInside},
  };
  for (const auto& c : cases) expectCase(c, kHome);
}

// Trimming affects the ends alone, so the blank in "a b" stays. Because decoding follows, the
// newline from "x%0A" is kept at the end of the name.
TEST(NormalizeRelPath, TrimsUnicodeWhiteSpaceBeforeDecoding) {
  const PathCase cases[] = {
      {"\t\n\v\f\r a \t\n\v\f\r", false, "a", ""},
      {"\u0085\u00a0\u1680a\u2000\u200a\u2028\u2029\u202f\u205f\u3000", false, "a", ""},
      {"\u2005a b\u2005", false, "a b", ""},
      {"a%20b", false, "a b", ""},
      // The blank written before the escape is trimmed; the decoded one stays.
      {" %20x", false, " x", ""},
      {"x%0A", false, "x\n", ""},
      // Not white space: zero-width space and a stray byte stop the trimming.
      {"\u200bx", false, "\u200bx", ""},
      {"\xff x \xff", false, "\xff x \xff", ""},
      {" \u3000 ", true, ".", ""},
  };
  for (const auto& c : cases) expectCase(c, kHome);
}

// One pass of decoding turns "%2525" into "%25" and stops there. A bad escape is named from its
// "%" with up to two more characters: "a%4g/b" reports "%4g", while "%4" at the end of the text
// reports just that. A decoded NUL is kept as part of the name.
TEST(NormalizeRelPath, DecodesEscapesOnceAndKeepsPlus) {
  const PathCase cases[] = {
      {"a+b", false, "a+b", ""},
      {"%2525", false, "%25", ""},
      {"100%25", false, "100%", ""},
      // A decoded backslash is no separator: one name, not a parent step.
      {"%5C..%5C..", false, "\\..\\..", ""},
      {"%00", false, std::string("\0", 1), ""},
      {"a%00b/c", false, std::string("a\0b/c", 5), ""},
      {"%e4%b8%ad", false, "中", ""},
      {"50%", false, "", R"(invalid URL escape "%")"},
      {"%zz", false, "", R"(invalid URL escape "%zz")"},
      {"%4", false, "", R"(invalid URL escape "%4")"},
      {"a%4g/b", false, "", R"(invalid URL escape "%4g")"},
      // Backslashes have become "/" before decoding.
      {"%\"\\", false, "", R"(invalid URL escape "%\"/")"},
      {"%\n\xff", false, "", R"(invalid URL escape "%\n\xff")"},
      // The first bad escape is named, even after a good one.
      {"%41%x%zz", false, "", R"(invalid URL escape "%x%")"},
      // The escape is judged before the path: "..%" does not say "inside".
      {"../%", false, "", R"(invalid URL escape "%")"},
  };
  for (const auto& c : cases) expectCase(c, kHome);
}

// Being inside means equal to the root or continuing it with a slash, which keeps "/srv/home2" out
// although it begins with "/srv/home".
TEST(NormalizeRelPath, SiblingOfTheHomeRootIsOutside) {
  EXPECT_TRUE(isWithinHomeRoot("/srv/home", kHome));
  EXPECT_TRUE(isWithinHomeRoot("/srv/home/a", kHome));
  EXPECT_FALSE(isWithinHomeRoot("/srv/home2", kHome));
  EXPECT_FALSE(isWithinHomeRoot("/srv/home2/a", kHome));
  EXPECT_FALSE(isWithinHomeRoot("/srv", kHome));
  // A client path can never name the sibling: it is always joined below.
  expectCase({"../home2", true, "", kStayInside}, kHome);
  // The same name is fine as a child; it becomes "/srv/home/home2".
  expectCase({"home2", true, "home2", ""}, kHome);
}

// A step above "/" is refused here too, although a file system would treat "/.." as "/".
TEST(NormalizeRelPath, HomeRootOfSlashHoldsEveryPath) {
  expectCase({"etc/passwd", false, "etc/passwd", ""}, "/");
  expectCase({"/", true, ".", ""}, "/");
  expectCase({"/../etc", true, "", kStayInside}, "/");
  EXPECT_TRUE(isWithinHomeRoot("/etc", "/"));
  EXPECT_TRUE(isWithinHomeRoot("/", "/"));
}

// Only "/" separates components here: "a\..\b" counts as one name, so a caller that accepts
// backslashes has to convert them first.
TEST(HasParentComponent, OnlyExactDotDot) {
  for (const char* yes : {"..", "../a", "a/..", "a/../b", "/..", "a//../"}) {
    EXPECT_TRUE(hasParentComponent(yes)) << yes;
  }
  for (const char* no : {"", "...", "..a", "a..", "a/...b", "/", ".", "a\\..\\b"}) {
    EXPECT_FALSE(hasParentComponent(no)) << no;
  }
}

}  // namespace
}  // namespace nv
