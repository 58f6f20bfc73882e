// Randomised inputs from a fixed seed: whatever passes the sandbox must stay
// inside the home root, however the pieces are mixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/percent.h"
#include "sandbox/cli_args.h"
#include "sandbox/rel_path.h"

namespace nv {
namespace {

// Some pieces are fragments that gain a meaning from their neighbour: "%2" followed by "b" forms
// the valid escape "%2b", and followed by "/" a bad one. The NUL needs its explicit length, or the
// piece would be empty.
const std::vector<std::string> kPieces = {
    ".",          "..",     "/",      "\\",       "%",
    "%2e",        "%2E",    "%2f",    "%2F",      "%5c",
    "%5C",        "%00",    "%25",    "%2",       "%zz",
    "%20",        "+",      " ",      "\t",       "\n",
    "\u0085",     "\u00a0", "\u2028", "\u3000",   std::string("\0", 1),
    "é",          "中",     "\xff",   "\xe2\x80", "a",
    "b",          "srv",    "home",   "home2",    "/srv/home",
    "/srv/home2", "/etc",   "=",      ":",        "-",
    "--output=",  "src=",   "-o:",    "/body",    "/Sheet",
    "/word/",     "/xl"};

// Joins up to ten pieces; a count of zero gives the empty input. The generator is taken by
// reference so that each call moves it on. The standard does not fix how the distributions use it,
// so the texts may differ between standard libraries.
std::string randomInput(std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> count(0, 10);
  std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
  std::string text;
  for (std::size_t n = count(rng); n > 0; --n) text += kPieces[pick(rng)];
  return text;
}

// Empty parts are kept: "/a//b" gives "", "a", "", "b". This is how a doubled or trailing slash
// shows up in the checks below.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// Kept apart from hasParentComponent, so that a mistake there cannot hide itself.
bool hasDotDot(const std::string& path) {
  const auto parts = components(path);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// The slash after home keeps "/srv/home2" out; for "/" it would make "//", so that root has its
// own branch.
bool underHome(const std::string& path, const std::string& home) {
  if (home == "/") return path.starts_with("/");
  return path == home || path.starts_with(home + "/");
}

// What an admitted argument, or a value embedded in it, may be.
bool harmlessText(std::string text, const std::string& home) {
  // Works on its own copy, so the caller's text keeps its backslashes. The conversion must come
  // first, or "..\a" would look like one harmless name.
  std::replace(text.begin(), text.end(), '\\', '/');
  if (hasDotDot(text)) return false;
  if (!text.starts_with('/') || text == "/" || underHome(text, home)) return true;
  // The list of prefixes is the shared one, so this checks that it is obeyed, not what it holds.
  return std::any_of(documentPathPrefixes.begin(), documentPathPrefixes.end(),
                     [&](std::string_view prefix) { return text.starts_with(prefix); });
}

// The parameter is the home root.
class SandboxProperty : public testing::TestWithParam<std::string> {};

TEST_P(SandboxProperty, AcceptedPathsStayInsideTheHomeRoot) {
  const std::string home = GetParam();
  // The generator is seeded afresh in each run, so both home roots are tried with the same inputs.
  std::mt19937 rng(20240611);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string input = randomInput(rng);
    // Alternates, so that results for the root are seen both permitted and forbidden.
    const bool allowRoot = i % 2 == 0;
    const auto got = normalizeRelPath(input, allowRoot, home);
    if (!got) continue;
    ++accepted;
    SCOPED_TRACE("input " + nv::quoted(input));
    ASSERT_TRUE(underHome(got->absolute, home)) << got->absolute;
    ASSERT_FALSE(hasDotDot(got->absolute)) << got->absolute;
    if (got->relative == ".") {
      ASSERT_TRUE(allowRoot);
      ASSERT_EQ(got->absolute, home);
      continue;
    }
    ASSERT_EQ(got->absolute, (home == "/" ? "/" : home + "/") + got->relative);
    // The absolute root gives an empty first part, so the relative path is what gets split here.
    for (const auto& part : components(got->relative)) {
      ASSERT_TRUE(!part.empty() && part != "." && part != "..") << got->relative;
    }
  }
  // The generator must reach both outcomes for the property to mean much.
  EXPECT_GT(accepted, 1000);
  // The upper bound shows that at least a thousand inputs were refused.
  EXPECT_LT(accepted, 19000);
}

TEST_P(SandboxProperty, AdmittedArgumentsAndValuesAreHarmless) {
  const std::string home = GetParam();
  std::mt19937 rng(977);
  int admitted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string arg = randomInput(rng);
    if (!safeCLIArg(arg, home)) continue;
    ++admitted;
    SCOPED_TRACE("argument " + nv::quoted(arg));
    ASSERT_EQ(arg.find('\0'), std::string::npos);
    ASSERT_TRUE(harmlessText(arg, home));
    // Only the first "=" is used; the value runs to the end of the text and so still contains
    // later ones.
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      ASSERT_TRUE(harmlessText(arg.substr(eq + 1), home));
    }
    // A colon separates a value only in texts that begin with "-".
    if (const auto colon = arg.find(':'); arg.starts_with('-') && colon != std::string::npos) {
      ASSERT_TRUE(harmlessText(arg.substr(colon + 1), home));
    }
  }
  EXPECT_GT(admitted, 1000);
  EXPECT_LT(admitted, 19000);
}

// Test names may hold only letters, digits and underscores, so the paths themselves cannot serve
// as names.
INSTANTIATE_TEST_SUITE_P(HomeRoots, SandboxProperty, testing::Values("/srv/home", "/"),
                         [](const auto& param) { return param.param == "/" ? "Slash" : "Nested"; });

}  // namespace
}  // namespace nv
