/*
 * Checks how the session table makes room when it is full, and how a client's capabilities are
 * read from its JSON. The first test is one script in which begin, find and setLogFloor each renew
 * a session's place, so moving a line changes which session is dropped.
 */
#include "mcp/sessions.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_in.h"

namespace nv {
namespace {

TEST(MCPSessions, KeepsTheMostRecentlyUsedWithinTheBoundAndEndsOnlyKnownOnes) {
  MCPSessions sessions;
  sessions.begin("old", MCPClientCapabilities{.sampling = true});
  sessions.begin("used", {});
  // Starts at 2 because "old" and "used" already take two places; the table ends up exactly full.
  for (std::size_t i = 2; i < MCPSessions::kMaxSessions; ++i) sessions.begin(std::to_string(i), {});
  ASSERT_TRUE(sessions.find("used"));      // now the most recently used
  ASSERT_TRUE(sessions.setLogFloor("old", 4));  // and now this one
  sessions.begin("2", {});                  // begun again: a use, not a new one
  sessions.begin("new", {});                // full: the least recently used goes
  // "old", "used" and "2" were renewed above, which left "3" the least recently used when "new"
  // came.
  EXPECT_FALSE(sessions.find("3"));
  EXPECT_TRUE(sessions.find("2"));
  const auto old = sessions.find("old");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->capabilities.sampling);
  EXPECT_EQ(old->logFloor, 4);
  EXPECT_FALSE(sessions.setLogFloor("3", 1));
  EXPECT_TRUE(sessions.end("new"));
  EXPECT_FALSE(sessions.end("new"));
  EXPECT_FALSE(sessions.find("new"));
}

TEST(DeclaredCapabilities, AreTheMembersThatAreObjects) {
  const auto declared = [](const char* json) {
    return declaredCapabilities(*parseJson(json));
  };
  const MCPClientCapabilities all = declared(
      R"({"params":{"capabilities":{"sampling":{},"elicitation":{"form":{}},"roots":{"listChanged":true}}}})");
  EXPECT_TRUE(all.sampling && all.elicitation && all.roots);
  // Neither true nor null is an object, so neither declares anything.
  const MCPClientCapabilities none =
      declared(R"({"params":{"capabilities":{"sampling":true,"roots":null}}})");
  EXPECT_FALSE(none.sampling || none.elicitation || none.roots);
  EXPECT_FALSE(declared(R"({"params":{}})").sampling);
}

}  // namespace
}  // namespace nv
