// WordprocessingML: a document part whose body holds paragraphs (also inside
// tables and content controls), each made of runs of text.
#include <string>

#include "tool/failure.h"
#include "tool/formats.h"
#include "tool/xml.h"

namespace vlite {
namespace {

constexpr std::string_view kDocumentPart = "word/document.xml";
constexpr std::string_view kStylesPart = "word/styles.xml";

constexpr std::string_view kDocumentXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<w:body><w:sectPr>"
    "<w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
    "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" "
    "w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/>"
    "</w:sectPr></w:body></w:document>";

// Defaults that make a new document look like an ordinary one rather than
// whatever a suite falls back to without styles.
constexpr std::string_view kStylesXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:docDefaults><w:rPrDefault><w:rPr>"
    "<w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/>"
    "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/>"
    "</w:rPr></w:rPrDefault>"
    "<w:pPrDefault><w:pPr><w:spacing w:after=\"160\" w:line=\"264\" w:lineRule=\"auto\"/>"
    "</w:pPr></w:pPrDefault></w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
    "</w:style></w:styles>";

// The text of one paragraph: its runs' text, tabs and breaks, in order.
// Deleted text and field instructions use other element names and are left
// out, as a reader of the document would not see them.
void appendParagraphText(pugi::xml_node node, std::string& text) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = localName(child.name());
    if (name == "t") {
      text += textOf(child);
    } else if (name == "tab") {
      text += '\t';
    } else if (name == "br" || name == "cr") {
      text += '\n';
    } else if (name != "p") {  // a nested paragraph (a text box) is no part of this one
      appendParagraphText(child, text);
    }
  }
}

Result<void> collectParagraphs(pugi::xml_node node, std::vector<Item>& items, ContentLimit& limit) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (localName(child.name()) == "p") {
      Item item;
      appendParagraphText(child, item.text);
      if (auto added = limit.append(items, std::move(item)); !added) return added;
    } else if (auto collected = collectParagraphs(child, items, limit); !collected) {
      return collected;
    }
  }
  return {};
}

// Fills a new run with `text`: its pieces as text elements, each tab as a
// tab element and each line break (LF, CRLF or CR) as a break element, which
// is how every reader of the document sees a tab or a new line; a line feed
// inside a text element is only white space to most of them. False when the
// parser's memory budget left a node unmade.
bool appendRunText(pugi::xml_node run, const std::string& prefix, std::string_view text) {
  if (!run) return false;
  for (;;) {
    const std::size_t stop = text.find_first_of("\t\r\n");
    const std::string_view piece = text.substr(0, stop);
    if (!piece.empty()) {
      pugi::xml_node textNode = run.append_child((prefix + "t").c_str());
      if (!textNode.append_attribute("xml:space").set_value("preserve") ||
          !textNode.append_child(pugi::node_pcdata).set_value(std::string(piece).c_str())) {
        return false;
      }
    }
    if (stop == std::string_view::npos) return true;
    const char separator = text[stop];
    if (!run.append_child((prefix + (separator == '\t' ? "tab" : "br")).c_str())) return false;
    const bool crlf = separator == '\r' && text.substr(stop + 1).starts_with('\n');
    text.remove_prefix(stop + (crlf ? 2 : 1));
  }
}

}  // namespace

Package newDocx() {
  Package package;
  package.put("[Content_Types].xml",
              contentTypesXml({{kDocumentPart,
                                "application/vnd.openxmlformats-officedocument.wordprocessingml."
                                "document.main+xml"},
                               {kStylesPart,
                                "application/vnd.openxmlformats-officedocument.wordprocessingml."
                                "styles+xml"}}));
  package.put("_rels/.rels", relationshipsXml({{"rId1", "officeDocument", kDocumentPart}}));
  package.put(std::string(kDocumentPart), std::string(kDocumentXml));
  package.put(relationshipsPartOf(kDocumentPart),
              relationshipsXml({{"rId1", "styles", "styles.xml"}}));
  package.put(std::string(kStylesPart), std::string(kStylesXml));
  return package;
}

Result<std::vector<Section>> docxContent(const Package& package, std::string_view mainPart,
                                         ContentLimit& limit) {
  pugi::xml_document doc;
  if (auto loaded = loadPart(doc, package, mainPart); !loaded) return loaded.error();
  const pugi::xml_node body = childNamed(doc.document_element(), "body");
  if (!body) return fail("the document has no body");
  Section section{"body", {}};
  if (auto collected = collectParagraphs(body, section.items, limit); !collected) {
    return collected.error();
  }
  return std::vector<Section>{std::move(section)};
}

Result<void> appendDocxParagraph(Package& package, std::string_view mainPart,
                                 std::string_view text) {
  pugi::xml_document doc;
  if (auto loaded = loadPart(doc, package, mainPart); !loaded) return loaded.error();
  pugi::xml_node body = childNamed(doc.document_element(), "body");
  if (!body) return fail("the document has no body");

  // New elements take the body's prefix, whatever the producer chose.
  const std::string_view bodyName = body.name();
  const std::string prefix(bodyName.substr(0, bodyName.size() - localName(body.name()).size()));
  // Section properties must stay the body's last child.
  const pugi::xml_node sectionProperties = childNamed(body, "sectPr");
  pugi::xml_node paragraph = sectionProperties
                                 ? body.insert_child_before(pugi::node_element, sectionProperties)
                                 : body.append_child(pugi::node_element);
  if (!paragraph.set_name((prefix + "p").c_str()) ||
      !appendRunText(paragraph.append_child((prefix + "r").c_str()), prefix, text)) {
    return fail("the document is too large to change");
  }

  package.put(std::string(mainPart), toXml(doc));
  return {};
}

void checkDocx(const Package& package, std::string_view mainPart,
               std::vector<std::string>& problems) {
  pugi::xml_document doc;
  if (!loadPart(doc, package, mainPart)) return;  // reported by the generic checks
  if (localName(doc.document_element().name()) != "document" ||
      !childNamed(doc.document_element(), "body")) {
    problems.push_back(std::string(mainPart) + " has no document body");
  }
}

}  // namespace vlite
