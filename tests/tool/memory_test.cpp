// The peak memory of the real vellix-lite binary on generated documents that
// cost far more to open than their size suggests: every command must stay
// under 256 MiB, answering with a clear refusal where a document passes
// what the tool may spend on it.
//
// A watchdog reads the child's peak resident set while it runs and stops it
// as soon as it passes the limit, so a regression fails quickly instead of
// taking the machine's memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "tool/document.h"
#include "tool/package.h"

extern char** environ;

namespace vlite {
namespace {

using nv::test::readFile;
using nv::test::TempDir;

constexpr long kLimitKiB = 256 * 1024;

constexpr const char* kTime = "/usr/bin/time";

// The peak resident set of the process `pid` so far, from /proc; 0 when it
// is gone.
long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The child that /usr/bin/time started, or 0 before it has one.
pid_t childOf(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  pid_t child = 0;
  children >> child;
  return child;
}

struct Run {
  int exitCode = -1;
  long peakKiB = 0;
  bool stopped = false;  // the watchdog killed it at the limit
  std::string out;
  std::string err;
};

// Runs vellix-lite with `args` in `dir` under /usr/bin/time, which reports
// the peak of the tool alone. (A child spawned by the test itself would
// report the test's own peak: the kernel carries it across exec.)
Run runTool(const std::string& dir, const std::vector<std::string>& args) {
  const std::string outPath = dir + "/stdout.txt";
  const std::string errPath = dir + "/stderr.txt";
  const std::string peakPath = dir + "/peak.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<std::string> argvStrings{kTime, "-f", "%M", "-o", peakPath, VELLIX_LITE_BINARY};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The sanitizer holds on to freed memory (up to 256 MiB, to catch late
  // uses) and that would count as the tool's own; everything else it adds is
  // counted.
  std::vector<std::string> envStrings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("ASAN_OPTIONS=")) envStrings.push_back(*entry);
  }
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  envStrings.push_back(std::string("ASAN_OPTIONS=") + (asanOptions ? asanOptions : "") +
                       ":quarantine_size_mb=0");
  std::vector<char*> env;
  for (std::string& entry : envStrings) env.push_back(entry.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, kTime, &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  Run run;
  if (spawned != 0) return run;

  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    const pid_t tool = childOf(pid);
    if (tool != 0 && peakKiB(tool) > kLimitKiB && !run.stopped) {
      run.stopped = true;
      ::kill(tool, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // After a signal /usr/bin/time writes a line about it before the figure.
  std::istringstream report(readFile(peakPath));
  for (std::string line; std::getline(report, line);) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
      run.peakKiB = std::stol(line);
    }
  }
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

// `unit` repeated until the text reaches `bytes`, built by doubling.
std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string text = unit;
  while (text.size() * 2 <= bytes) text += text;
  text.append(text, 0, (bytes - text.size()) / unit.size() * unit.size());
  return text;
}

std::string documentXml(const std::string& body) {
  return "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:body>" +
         body + "</w:body></w:document>";
}

// A new docx whose document part is `xml`.
void writeDocx(const std::string& path, std::string xml) {
  Package package = newPackage(DocType::docx);
  package.put("word/document.xml", std::move(xml));
  ASSERT_TRUE(package.write(path, true));
}

struct Expectation {
  std::vector<std::string> args;  // "F" stands for the document
  int exitCode;
  std::string err;  // a piece of standard error
};

// Runs each command on `file` and checks its outcome and peak memory.
void expectWithinLimit(const TempDir& dir, const std::string& file,
                       const std::vector<Expectation>& expectations) {
  if (::access(kTime, X_OK) != 0) GTEST_SKIP() << kTime << " is missing (bootstrap installs it)";
  for (const Expectation& expected : expectations) {
    std::vector<std::string> args;
    std::string shown;
    for (const std::string& arg : expected.args) {
      args.push_back(arg == "F" ? file : arg);
      shown += args.back() + " ";
    }
    const Run run = runTool(dir.path(), args);
    EXPECT_FALSE(run.stopped) << shown << "passed " << kLimitKiB << " KiB";
    EXPECT_LT(run.peakKiB, kLimitKiB) << shown;
    EXPECT_EQ(run.exitCode, expected.exitCode) << shown << run.err;
    // validate reports a package's problems on standard output.
    EXPECT_NE((run.err + run.out.substr(0, 4096)).find(expected.err), std::string::npos)
        << shown << run.err << run.out.substr(0, 4096);
    std::cout << "peak " << run.peakKiB / 1024 << " MiB: " << shown << "\n";
  }
}

const std::vector<std::string> kView{"view", "F", "text"};
const std::vector<std::string> kViewHtml{"view", "F", "html", "--json"};
const std::vector<std::string> kValidate{"validate", "F"};
const std::vector<std::string> kAdd{"add", "F", "/body", "--type", "paragraph", "--prop", "text=x"};

// 250 MiB of empty paragraphs pack into a few hundred kilobytes and pass
// the limit on a package's unpacked size.
TEST(PeakMemory, EmptyParagraphsBeyondThePartLimit) {
  TempDir dir;
  writeDocx(dir.path() + "/empty.docx", documentXml(repeated("<w:p/>", 250u << 20)));
  const std::string refusal = "part word/document.xml unpacks to 250 MiB";
  expectWithinLimit(
      dir, "empty.docx",
      {{kView, 1, refusal}, {kViewHtml, 1, refusal}, {kValidate, 1, refusal}, {kAdd, 1, refusal}});
}

// Just below the part limit, empty paragraphs are still too many elements.
TEST(PeakMemory, EmptyParagraphsBelowThePartLimit) {
  TempDir dir;
  writeDocx(dir.path() + "/dense.docx", documentXml(repeated("<w:p/>", (16u << 20) - 200)));
  const std::string refusal = "part word/document.xml has too many elements";
  expectWithinLimit(
      dir, "dense.docx",
      {{kView, 1, refusal}, {kViewHtml, 1, refusal}, {kValidate, 1, refusal}, {kAdd, 1, refusal}});
}

// The largest documents the tool accepts open within the limit: nearly as
// many paragraphs as it shows, and nearly as much text, all of it made six
// times longer by escaping.
TEST(PeakMemory, LargestAcceptedDocument) {
  TempDir dir;
  const std::string paragraph = "<w:p><w:r><w:t>" + std::string(64, '"') + "</w:t></w:r></w:p>";
  writeDocx(dir.path() + "/large.docx", documentXml(repeated(paragraph, 65000 * paragraph.size()) +
                                                    repeated("<w:p/>", 130000 * 6)));
  expectWithinLimit(dir, "large.docx",
                    {{kView, 0, ""}, {kViewHtml, 0, ""}, {kValidate, 0, ""}, {kAdd, 0, ""}});
}

// One shared string repeated in every cell multiplies the text to show.
TEST(PeakMemory, SharedStringRepeatedInEveryCell) {
  TempDir dir;
  const std::string file = dir.path() + "/repeated.xlsx";
  Package book = newPackage(DocType::xlsx);
  book.put("xl/sharedStrings.xml",
           "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>" +
               std::string(1u << 20, 'x') + "</t></si></sst>");
  book.put("xl/_rels/workbook.xml.rels",
           relationshipsXml({{"rId1", "worksheet", "worksheets/sheet1.xml"},
                             {"rId2", "styles", "styles.xml"},
                             {"rId3", "sharedStrings", "sharedStrings.xml"}}));
  book.put("xl/worksheets/sheet1.xml",
           "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
           "<sheetData><row r=\"1\">" +
               repeated("<c t=\"s\"><v>0</v></c>", 10000 * 21) + "</row></sheetData></worksheet>");
  ASSERT_TRUE(book.write(file, true));
  expectWithinLimit(dir, "repeated.xlsx",
                    {{kView, 1, "repeated.xlsx is too large for this tool: it has more than 4 MiB"},
                     {kViewHtml, 1, "it has more than 4 MiB of text"},
                     {kValidate, 0, ""}});
}

// A large part that the tool does not parse, such as an image, is checked
// and copied without being held in memory.
TEST(PeakMemory, LargeBinaryPart) {
  TempDir dir;
  const std::string file = dir.path() + "/media.docx";
  Package package = newPackage(DocType::docx);
  package.put("word/media/big.bin", std::string(240u << 20, '\0'));
  package.put("[Content_Types].xml",
              contentTypesXml({{"word/document.xml",
                                "application/vnd.openxmlformats-officedocument.wordprocessingml."
                                "document.main+xml"},
                               {"word/styles.xml",
                                "application/vnd.openxmlformats-officedocument.wordprocessingml."
                                "styles+xml"},
                               {"word/media/big.bin", "application/octet-stream"}}));
  ASSERT_TRUE(package.write(file, true));
  expectWithinLimit(dir, "media.docx",
                    {{kAdd, 0, ""}, {kView, 0, ""}, {kViewHtml, 0, ""}, {kValidate, 0, ""}});
}

// libzip keeps a few hundred bytes for every entry of an archive it opens,
// so a package of a great many empty entries is refused before it is.
TEST(PeakMemory, ManyEntries) {
  TempDir dir;
  Package package = newPackage(DocType::docx);
  for (int i = 0; i < 10000; ++i) package.put("e/" + std::to_string(i), "");
  ASSERT_TRUE(package.write(dir.path() + "/entries.docx", true));
  const std::string refusal = "entries.docx is too large for this tool: it has more than 10000";
  expectWithinLimit(dir, "entries.docx",
                    {{kView, 1, refusal}, {kValidate, 1, refusal}, {kAdd, 1, refusal}});
}

}  // namespace
}  // namespace vlite
