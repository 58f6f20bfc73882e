/*
 * Checks the audit log from outside: a fixture turns standard error into a pipe, and the tests
 * create runs, finish them and compare the lines that come back. Reading drains the pipe, so a
 * check sees just what was logged since the one before. Separate tests cover the count of living
 * runs and the fingerprint of a session id.
 */
#include "audit/audit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace nv {
namespace {

// Standard error replaced by a pipe, so that the lines can be read back.
class AuditLines : public testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking, so that reading the emptied pipe fails with EAGAIN and ends the loop in
    // lines(); a blocking read would wait forever, as this process holds the write end itself.
    ASSERT_EQ(::pipe2(ends_, O_CLOEXEC | O_NONBLOCK), 0);
    savedStderr_ = ::dup(STDERR_FILENO);
    ASSERT_GE(::dup2(ends_[1], STDERR_FILENO), 0);
  }
  // Standard error is restored first, so that descriptor 2 no longer refers to the pipe when both
  // ends are closed.
  void TearDown() override {
    ::dup2(savedStderr_, STDERR_FILENO);
    for (int fd : {savedStderr_, ends_[0], ends_[1]}) ::close(fd);
  }

  // What was logged since the last call, each line without its time stamp.
  std::vector<std::string> lines() {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(ends_[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<std::string> found;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      found.push_back(text.substr(at + 20, end - at - 20));  // "YYYY/MM/DD HH:MM:SS "
      at = end + 1;
    }
    return found;
  }

  int ends_[2] = {-1, -1};
  int savedStderr_ = -1;
};

// The cut also takes the session that follows the time, which is why the caller checks it apart.
std::string withoutTime(const std::string& line) { return line.substr(0, line.find(" time=")); }

TEST_F(AuditLines, ClientTextsAreQuotedEscapedAndCut) {
  struct Case {
    AuditFacts facts;
    std::string line;
  };
  const std::string longName(300, 'x');
  // Control bytes come out as \xNN, which keeps a client's newline from starting a second line.
  // The 300-character name keeps 256 and gains "...", and of ten documents eight are listed, then
  // "+2".
  const Case cases[] = {
      {{"/api/cli", "view", {}, {}}, R"(audit: /api/cli command="view" documents=- outcome=ok)"},
      {{"/api/cli", "add", {"a\"b\\c.docx", "line\nbreak\t\x01\x7f.docx"}, {}},
       R"(audit: /api/cli command="add" documents="a\"b\\c.docx","line\x0abreak\x09\x01\x7f.docx" outcome=ok)"},
      {{"/preview", "view", {longName}, {}},
       "audit: /preview command=\"view\" documents=\"" + std::string(256, 'x') +
           "...\" outcome=ok"},
      {{"/mcp", "x\ny", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, "0123abcd"},
       R"(audit: /mcp command="x\x0ay" documents="1","2","3","4","5","6","7","8",+2 outcome=ok)"},
  };
  for (const Case& c : cases) {
    AuditedRun run(c.facts);
    run.finish("ok");
    // A second finish must add no line and leave the outcome at "ok".
    run.finish("twice");
    const std::vector<std::string> logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(withoutTime(logged[0]), c.line);
    if (!c.facts.session.empty()) {
      EXPECT_TRUE(logged[0].ends_with(" session=" + c.facts.session)) << logged[0];
    }
  }
}

TEST_F(AuditLines, RunsAreInFlightFromConstructionToDestruction) {
  EXPECT_EQ(runsInFlight(), 0u);
  {
    AuditedRun first(AuditFacts{"/api/cli", "add", {"a.docx"}, {}});
    AuditedRun second(AuditFacts{"/mcp", "view", {}, "0123abcd"});
    first.finish("exit:0");  // finished, but not yet gone
    // Drains the line that finish() logged, so that the comparison below sees the "cut " lines
    // alone.
    lines();
    EXPECT_EQ(logRunsInFlight("cut "), 2u);
    EXPECT_EQ(lines(), (std::vector<std::string>{R"(cut /api/cli command="add" documents="a.docx")",
                                                 R"(cut /mcp command="view" documents=-)"}));
  }
  EXPECT_EQ(runsInFlight(), 0u);
  EXPECT_EQ(logRunsInFlight("cut "), 0u);
}

TEST(SessionFingerprint, EightHexDigitsTheSameForOneIdAndNoneOfIt) {
  const std::string id = "q7J2xv0xN4mTz9c1Vb8kLp3R";
  const std::string print = sessionFingerprint(id);
  EXPECT_EQ(print.size(), 8u);
  EXPECT_EQ(print.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(sessionFingerprint(id), print);
  EXPECT_NE(sessionFingerprint(id + "x"), print);
  EXPECT_EQ(id.find(print), std::string::npos);
}

}  // namespace
}  // namespace nv
