// What vellix-lite's writes keep and its reads refuse: a damaged entry is
// never taken for a sound one, a replaced file keeps its mode and owner, a
// symbolic link is replaced rather than followed, and line breaks and tabs
// in added text become the elements that every reader understands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "tool/commands.h"

namespace vlite {
namespace {

namespace fs = std::filesystem;
using nv::test::readFile;
using nv::test::TempDir;

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

CommandOutcome addParagraph(const std::string& file, const std::string& text) {
  return runCommand({"add", file, "/body", "--type", "paragraph", "--prop", "text=" + text});
}

// Flips a bit of the CRC-32 that the archive records for `entry`, in its
// local header and in the central directory alike, leaving the data as it
// is: the package then holds one entry whose checksum is wrong.
void damageChecksum(std::string& archive, const std::string& entry) {
  struct Header {
    std::string_view signature;
    std::size_t nameLengthAt;
    std::size_t nameAt;
    std::size_t crcAt;
  };
  int damaged = 0;
  for (const Header& header :
       {Header{"PK\x03\x04", 26, 30, 14}, Header{"PK\x01\x02", 28, 46, 16}}) {
    for (std::size_t at = archive.find(header.signature); at != std::string::npos;
         at = archive.find(header.signature, at + 1)) {
      const auto byte = [&](std::size_t offset) {
        return static_cast<std::size_t>(static_cast<unsigned char>(archive[at + offset]));
      };
      const std::size_t nameLength = byte(header.nameLengthAt) | byte(header.nameLengthAt + 1) << 8;
      if (archive.compare(at + header.nameAt, nameLength, entry) != 0) continue;
      archive[at + header.crcAt] = static_cast<char>(archive[at + header.crcAt] ^ 0x01);
      ++damaged;
    }
  }
  ASSERT_EQ(damaged, 2) << entry;
}

class DamagedEntry : public ::testing::TestWithParam<std::string> {};

TEST_P(DamagedEntry, IsRefusedByEveryCommandAndNamed) {
  const std::string& part = GetParam();
  TempDir dir;
  const std::string file = dir.path() + "/report.docx";
  ASSERT_EQ(runCommand({"create", file}).exitCode, 0);
  ASSERT_EQ(addParagraph(file, "Quarterly figures").exitCode, 0);
  std::string bytes = readFile(file);
  damageChecksum(bytes, part);
  writeFile(file, bytes);
  const std::string damage = "malformed package " + file + ": part " + part + " is damaged";

  const CommandOutcome validated = runCommand({"validate", file});
  EXPECT_EQ(validated.exitCode, 1);
  EXPECT_NE(validated.out.find(damage), std::string::npos) << validated.out;

  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"view", file, "text"}, {"view", file, "html"}}) {
    const CommandOutcome viewed = runCommand(command);
    EXPECT_EQ(viewed.exitCode, 1) << command[2];
    EXPECT_TRUE(viewed.err.starts_with(damage)) << viewed.err;
  }
  // An edit must not write a fresh checksum over the damage.
  const CommandOutcome added = addParagraph(file, "more");
  EXPECT_EQ(added.exitCode, 1);
  EXPECT_TRUE(added.err.starts_with(damage)) << added.err;
  EXPECT_EQ(readFile(file), bytes);
}

INSTANTIATE_TEST_SUITE_P(Parts, DamagedEntry,
                         ::testing::Values("word/document.xml", "word/styles.xml",
                                           "[Content_Types].xml"));

