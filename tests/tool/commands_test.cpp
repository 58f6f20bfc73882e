// vellix-lite's commands, run in-process on documents in a temporary
// directory: what they write, what they read back, and how they refuse.
#include "tool/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "tool/package.h"

namespace vlite {
namespace {

namespace fs = std::filesystem;
using nv::test::readFile;
using nv::test::TempDir;

std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct RoundTrip {
  std::string file;
  std::vector<std::string> createOptions;
  std::string type;
  std::string outline;  // after "FILE: TYPE\n"
};

void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.file; }

class CreateViewValidate : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CreateViewValidate, NewDocumentIsValidAndEmpty) {
  const RoundTrip& c = GetParam();
  TempDir dir;
  const std::string file = dir.path() + "/" + c.file;
  std::vector<std::string> create{"create", file};
  create.insert(create.end(), c.createOptions.begin(), c.createOptions.end());
  create.push_back("--json");

  const CommandOutcome created = runCommand(create);
  EXPECT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(created.out, "{\"ok\":true,\"file\":\"" + file + "\",\"type\":\"" + c.type + "\"}\n");
  EXPECT_EQ(created.err, "");

  const CommandOutcome validated = runCommand({"validate", file});
  EXPECT_EQ(validated.exitCode, 0) << validated.out;
  EXPECT_TRUE(validated.out.starts_with("valid: " + file + " (" + c.type + ", ")) << validated.out;

  const CommandOutcome outline = runCommand({"view", file, "outline"});
  EXPECT_EQ(outline.exitCode, 0) << outline.err;
  EXPECT_EQ(outline.out, file + ": " + c.type + "\n" + c.outline);

  // The package opens the way office suites expect: content types first.
  auto package = Package::read(file);
  ASSERT_TRUE(package) << package.error().message;
  EXPECT_EQ(package->parts().front().name, "[Content_Types].xml");
}

INSTANTIATE_TEST_SUITE_P(
    AllTypes, CreateViewValidate,
    ::testing::Values(RoundTrip{"a.docx", {}, "docx", "body: 0 paragraphs\n"},
                      RoundTrip{"b.XLSX", {}, "xlsx", "Sheet1: 0 cells\n"},
                      RoundTrip{"c.pptx", {"--type", "pptx"}, "pptx", "Slide 1: 0 texts\n"},
                      RoundTrip{"notes", {"--type=docx"}, "docx", "body: 0 paragraphs\n"}));

TEST(AddParagraph, AppendsInOrderAndKeepsThePackageValid) {
  TempDir dir;
  const std::string file = dir.path() + "/report.docx";
  ASSERT_EQ(runCommand({"create", file}).exitCode, 0);
  for (const std::string text : {"First line", "  spaced  ", "中文 ünïcode"}) {
    const CommandOutcome added =
        runCommand({"add", file, "/body", "--type", "paragraph", "--prop", "text=" + text});
    ASSERT_EQ(added.exitCode, 0) << added.err;
  }
  ASSERT_EQ(
      runCommand({"add", file, "/body", "--type=paragraph", "--prop=text=a=b", "--json"}).out,
      "{\"ok\":true,\"file\":\"" + file + "\",\"added\":\"paragraph\",\"parent\":\"/body\"}\n");

  const CommandOutcome text = runCommand({"view", file, "text"});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_EQ(text.out, "First line\n  spaced  \n中文 ünïcode\na=b\n");
  EXPECT_EQ(runCommand({"view", file}).out, text.out);  // text is the default view
  EXPECT_EQ(runCommand({"validate", file}).exitCode, 0);

  const CommandOutcome json = runCommand({"view", file, "text", "--json"});
  EXPECT_NE(json.out.find("\"sections\":[{\"title\":\"body\",\"items\":[{\"text\":\"First line\"}"),
            std::string::npos)
      << json.out;
}

