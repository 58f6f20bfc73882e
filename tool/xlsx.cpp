// SpreadsheetML: a workbook part that lists its sheets, one part per sheet
// holding rows of cells, and a shared table for most of the cells' text.
#include <charconv>
#include <string>

#include "tool/formats.h"
#include "tool/xml.h"

namespace vlite {
namespace {

// Part names here are full paths inside the package, while the workbook's relationships in newXlsx
// name their targets relative to xl/, so "worksheets/sheet1.xml" there must resolve to kSheetPart.
// Moving a part means changing both.
constexpr std::string_view kWorkbookPart = "xl/workbook.xml";
constexpr std::string_view kSheetPart = "xl/worksheets/sheet1.xml";
constexpr std::string_view kStylesPart = "xl/styles.xml";

// The sheet's r:id has to match the id that newXlsx gives the worksheet relationship; that id is
// the only link from the sheet's name to its part.
constexpr std::string_view kWorkbookXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";

// The empty sheetData makes a new workbook read back as one section, "Sheet1", without items.
constexpr std::string_view kSheetXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<sheetData/></worksheet>";

// The smallest style sheet that spreadsheet applications accept without
// offering to repair the file: one font, the two fills every workbook
// reserves, one border and one cell format.
constexpr std::string_view kStylesXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
    "</cellStyleXfs>"
    "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "</cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "</styleSheet>";

// The text of a shared string or inline string: all its runs, without the
// phonetic hints that some East Asian workbooks carry beside the text.
void appendStringText(pugi::xml_node node, std::string& text) {
  // Formatted text nests its pieces, so <si><r><t>Ab</t></r><r><t>c</t></r></si> is gathered by
  // recursion, in document order, as "Abc". The recursion stays shallow because loadPart refuses
  // parts nested too deep.
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = localName(child.name());
    if (name == "t") {
      text += textOf(child);
    } else if (name != "rPh") {
      appendStringText(child, text);
    }
  }
}

// Cells refer to shared strings by position, so the order of the result matters. A workbook
// without such a table gives an empty vector, not an error.
Result<std::vector<std::string>> sharedStrings(const Package& package, std::string_view mainPart) {
  auto relationships = relationshipsOf(package, mainPart);
  if (!relationships) return relationships.error();
  std::vector<std::string> strings;
  for (const Relationship& relationship : *relationships) {
    if (relationship.kind != "sharedStrings" || relationship.external) continue;
    pugi::xml_document doc;
    if (auto loaded = loadPart(doc, package, relationship.target); !loaded) return loaded.error();
    for (pugi::xml_node item : childrenNamed(doc.document_element(), "si")) {
      // The entry is added before its text is read, so an item without text still takes its place
      // and later indexes do not shift.
      appendStringText(item, strings.emplace_back());
    }
  }
  return strings;
}

// What a cell shows, as far as the file says without computing anything:
// the cached value of a formula, the text of a shared or inline string.
std::string cellValue(pugi::xml_node cell, const std::vector<std::string>& strings) {
  // A cell without a type attribute gives an empty view here and falls through to the last return,
  // which is the usual path for numbers.
  const std::string_view type = cell.attribute("t").value();
  if (type == "inlineStr") {
    std::string text;
    appendStringText(childNamed(cell, "is"), text);
    return text;
  }
  const std::string value = textOf(childNamed(cell, "v"));
  if (type == "s") {
    std::size_t index = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), index);
    // The whole value must be a number within the table: with three strings, "2" gives the last
    // one, while "3", "-1" and "2x" are shown as they stand instead of failing the document.
    return error == std::errc() && end == value.data() + value.size() && index < strings.size()
               ? strings[index]
               : value;
  }
  if (type == "b") return value == "1" ? "TRUE" : "FALSE";
  // Number formats are not consulted, so 0.5 formatted as a percentage shows as 0.5 and a date
  // stored as a number shows that number.
  return value;
}

}  // namespace

Package newXlsx() {
  Package package;
  package.put("[Content_Types].xml",
              contentTypesXml(
                  {{kWorkbookPart,
                    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"},
                   {kSheetPart,
                    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"},
                   {kStylesPart,
                    "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"}}));
  package.put("_rels/.rels", relationshipsXml({{"rId1", "officeDocument", kWorkbookPart}}));
  package.put(std::string(kWorkbookPart), std::string(kWorkbookXml));
  package.put(relationshipsPartOf(kWorkbookPart),
              relationshipsXml({{"rId1", "worksheet", "worksheets/sheet1.xml"},
                                {"rId2", "styles", "styles.xml"}}));
  package.put(std::string(kSheetPart), std::string(kSheetXml));
  package.put(std::string(kStylesPart), std::string(kStylesXml));
  return package;
}

// Shared strings are read first because cells in every sheet may point into them. An error at any
// step returns no sections, not even those already read.
Result<std::vector<Section>> xlsxContent(const Package& package, std::string_view mainPart,
                                         ContentLimit& limit) {
  auto strings = sharedStrings(package, mainPart);
  if (!strings) return strings.error();
  auto sheets = listedParts(package, mainPart, "sheets", "sheet");
  if (!sheets) return sheets.error();
  std::vector<Section> sections;
  for (const ListedPart& sheet : *sheets) {
    // Declared inside the loop so that each sheet's tree is freed before the next is parsed; all
    // live trees share one memory budget.
    pugi::xml_document doc;
    if (auto loaded = loadPart(doc, package, sheet.part); !loaded) return loaded.error();
    // Added before any cell is read, so an empty sheet still appears. The reference stays valid
    // because the vector grows only on the next pass.
    Section& section = sections.emplace_back(Section{sheet.name, {}});
    for (pugi::xml_node row :
         childrenNamed(childNamed(doc.document_element(), "sheetData"), "row")) {
      for (pugi::xml_node cell : childrenNamed(row, "c")) {
        std::string value = cellValue(cell, *strings);
        // Cells that carry only formatting have no value; skipping them here keeps them out of the
        // output and from being passed to the limit.
        if (value.empty()) continue;
        if (auto added =
                limit.append(section.items, {cell.attribute("r").value(), std::move(value)});
            !added) {
          return added.error();
        }
      }
    }
  }
  return sections;
}

// Names the same list elements as xlsxContent, so the check and the reader look at the same
// sheets.
void checkXlsx(const Package& package, std::string_view mainPart,
               std::vector<std::string>& problems) {
  checkListedParts(package, mainPart, "sheets", "sheet", "sheet", true, problems);
}

}  // namespace vlite
