/*
 * Checks how command names and command-line arguments are admitted or refused. Each argument test
 * hands a table to one helper, which calls safeCLIArg with a home root and compares the full
 * message of a refusal, so the wording is part of what is tested. Together the tables fix the
 * order of the rules: NUL first, then parent components, then absolute paths that lie outside the
 * home root and match no in-document form. The same rules are applied again to values embedded in
 * an argument.
 */
#include "sandbox/cli_args.h"

#include <gtest/gtest.h>

#include <string>

#include "base/percent.h"

namespace nv {
namespace {

const std::string kHome = "/srv/home";
const std::string kAbsolute =
    "absolute filesystem paths are not allowed; use paths relative to the Nubora home mount";
// The refused argument follows in full and as written: "--output=../../x" is reported whole, not
// just its value, and backslashes stay backslashes.
const std::string kTraversal = "argument contains parent-directory traversal: ";

struct ArgCase {
  std::string arg;
  std::string error;  // empty when the argument is admitted
};

// A case that is wrongly admitted leaves the helper through ASSERT_FALSE, because there is no
// error to read then, so later cases of that table are not run. A wrong message or a wrong refusal
// is recorded and the loop goes on.
void expectArgs(std::initializer_list<ArgCase> cases, const std::string& home = kHome) {
  for (const auto& c : cases) {
    SCOPED_TRACE("argument " + nv::quoted(c.arg));
    const auto got = safeCLIArg(c.arg, home);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// The whole name must match, with case and blanks counted: "vie" and "views" both fail beside
// "view", and "load-skill" is not "load_skill".
TEST(AllowedCommands, ExactMembersOnly) {
  for (const char* command :
       {"add",     "add-part",   "batch", "create", "dump",     "get", "help",
        "import",  "load_skill", "merge", "move",   "query",    "raw", "raw-set",
        "refresh", "remove",     "set",   "swap",   "validate", "view"}) {
    EXPECT_TRUE(isAllowedCommand(command)) << command;
  }
  for (const char* other :
       {"View", " view", "view ", "vie", "views", "", "mcp", "rm", "load-skill"}) {
    EXPECT_FALSE(isAllowedCommand(other)) << other;
  }
}

// A parent step is a component that is exactly "..", so "...", "..a" and "a.." pass as ordinary
// names. The empty argument passes too.
TEST(SafeCLIArg, RelativeWordsAndOptionsPass) {
  expectArgs({{"", ""},
              {"Reports/a.docx", ""},
              {"--json", ""},
              {"text", ""},
              {"...", ""},
              {"..a", ""},
              {"a..", ""},
              {"-", ""},
              {"--", ""},
              {"中文.docx", ""}});
}

TEST(SafeCLIArg, RefusesNulFirst) {
  // The explicit lengths keep the NUL and what follows it; a plain literal would end at the NUL.
  // The last two arguments also break the traversal or absolute-path rule, so their message proves
  // that NUL is looked for first.
  expectArgs({{std::string("a\0b", 3), "argument contains NUL"},
              {std::string("../\0", 4), "argument contains NUL"},
              {std::string("/etc\0", 5), "argument contains NUL"}});
}

// Components are judged without cleaning the path: "/srv/home/../home/a" is refused although it
// would lead back into the home root.
TEST(SafeCLIArg, RefusesParentComponentsAsWritten) {
  expectArgs({{"a/../b", kTraversal + "a/../b"},
              {"..", kTraversal + ".."},
              {"..\\x", kTraversal + "..\\x"},
              {"/srv/home/../home/a", kTraversal + "/srv/home/../home/a"},
              {"/body/..", kTraversal + "/body/.."},
              // Traversal is judged before the absolute-path rule.
              {"/etc/../x", kTraversal + "/etc/../x"}});
}

TEST(SafeCLIArg, AbsolutePaths) {
  // Backslashes count as slashes, so "\srv\home\a.docx" lies under the home root.
  // "/srv/home2/a.docx" shows that the root must be followed by a slash or the end of the text; a
  // bare prefix test would let the sibling in. A lone "/" passes, "//" does not.
  expectArgs({{"/", ""},
              {"\\", ""},
              {"/srv/home", ""},
              {"/srv/home/", ""},
              {"/srv/home/Reports/a.docx", ""},
              {"\\srv\\home\\a.docx", ""},
              {"/srv/home2/a.docx", kAbsolute},
              {"/srv", kAbsolute},
              {"//", kAbsolute},
              {"/tmp/a.docx", kAbsolute},
              {"/etc/passwd", kAbsolute}});
}

TEST(SafeCLIArg, InDocumentPaths) {
  // Case matters, since "/Sheet1" and "/sheet1" pass but "/SHEET1" does not. "/word" and "/xl" are
  // refused alone, while longer paths below them pass.
  expectArgs({{"/Sheet1", ""},
              {"/sheet1", ""},
              {"/body", ""},
              {"/body/p[1]", ""},
              {"/slide", ""},
              {"/styles", ""},
              {"/presentation/slide[2]", ""},
              {"/word/document.xml", ""},
              {"\\word\\document.xml", ""},
              {"/ppt/slides/slide1.xml", ""},
              {"/xl/workbook.xml", ""},
              {"/word", kAbsolute},
              {"/xl", kAbsolute},
              {"/SHEET1", kAbsolute},
              {"/Body", kAbsolute}});
}

// The tool opens values given as key=value, --option=value and -option:value,
// so those values are screened like whole arguments.
TEST(SafeCLIArg, ScreensEmbeddedValues) {
  // "/body/p=/etc/passwd" would pass as a whole, so the refusal comes from the value after "=".
  // The last two cases hold both separators: in "--a=b:/etc/x" the value after "=" is the harmless
  // "b:/etc/x", and the one after ":" is "/etc/x".
  expectArgs({{"src=/etc/passwd", kAbsolute},
              {"--output=/etc/x", kAbsolute},
              {"--output:/etc/x", kAbsolute},
              {"-o:/tmp/a.docx", kAbsolute},
              {"--output=\\etc\\x", kAbsolute},
              {"--output=/srv/home2/x", kAbsolute},
              {"--output=../../x", kTraversal + "--output=../../x"},
              {"src=..", kTraversal + "src=.."},
              {"src=..\\x", kTraversal + "src=..\\x"},
              {"-o:..", kTraversal + "-o:.."},
              {"/body/p=/etc/passwd", kAbsolute},
              {"--a:b=/etc/x", kAbsolute},
              {"--a=b:/etc/x", kAbsolute}});
}

TEST(SafeCLIArg, HarmlessEmbeddedValuesPass) {
  // Embedded values get the same allowances as whole arguments: in-document paths, paths below the
  // home root, a lone "/" and empty text.
  expectArgs({{"--path=/body/p[1]", ""},
              {"--path=/Sheet1/A1", ""},
              {"src=Reports/a.docx", ""},
              {"--output=/srv/home/out.docx", ""},
              {"--output=/", ""},
              {"--output=", ""},
              {"key=value", ""},
              {"text=a=b", ""},
              {"--font:Arial", ""},
              // ":" separates a value only in options.
              {"note:/etc/x", ""},
              {"a..=b", ""}});
}

// With "/" as home root, absolute paths lie inside it, but a parent component is still refused.
TEST(SafeCLIArg, HomeRootOfSlashAdmitsAbsolutePaths) {
  expectArgs(
      {{"/etc/passwd", ""}, {"src=/etc/passwd", ""}, {"/etc/../x", kTraversal + "/etc/../x"}}, "/");
}

}  // namespace
}  // namespace nv