// Documents written by other producers: other prefixes, tables, shared
// strings, several sheets.
TEST(ReadContent, FollowsTheStructureOfForeignDocuments) {
  TempDir dir;
  const std::string docx = dir.path() + "/foreign.docx";
  Package word;
  word.put("[Content_Types].xml",
           contentTypesXml({{"word/main.xml",
                             "application/vnd.openxmlformats-officedocument.wordprocessingml."
                             "document.main+xml"}}));
  word.put("_rels/.rels", relationshipsXml({{"rId7", "officeDocument", "/word/main.xml"}}));
  word.put("word/main.xml",
           "<document xmlns=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
           "<body><p><r><t>A</t><tab/><t>B</t></r></p>"
           "<tbl><tr><tc><p><r><t>cell</t></r></p></tc></tr></tbl>"
           "<p><r><delText>deleted</delText></r></p><sectPr/></body></document>");
  ASSERT_TRUE(word.write(docx, false));
  EXPECT_EQ(runCommand({"view", docx, "text"}).out, "A\tB\ncell\n\n");
  ASSERT_EQ(
      runCommand({"add", docx, "/body", "--type", "paragraph", "--prop", "text=new"}).exitCode, 0);
  // The new paragraph uses the document's own (empty) prefix and comes
  // before the section properties, which must stay last.
  const std::string main = *Package::read(docx)->data("word/main.xml");
  EXPECT_NE(main.find("<p><r><t xml:space=\"preserve\">new</t></r></p><sectPr/></body>"),
            std::string::npos)
      << main;

  const std::string xlsx = dir.path() + "/book.xlsx";
  const std::string sheetType =
      "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
  Package book;
  book.put(
      "[Content_Types].xml",
      contentTypesXml(
          {{"xl/workbook.xml",
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"},
           {"xl/worksheets/sheet1.xml", sheetType},
           {"xl/worksheets/sheet2.xml", sheetType},
           {"xl/sharedStrings.xml",
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"}}));
  book.put("_rels/.rels", relationshipsXml({{"rId1", "officeDocument", "xl/workbook.xml"}}));
  book.put("xl/workbook.xml",
           "<x:workbook xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:rel=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
           "<x:sheets><x:sheet name=\"R&amp;D\" sheetId=\"2\" rel:id=\"rId2\"/>"
           "<x:sheet name=\"Data\" sheetId=\"1\" rel:id=\"rId1\"/></x:sheets></x:workbook>");
  book.put("xl/_rels/workbook.xml.rels",
           relationshipsXml({{"rId1", "worksheet", "worksheets/sheet1.xml"},
                             {"rId2", "worksheet", "worksheets/sheet2.xml"},
                             {"rId3", "sharedStrings", "sharedStrings.xml"}}));
  book.put("xl/sharedStrings.xml",
           "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
           "<si><t>Name</t></si><si><r><t>Rich </t></r><r><t>text</t></r>"
           "<rPh sb=\"0\" eb=\"1\"><t>hint</t></rPh></si></sst>");
  book.put("xl/worksheets/sheet1.xml",
           "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
           "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>42</v></c></row>"
           "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"B2\" t=\"b\"><v>1</v></c>"
           "<c r=\"C2\" t=\"inlineStr\"><is><t>inline</t></is></c>"
           "<c r=\"D2\"><f>B1*2</f><v>84</v></c><c r=\"E2\"/></row></sheetData></worksheet>");
  book.put("xl/worksheets/sheet2.xml",
           "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
           "<sheetData/></worksheet>");
  ASSERT_TRUE(book.write(xlsx, false));
  EXPECT_EQ(runCommand({"validate", xlsx}).exitCode, 0) << runCommand({"validate", xlsx}).out;
  EXPECT_EQ(runCommand({"view", xlsx, "text"}).out,
            "[R&D]\n\n[Data]\nA1\tName\nB1\t42\nA2\tRich text\nB2\tTRUE\nC2\tinline\nD2\t84\n");
  EXPECT_EQ(runCommand({"view", xlsx, "outline"}).out,
            xlsx + ": xlsx\nR&D: 0 cells\nData: 6 cells\n");

  const std::string pptx = dir.path() + "/deck.pptx";
  ASSERT_EQ(runCommand({"create", pptx}).exitCode, 0);
  Package deck = *Package::read(pptx);
  deck.put(
      "ppt/slides/slide1.xml",
      "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree>"
      "<p:sp><p:txBody><a:bodyPr/><a:p><a:r><a:t>Quarterly</a:t></a:r>"
      "<a:r><a:t> review</a:t></a:r></a:p><a:p/></p:txBody></p:sp>"
      "<p:sp><p:txBody><a:p><a:r><a:t>one</a:t></a:r><a:br/><a:r><a:t>two</a:t></a:r></a:p>"
      "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>");
  ASSERT_TRUE(deck.write(pptx, true));
  EXPECT_EQ(runCommand({"view", pptx, "text"}).out, "[Slide 1]\nQuarterly review\none\ntwo\n");
}

TEST(ViewHtml, IsSelfContainedAndEscapesAllDocumentText) {
  TempDir dir;
  const std::string file = dir.path() + "/a&b <x>.docx";
  ASSERT_EQ(runCommand({"create", file}).exitCode, 0);
  const std::string hostile = "<script>alert(\"x\")</script> & 'q' <img src=http://e.example/>";
  ASSERT_EQ(runCommand({"add", file, "/body", "--type", "paragraph", "--prop", "text=" + hostile})
                .exitCode,
            0);

  const CommandOutcome html = runCommand({"view", file, "html"});
  EXPECT_EQ(html.exitCode, 0);
  EXPECT_TRUE(html.out.starts_with("<!DOCTYPE html>\n")) << html.out;
  EXPECT_NE(html.out.find("<p>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;q&#39; "
                          "&lt;img src=http://e.example/&gt;</p>"),
            std::string::npos)
      << html.out;
  const std::string escapedName = "a&amp;b &lt;x&gt;.docx";
  EXPECT_NE(html.out.find("<title>" + dir.path() + "/" + escapedName + "</title>"),
            std::string::npos);
  for (const char* forbidden : {"<script", "<img", "<link", "src=\"", "href=", "url("}) {
    EXPECT_EQ(html.out.find(forbidden), std::string::npos) << forbidden;
  }
}

struct Refusal {
  std::vector<std::string> args;  // "F" stands for an existing docx, "X" for an xlsx
  int exitCode;
  std::string err;  // the start of standard error
};

void PrintTo(const Refusal& c, std::ostream* out) {
  for (const std::string& arg : c.args) *out << arg << ' ';
}

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, ExplainAndChangeNothing) {
  TempDir dir;
  const std::string docx = dir.path() + "/doc.docx";
  const std::string xlsx = dir.path() + "/book.xlsx";
  ASSERT_EQ(runCommand({"create", docx}).exitCode, 0);
  ASSERT_EQ(runCommand({"create", xlsx}).exitCode, 0);
  dir.write("junk.docx", "this is no zip archive");
  const std::string docxBefore = readFile(docx);
  const std::vector<std::string> entriesBefore = dirEntries(dir.path());

  // "@" stands for the temporary directory and a slash.
  auto expand = [&](std::string text) {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) {
      text.replace(at, 1, dir.path() + "/");
    }
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) {
    args.push_back(arg == "F" ? docx : arg == "X" ? xlsx : expand(arg));
  }
  const CommandOutcome outcome = runCommand(args);
  EXPECT_EQ(outcome.exitCode, GetParam().exitCode);
  const std::string expected = expand(GetParam().err);
  EXPECT_TRUE(outcome.err.starts_with(expected)) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with("\n"));
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(readFile(docx), docxBefore);
  EXPECT_EQ(dirEntries(dir.path()), entriesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Refusals,
    ::testing::Values(
        Refusal{{}, 2, "no command given"},
        Refusal{{"frobnicate", "F"}, 2, "unknown command: frobnicate"},
        Refusal{{"install"}, 2, "unknown command: install"},
        Refusal{{"view"}, 2, "usage: vellix-lite view FILE"},
        Refusal{{"view", "F", "pdf"}, 2, "unknown view mode: pdf"},
        Refusal{{"view", "F", "--force"}, 2, "view does not take --force"},
        Refusal{{"view", "F", "--verbose"}, 2, "unknown option: --verbose"},
        Refusal{{"view", "@missing.docx"}, 1, "open @missing.docx: no such file or directory"},
        Refusal{{"view", "@junk.docx"}, 1, "malformed package @junk.docx: "},
        Refusal{{"view", "@"}, 1, "open @: is a directory"},
        Refusal{{"create", "F"}, 1, "@doc.docx already exists (use --force to replace it)"},
        Refusal{{"create", "@new.txt"}, 2, "cannot tell the document type of @new.txt"},
        Refusal{{"create", "@new.docx", "--type", "odt"}, 2, "unknown document type: odt"},
        Refusal{{"create", "@new.docx", "--type", "xlsx"}, 2, "--type xlsx does not match"},
        Refusal{{"create", "@no/such/dir/new.docx"}, 1, "create @no/such/dir/new.docx: no such"},
        Refusal{{"add", "F", "/header", "--type", "paragraph"}, 2, "add: parent /header is not"},
        Refusal{{"add", "F", "/body", "--type", "table"}, 2, "add: element type table is not"},
        Refusal{{"add", "F", "/body"}, 2, "add: --type paragraph is required"},
        Refusal{{"add", "F", "/body", "--type", "paragraph", "--prop", "bold=1"},
                2,
                "add: unknown property: bold"},
        Refusal{{"add", "F", "/body", "--type", "paragraph", "--prop", std::string("text=a\x01z")},
                2,
                "add: text must be UTF-8 without control characters"},
        Refusal{{"add", "F", "/body", "--type", "paragraph", "--prop", "text=\xff"},
                2,
                "add: text must be UTF-8"},
        Refusal{{"add", "X", "/body", "--type", "paragraph", "--prop", "text=a"},
                1,
                "add @book.xlsx: paragraphs can only be added to a docx"},
        Refusal{{"add", "@junk.docx", "/body", "--type", "paragraph"}, 1, "malformed package"}));

TEST(Refusals, EveryOtherToolCommandIsNamedAsUnsupported) {
  for (const char* command :
       {"add-part", "batch", "dump", "get", "import", "load_skill", "merge", "move", "query", "raw",
        "raw-set", "refresh", "remove", "set", "swap"}) {
    const CommandOutcome outcome = runCommand({command, "a.docx", "--json"});
    EXPECT_EQ(outcome.exitCode, 2) << command;
    EXPECT_EQ(outcome.err, std::string(command) + ": not supported by this stand-in\n");
    EXPECT_EQ(outcome.out, "{\"ok\":false,\"error\":\"" + std::string(command) +
                               ": not supported by this stand-in\"}\n");
  }
  const CommandOutcome help = runCommand({"help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("stand-in"), std::string::npos);
}

TEST(Validate, ReportsEachProblemOfABrokenPackage) {
  TempDir dir;
  const std::string file = dir.path() + "/broken.pptx";
  ASSERT_EQ(runCommand({"create", file}).exitCode, 0);
  Package deck = *Package::read(file);
  Package broken;
  for (const Part& part : deck.parts()) {
    if (part.name == "ppt/theme/theme1.xml") continue;
    broken.put(part.name,
               part.name == "ppt/slides/slide1.xml" ? "<p:sld><p:cSld>" : *deck.data(part.name));
  }
  broken.put("media/image.bin", "\x89PNG");
  ASSERT_TRUE(broken.write(file, true));

  const CommandOutcome outcome = runCommand({"validate", file, "--json"});
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.err, file + " is not a valid package\n");
  for (const char* problem :
       {"part media/image.bin has no content type",
        "part ppt/slides/slide1.xml is not well-formed XML",
        "ppt/_rels/presentation.xml.rels: rId3 points at missing part ppt/theme/theme1.xml",
        "ppt/slideMasters/_rels/slideMaster1.xml.rels: rId2 points at missing part "
        "ppt/theme/theme1.xml"}) {
    EXPECT_NE(outcome.out.find(problem), std::string::npos) << problem << "\n" << outcome.out;
  }
  EXPECT_TRUE(outcome.out.starts_with("{\"ok\":false,\"file\":\"" + file + "\",\"valid\":false,"))
      << outcome.out;

  dir.write("empty.docx", "");
  const CommandOutcome empty = runCommand({"validate", dir.path() + "/empty.docx"});
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_TRUE(empty.out.starts_with("invalid: " + dir.path() + "/empty.docx\n")) << empty.out;
}

// A write that fails at the very end (a directory stands where the file
// should go) leaves neither a partial document nor a temporary file.
TEST(AtomicWrite, FailedWriteLeavesNoTrace) {
  TempDir dir;
  dir.mkdirs("taken.docx/inside");
  const CommandOutcome outcome = runCommand({"create", dir.path() + "/taken.docx", "--force"});
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.err, "write " + dir.path() + "/taken.docx: is a directory\n");
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"taken.docx"});
  EXPECT_TRUE(fs::is_directory(dir.path() + "/taken.docx/inside"));

  // --force replaces a document by a new, valid one.
  const std::string file = dir.path() + "/doc.docx";
  ASSERT_EQ(runCommand({"create", file}).exitCode, 0);
  ASSERT_EQ(runCommand({"add", file, "/body", "--type", "paragraph", "--prop", "text=x"}).exitCode,
            0);
  ASSERT_EQ(runCommand({"create", file, "--force"}).exitCode, 0);
  EXPECT_EQ(runCommand({"view", file}).out, "");
  EXPECT_EQ(dirEntries(dir.path()), (std::vector<std::string>{"doc.docx", "taken.docx"}));
}

}  // namespace
}  // namespace vlite
