/*
 * Turns the sections read from a document into plain text, a short outline or a complete HTML
 * page. renderView picks one of three internal renderers by mode, and parseViewMode gives the mode
 * for a name. The renderers share the wording of counts and differ by document type in headings,
 * nouns and tables. They build the whole result in memory and change nothing they are given. Only
 * the HTML page escapes its input.
 */
#include "tool/render.h"

namespace vlite {
namespace {

// What the items of a section are called, singular.
std::string_view itemNoun(DocType type) {
  switch (type) {
    case DocType::docx:
      return "paragraph";
    case DocType::xlsx:
      return "cell";
    case DocType::pptx:
      return "text";
  }
  // Reached only when the value is none of the three cases above.
  return "item";
}

std::string counted(std::size_t count, std::string_view noun) {
  // The plural just adds an "s", so 1 gives "1 cell" and 0 gives "0 cells". A noun with an
  // irregular plural would need more than this.
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string renderText(DocType type, const std::vector<Section>& sections) {
  std::string out;
  for (const Section& section : sections) {
    if (type != DocType::docx) {
      // The blank line goes between sections only, since nothing has been written before the first
      // one.
      if (!out.empty()) out += '\n';
      out += "[" + section.title + "]\n";
    }
    for (const Item& item : section.items) {
      // A label "B2" with the text "42" gives "B2", a tab and "42"; an item without a label starts
      // directly with its text.
      if (!item.label.empty()) out += item.label + "\t";
      out += item.text + "\n";
    }
  }
  return out;
}

std::string renderOutline(std::string_view file, DocType type,
                          const std::vector<Section>& sections) {
  std::string out = std::string(file) + ": " + std::string(typeName(type)) + "\n";
  for (const Section& section : sections) {
    out += section.title + ": " + counted(section.items.size(), itemNoun(type)) + "\n";
  }
  return out;
}

// The head is left open so that renderHtml can add the title and close it. The policy blocks every
// load and script and allows only inline styles, so a script or image added to the page would not
// work until the policy changes too.
constexpr std::string_view kPageHead =
    "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" "
    "content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
    "<style>\n"
    "body{margin:0;background:#f4f6f8;color:#1f2328;"
    "font:16px/1.55 system-ui,-apple-system,\"Segoe UI\",sans-serif}\n"
    "main{max-width:860px;margin:0 auto;padding:24px 16px}\n"
    "h1{font-size:22px;margin:0 0 4px;overflow-wrap:anywhere}\n"
    ".kind{color:#596773;margin:0 0 20px}\n"
    "section{background:#fff;border:1px solid #d8dee4;border-radius:6px;"
    "padding:16px 20px;margin:0 0 16px}\n"
    "h2{font-size:16px;margin:0 0 8px;color:#596773}\n"
    "p{margin:0 0 8px;white-space:pre-wrap;overflow-wrap:anywhere}\n"
    "p:empty{min-height:1.55em}\n"
    ".none{color:#8a96a3;font-style:italic}\n"
    "table{border-collapse:collapse;width:100%;font-size:14px}\n"
    "th,td{border-bottom:1px solid #d8dee4;padding:4px 8px;text-align:left;"
    "vertical-align:top;white-space:pre-wrap;overflow-wrap:anywhere}\n"
    "th{width:5em;color:#596773;font-weight:600}\n"
    "</style>\n";

std::string renderHtml(std::string_view file, DocType type, const std::vector<Section>& sections) {
  // Counted in advance because the total is printed above the sections.
  std::size_t itemCount = 0;
  for (const Section& section : sections) itemCount += section.items.size();

  std::string out(kPageHead);
  out += "<title>" + escapeHtml(file) + "</title>\n</head>\n<body>\n<main>\n";
  out += "<h1>" + escapeHtml(file) + "</h1>\n";
  out += "<p class=\"kind\">" + std::string(typeName(type)) + " · " +
         counted(itemCount, itemNoun(type)) + "</p>\n";
  for (const Section& section : sections) {
    out += "<section>\n<h2>" + escapeHtml(section.title) + "</h2>\n";
    if (section.items.empty()) out += "<p class=\"none\">empty</p>\n";
    // An empty spreadsheet section skips the table and takes the other branch, whose loop then
    // adds nothing after the "empty" note.
    if (type == DocType::xlsx && !section.items.empty()) {
      out += "<table>\n";
      for (const Item& item : section.items) {
        out += "<tr><th>" + escapeHtml(item.label) + "</th><td>" + escapeHtml(item.text) +
               "</td></tr>\n";
      }
      out += "</table>\n";
    } else {
      // Line breaks inside a text survive because the style sheet sets pre-wrap on paragraphs, and
      // an empty text still takes up a line through the p:empty rule.
      for (const Item& item : section.items) out += "<p>" + escapeHtml(item.text) + "</p>\n";
    }
    out += "</section>\n";
  }
  return out + "</main>\n</body>\n</html>\n";
}

}  // namespace

std::optional<ViewMode> parseViewMode(std::string_view name) {
  // The match is exact, so "HTML" yields no mode.
  if (name == "text") return ViewMode::text;
  if (name == "outline") return ViewMode::outline;
  if (name == "html") return ViewMode::html;
  return std::nullopt;
}

std::string renderView(ViewMode mode, std::string_view file, DocType type,
                       const std::vector<Section>& sections) {
  switch (mode) {
    case ViewMode::text:
      return renderText(type, sections);
    case ViewMode::outline:
      return renderOutline(file, type, sections);
    case ViewMode::html:
      return renderHtml(file, type, sections);
  }
  return {};
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so the ampersands added here are not escaped again,
  // while "&lt;" in the input becomes "&amp;lt;" and shows as typed. Bytes of multi-byte UTF-8
  // characters never equal these ASCII characters and pass through unchanged.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vlite
