// PresentationML: a presentation part that lists its slide masters and
// slides. Every slide follows a layout, every layout a master, and the
// master takes its colours and fonts from a theme; presentation programs
// refuse a file in which any link of that chain is missing, so even a blank
// deck carries all four kinds of part.
#include <string>

#include "tool/formats.h"
#include "tool/xml.h"

namespace vlite {
namespace {

// Part names are written as zip entry names, with no leading slash. The relationship targets in
// newPptx spell the same locations again relative to each source part's folder, so moving a part
// means changing both its constant and every target that leads to it.
constexpr std::string_view kPresentationPart = "ppt/presentation.xml";
constexpr std::string_view kSlidePart = "ppt/slides/slide1.xml";
constexpr std::string_view kLayoutPart = "ppt/slideLayouts/slideLayout1.xml";
constexpr std::string_view kMasterPart = "ppt/slideMasters/slideMaster1.xml";
constexpr std::string_view kThemePart = "ppt/theme/theme1.xml";

// These are macros and not constants because the compiler joins adjacent string literals, which it
// can't do with string_view objects. That lets each part below be one compile-time string. They
// are undefined again after the last part that uses them.
#define VLITE_XML_DECLARATION "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
#define VLITE_PML_NAMESPACES                                                         \
  "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "               \
  "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" " \
  "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\""
// The shape tree that every slide, layout and master has, here empty.
#define VLITE_EMPTY_SHAPE_TREE                                                                 \
  "<p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>" \
  "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/>"                      \
  "<a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr></p:spTree>"

// A 16:9 deck: 13.333 by 7.5 inches in English Metric Units.
constexpr std::string_view kPresentationXml = VLITE_XML_DECLARATION
    "<p:presentation " VLITE_PML_NAMESPACES
    ">"
    "<p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>"
    "<p:sldIdLst><p:sldId id=\"256\" r:id=\"rId2\"/></p:sldIdLst>"
    "<p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/>"
    "</p:presentation>";

// Nothing in this XML names the layout the slide follows. That link exists only in the slide's
// relationships part, which newPptx writes. The masterClrMapping element makes the slide use the
// colour mapping of its master.
constexpr std::string_view kSlideXml =
    VLITE_XML_DECLARATION "<p:sld " VLITE_PML_NAMESPACES "><p:cSld>" VLITE_EMPTY_SHAPE_TREE
                          "</p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";

// Like the slide, the layout reaches its master only through its relationships part. The master
// also lists the layout by id, so the two refer to each other and both directions must stay in
// step.
constexpr std::string_view kLayoutXml =
    VLITE_XML_DECLARATION "<p:sldLayout " VLITE_PML_NAMESPACES
                          " type=\"blank\" preserve=\"1\">"
                          "<p:cSld name=\"Blank\">" VLITE_EMPTY_SHAPE_TREE
                          "</p:cSld>"
                          "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>";

// The layout id 2147483649 is one above the master id 2147483648 in kPresentationXml, because
// master and layout ids share one number space and must not repeat within a presentation. A second
// layout would need another unused id as well as its own relationship. The r:id here is looked up
// in the master's own relationships, where rId1 is the layout, and not in those of the
// presentation, where rId1 is the master.
constexpr std::string_view kMasterXml = VLITE_XML_DECLARATION
    "<p:sldMaster " VLITE_PML_NAMESPACES "><p:cSld>" VLITE_EMPTY_SHAPE_TREE
    "</p:cSld>"
    "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" "
    "accent2=\"accent2\" accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" "
    "accent6=\"accent6\" hlink=\"hlink\" folHlink=\"folHlink\"/>"
    "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst>"
    "<p:txStyles><p:titleStyle/><p:bodyStyle/><p:otherStyle/></p:txStyles></p:sldMaster>";

// The colour phClr is a placeholder that takes the colour given by whatever refers to the style,
// so one fill can serve every entry of the lists below.
#define VLITE_PLACEHOLDER_FILL "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>"
// A theme must name twelve colours, two fonts and three entries in each of
// the four style lists, even when nothing refers to them.
constexpr std::string_view kThemeXml = VLITE_XML_DECLARATION
    "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"Plain\">"
    "<a:themeElements><a:clrScheme name=\"Plain\">"
    "<a:dk1><a:srgbClr val=\"1F2328\"/></a:dk1><a:lt1><a:srgbClr val=\"FFFFFF\"/></a:lt1>"
    "<a:dk2><a:srgbClr val=\"2D3B45\"/></a:dk2><a:lt2><a:srgbClr val=\"EEF1F4\"/></a:lt2>"
    "<a:accent1><a:srgbClr val=\"2E6FB7\"/></a:accent1>"
    "<a:accent2><a:srgbClr val=\"D9822B\"/></a:accent2>"
    "<a:accent3><a:srgbClr val=\"3C9A5F\"/></a:accent3>"
    "<a:accent4><a:srgbClr val=\"8A5CB8\"/></a:accent4>"
    "<a:accent5><a:srgbClr val=\"C2453D\"/></a:accent5>"
    "<a:accent6><a:srgbClr val=\"3A9EA5\"/></a:accent6>"
    "<a:hlink><a:srgbClr val=\"0B6BCB\"/></a:hlink>"
    "<a:folHlink><a:srgbClr val=\"6B4FA3\"/></a:folHlink></a:clrScheme>"
    "<a:fontScheme name=\"Plain\">"
    "<a:majorFont><a:latin typeface=\"Calibri\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/>"
    "</a:majorFont>"
    "<a:minorFont><a:latin typeface=\"Calibri\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/>"
    "</a:minorFont></a:fontScheme>"
    "<a:fmtScheme name=\"Plain\">"
    "<a:fillStyleLst>" VLITE_PLACEHOLDER_FILL VLITE_PLACEHOLDER_FILL VLITE_PLACEHOLDER_FILL
    "</a:fillStyleLst>"
    "<a:lnStyleLst><a:ln w=\"6350\">" VLITE_PLACEHOLDER_FILL
    "</a:ln><a:ln w=\"12700\">" VLITE_PLACEHOLDER_FILL
    "</a:ln><a:ln w=\"19050\">" VLITE_PLACEHOLDER_FILL
    "</a:ln>"
    "</a:lnStyleLst>"
    "<a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle>"
    "<a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle>"
    "</a:effectStyleLst>"
    "<a:bgFillStyleLst>" VLITE_PLACEHOLDER_FILL VLITE_PLACEHOLDER_FILL VLITE_PLACEHOLDER_FILL
    "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>";

#undef VLITE_PLACEHOLDER_FILL
#undef VLITE_EMPTY_SHAPE_TREE
#undef VLITE_PML_NAMESPACES
#undef VLITE_XML_DECLARATION

constexpr std::string_view kContentTypePrefix = "application/vnd.openxmlformats-officedocument.";

// For example, "theme+xml" becomes "application/vnd.openxmlformats-officedocument.theme+xml".
std::string officeType(std::string_view suffix) {
  return std::string(kContentTypePrefix) + std::string(suffix);
}

// The non-empty text paragraphs of a slide, in the order of its shapes.
Result<void> collectTexts(pugi::xml_node node, std::vector<Item>& items, ContentLimit& limit) {
  // The walk goes depth first in document order, so paragraphs nested in groups or table cells are
  // found wherever they sit. Recursion is as deep as the elements above a paragraph.
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (localName(child.name()) != "p") {
      // A failure from any depth is handed straight up, which ends the whole walk. Items appended
      // before it remain in the vector.
      if (auto collected = collectTexts(child, items, limit); !collected) return collected;
      continue;
    }
    std::string text;
    for (pugi::xml_node run : child.children()) {
      const std::string_view name = localName(run.name());
      // A line break stays inside its paragraph's item: a run "A", a break and a run "B" give the
      // single text "A\nB". A paragraph holding only a break gives "\n", which is not empty and so
      // is kept.
      if (name == "br") text += '\n';
      // Fields such as slide numbers store the text last shown for them in the same child element
      // as a run, so both are read alike.
      if (name == "r" || name == "fld") text += textOf(childNamed(run, "t"));
    }
    if (text.empty()) continue;
    // The label stays empty because slide text has no address of its own. Appending goes through
    // the limit, which can refuse the item and so stop the reading.
    if (auto added = limit.append(items, {"", std::move(text)}); !added) return added;
  }
  return {};
}

}  // namespace