TEST(ReplacedFile, KeepsItsModeAndOwner) {
  TempDir dir;
  const std::string file = dir.path() + "/private.docx";
  ASSERT_EQ(runCommand({"create", file}).exitCode, 0);
  for (const mode_t mode : {0600u, 0640u, 0444u, 0755u}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    ASSERT_EQ(addParagraph(file, "x").exitCode, 0);
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, mode) << std::oct << mode;
  }
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(runCommand({"create", file, "--force"}).exitCode, 0);
  struct stat replaced;
  ASSERT_EQ(::stat(file.c_str(), &replaced), 0);
  EXPECT_EQ(replaced.st_mode & 07777, 0600u);

  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
  const uid_t nobody = 65534;
  ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
  ASSERT_EQ(addParagraph(file, "y").exitCode, 0);
  struct stat owned;
  ASSERT_EQ(::stat(file.c_str(), &owned), 0);
  EXPECT_EQ(owned.st_uid, nobody);
  EXPECT_EQ(owned.st_gid, nobody);
  EXPECT_EQ(owned.st_mode & 07777, 0600u);
}

// A write never follows a link, which might lead out of the home drive: the
// link itself is replaced by the edited document and its target keeps its
// bytes.
TEST(SymbolicLink, IsReplacedAndItsTargetLeftAlone) {
  TempDir dir;
  const std::string target = dir.path() + "/target.docx";
  const std::string link = dir.path() + "/link.docx";
  ASSERT_EQ(runCommand({"create", target}).exitCode, 0);
  ASSERT_EQ(addParagraph(target, "original").exitCode, 0);
  const std::string targetBytes = readFile(target);
  fs::create_symlink("target.docx", link);

  ASSERT_EQ(addParagraph(link, "added through the link").exitCode, 0);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
  EXPECT_EQ(runCommand({"view", link}).out, "original\nadded through the link\n");
  EXPECT_EQ(readFile(target), targetBytes);
}

struct Breaks {
  std::string text;
  std::string shown;  // by view text, without the paragraph's own line feed
  std::string run;    // the run written into the document
};

void PrintTo(const Breaks& c, std::ostream* out) { *out << ::testing::PrintToString(c.text); }

class LineBreaks : public ::testing::TestWithParam<Breaks> {};

TEST_P(LineBreaks, BecomeBreakAndTabElements) {
  const Breaks& c = GetParam();
  TempDir dir;
  const std::string file = dir.path() + "/lines.docx";
  ASSERT_EQ(runCommand({"create", file}).exitCode, 0);
  ASSERT_EQ(addParagraph(file, c.text).exitCode, 0);

  EXPECT_EQ(runCommand({"view", file, "text"}).out, c.shown + "\n");
  const CommandOutcome html = runCommand({"view", file, "html"});
  EXPECT_NE(html.out.find("<p>" + c.shown + "</p>"), std::string::npos) << html.out;
  const std::string unzip = "unzip -p '" + file + "' word/document.xml";
  std::string xml;
  if (FILE* pipe = ::popen(unzip.c_str(), "r")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) xml.append(chunk, n);
    ::pclose(pipe);
  }
  EXPECT_NE(xml.find("<w:p>" + c.run + "</w:p>"), std::string::npos) << xml;
  EXPECT_EQ(runCommand({"validate", file}).exitCode, 0);
}

std::string textElement(const std::string& text) {
  return "<w:t xml:space=\"preserve\">" + text + "</w:t>";
}

INSTANTIATE_TEST_SUITE_P(
    Separators, LineBreaks,
    ::testing::Values(
        Breaks{"one\ntwo", "one\ntwo",
               "<w:r>" + textElement("one") + "<w:br/>" + textElement("two") + "</w:r>"},
        Breaks{"one\r\ntwo", "one\ntwo",
               "<w:r>" + textElement("one") + "<w:br/>" + textElement("two") + "</w:r>"},
        Breaks{"one\rtwo", "one\ntwo",
               "<w:r>" + textElement("one") + "<w:br/>" + textElement("two") + "</w:r>"},
        Breaks{"a\tb", "a\tb",
               "<w:r>" + textElement("a") + "<w:tab/>" + textElement("b") + "</w:r>"},
        Breaks{"\r\n\n\rx\t", "\n\n\nx\t",
               "<w:r><w:br/><w:br/><w:br/>" + textElement("x") + "<w:tab/></w:r>"},
        Breaks{"plain", "plain", "<w:r>" + textElement("plain") + "</w:r>"}));

}  // namespace
}  // namespace vlite