Package newPptx() {
  // PartType holds only views, so these strings must outlive the call to contentTypesXml below.
  const std::string presentation = officeType("presentationml.presentation.main+xml");
  const std::string slide = officeType("presentationml.slide+xml");
  const std::string layout = officeType("presentationml.slideLayout+xml");
  const std::string master = officeType("presentationml.slideMaster+xml");
  const std::string theme = officeType("theme+xml");
  // The package starts with no archive behind it, so every part has to be put here with its bytes.
  // The relationship ids must match the r:id values in the XML constants: in the presentation rId1
  // is the master and rId2 the slide. Targets resolve from the source part's folder, so
  // "../theme/theme1.xml" in the master leads from ppt/slideMasters to ppt/theme/theme1.xml.
  Package package;
  package.put("[Content_Types].xml", contentTypesXml({{kPresentationPart, presentation},
                                                      {kSlidePart, slide},
                                                      {kLayoutPart, layout},
                                                      {kMasterPart, master},
                                                      {kThemePart, theme}}));
  package.put("_rels/.rels", relationshipsXml({{"rId1", "officeDocument", kPresentationPart}}));
  package.put(std::string(kPresentationPart), std::string(kPresentationXml));
  package.put(relationshipsPartOf(kPresentationPart),
              relationshipsXml({{"rId1", "slideMaster", "slideMasters/slideMaster1.xml"},
                                {"rId2", "slide", "slides/slide1.xml"},
                                {"rId3", "theme", "theme/theme1.xml"}}));
  package.put(std::string(kSlidePart), std::string(kSlideXml));
  package.put(relationshipsPartOf(kSlidePart),
              relationshipsXml({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"}}));
  package.put(std::string(kLayoutPart), std::string(kLayoutXml));
  package.put(relationshipsPartOf(kLayoutPart),
              relationshipsXml({{"rId1", "slideMaster", "../slideMasters/slideMaster1.xml"}}));
  package.put(std::string(kMasterPart), std::string(kMasterXml));
  package.put(relationshipsPartOf(kMasterPart),
              relationshipsXml({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"},
                                {"rId2", "theme", "../theme/theme1.xml"}}));
  package.put(std::string(kThemePart), std::string(kThemeXml));
  return package;
}

Result<std::vector<Section>> pptxContent(const Package& package, std::string_view mainPart,
                                         ContentLimit& limit) {
  // Slides come from the presentation's own list and not from a scan of the package's part names,
  // so a slide part that the list leaves out is not shown.
  auto slides = listedParts(package, mainPart, "sldIdLst", "sldId");
  if (!slides) return slides.error();
  std::vector<Section> sections;
  for (const ListedPart& slide : *slides) {
    // The document is local to the loop body, so only one parsed slide is held at a time.
    pugi::xml_document doc;
    if (auto loaded = loadPart(doc, package, slide.part); !loaded) return loaded.error();
    // The title is built before the section is added, so the first slide sees a size of 0 and
    // becomes "Slide 1". The number is the position in the list, whatever the part is called. The
    // reference is good only until the next emplace_back, which may move the sections.
    Section& section =
        sections.emplace_back(Section{"Slide " + std::to_string(sections.size() + 1), {}});
    // One limit is passed along for all slides, so it applies to the deck as a whole. A slide
    // without text keeps its section with no items, which keeps the numbering in step with the
    // list.
    if (auto collected = collectTexts(doc.document_element(), section.items, limit); !collected) {
      return collected.error();
    }
  }
  return sections;
}

void checkPptx(const Package& package, std::string_view mainPart,
               std::vector<std::string>& problems) {
  // Findings are added to the problems vector and not returned, so the slides are checked even
  // when the masters already had something to report.
  checkListedParts(package, mainPart, "sldMasterIdLst", "sldMasterId", "slide master", true,
                   problems);
  checkListedParts(package, mainPart, "sldIdLst", "sldId", "slide", false, problems);
}

}  // namespace vlite
