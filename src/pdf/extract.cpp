/*
 * Turns a document's bytes into plain text. extract_text picks a reader by the leading bytes, and
 * a ZIP goes on to route_archive, which looks inside to tell UDF, Word and Excel files apart. The
 * reader chosen there opens the archive again by itself, pulls events from an XmlReader and keeps
 * flags that say whether the current text counts. UDF is read strictly, so malformed XML is an
 * error, while the Word and Excel readers stop at that point and keep what they have gathered.
 */
#include "pdf/extract.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "pdf/cp1254.hpp"
#include "pdf/rtf.hpp"
#include "pdf/xml_reader.hpp"
#include "pdf/zip_archive.hpp"

namespace tessary::pdf {

namespace {

using Kind = XmlEvent::Kind;

// Used both for the search for a zero byte in plain text and for the part of content.xml read to
// recognise a UDF file.
constexpr std::size_t kSniffWindow = 8192;
constexpr char kContentXml[] = "content.xml";
constexpr char kWordBody[] = "word/document.xml";
constexpr char kSharedStrings[] = "xl/sharedStrings.xml";

std::string too_large_message() {
  return fmt::format("the text is larger than {} bytes", kMaxText);
}

// Appends the character of a predefined entity or a valid character reference; anything else
// gives nothing (well-formed Office parts hold neither).
void append_office_reference(std::string& out, std::string_view name) {
  // The reason is dropped: in Office parts a bad reference is skipped, whereas extract_udf_text
  // reports it.
  std::string reason;
  if (const char32_t c = xml_reference_char(name, reason); c != 0) text::utf8_append(out, c);
}

ExtractResult plain_text(std::string_view bytes) { return utf8_or_cp1254(bytes); }

ExtractResult route_archive(std::string_view bytes) {
  // A failure in this first look is passed over, because the archive may still be a Word or Excel
  // file. If it cannot be opened at all, the second open below supplies the error.
  if (auto archive = ZipArchive::open(bytes, "archive")) {
    if (auto head = archive->read(kContentXml, kSniffWindow, false); head && *head) {
      if (extract_is_uyap_template(**head)) return extract_udf_text(bytes);
    }
  }
  auto archive = ZipArchive::open(bytes, "document");
  if (!archive) return std::unexpected(archive.error());
  auto names = archive->names();
  if (!names) return std::unexpected(fmt::format("not a readable document: {}", names.error()));
  bool excel = false;
  for (const auto& name : *names) {
    // Returns at once, while "xl/" is only noted, so an archive holding both is read as Word
    // whatever the order of its entries.
    if (name == kWordBody) return extract_docx_text(bytes);
    if (name.size() >= 3 && name.starts_with("xl/")) excel = true;
  }
  if (excel) return extract_xlsx_text(bytes);
  return std::unexpected(std::string("that archive is not a document we can read"));
}

// The index of a shared cell: trimmed, unsigned decimal, a leading '+' allowed.
std::optional<std::size_t> shared_index(std::string_view v) {
  const auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!v.empty() && is_ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_ws(v.back())) v.remove_suffix(1);
  if (v.starts_with('+')) v.remove_prefix(1);
  // After one optional '+' a digit must follow: "+3" gives 3, while "+" and "++3" give nothing.
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  std::size_t n = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Rejects an index too large for size_t and one with trailing characters, such as "3x".
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

// Builds the table that shared cells index into. An entry may hold its text in several t elements,
// as formatted runs do, and they are joined until the closing si.
std::vector<std::string> shared_strings(std::string_view xml) {
  std::vector<std::string> table;
  std::string current;
  bool in_si = false;
  bool in_t = false;
  XmlReader reader(xml);
  while (true) {
    XmlEvent e = reader.next();
    if (e.kind == Kind::kEnd || e.kind == Kind::kError) break;
    const std::string_view local = xml_local_name(e.name);
    if (e.kind == Kind::kStartTag) {
      if (local == "si") {
        current.clear();
        in_si = true;
      } else if (local == "t") {
        in_t = true;
      }
    } else if (e.kind == Kind::kEndTag) {
      if (local == "t") {
        in_t = false;
      } else if (local == "si") {
        // Pushed even when no text was gathered, because cells refer to entries by position and a
        // dropped one would shift those after it.
        table.push_back(std::move(current));
        current.clear();
        in_si = false;
      }
    } else if (in_si && in_t) {
      if (e.kind == Kind::kText) current += e.text;
      if (e.kind == Kind::kReference) append_office_reference(current, e.name);
    }
  }
  return table;
}

// Appends the rows of one worksheet to `out`; false when the text would pass `kMaxText`.
bool worksheet_text(std::string_view xml, const std::vector<std::string>& table, std::string& out) {
  bool in_v = false;
  bool in_t = false;
  bool shared = false;
  std::string value;
  std::string row;
  bool row_has_cells = false;
  XmlReader reader(xml);
  while (true) {
    XmlEvent e = reader.next();
    if (e.kind == Kind::kEnd || e.kind == Kind::kError) break;
    const std::string_view local = xml_local_name(e.name);
    switch (e.kind) {
      case Kind::kStartTag:
        if (local == "c") {
          std::string_view t;
          // Type "s" means that the value is an index into the shared strings. The flag is set
          // anew at each opening cell tag, so it does not carry over from the cell before.
          shared = xml_attribute(e.attributes, "t", t) && t == "s";
          value.clear();
        } else if (local == "v") {
          in_v = true;
        } else if (local == "t") {
          in_t = true;
        }
        break;
      case Kind::kEndTag:
        if (local == "v") {
          in_v = false;
        } else if (local == "t") {
          in_t = false;
        } else if (local == "c") {
          std::string_view cell = value;
          if (shared) {
            const auto index = shared_index(value);
            // An index that is unreadable or past the table gives an empty cell, which still takes
            // its place in the row.
            cell = index && *index < table.size() ? std::string_view(table[*index])
                                                  : std::string_view();
          }
          // Checked before appending; the 2 leaves room for the tab before this cell and the line
          // feed that ends the row.
          if (out.size() + row.size() + cell.size() + 2 > kMaxText) return false;
          // A flag is needed because the row may still be empty after its first cell: an empty
          // cell and then "x" must give "\tx".
          if (row_has_cells) row.push_back('\t');
          row.append(cell);
          row_has_cells = true;
        } else if (local == "row") {
          row.push_back('\n');
          out += row;
          row.clear();
          row_has_cells = false;
        }
        break;
      case Kind::kText:
        if (in_v || in_t) value += e.text;
        break;
      case Kind::kReference:
        if (in_v || in_t) append_office_reference(value, e.name);
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

// Signatures are tested first and plain text last, since an RTF file, for example, could also pass
// as text without zero bytes. A zero byte beyond the first 8192 bytes is not noticed here.
ExtractResult extract_text(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(std::string("unrecognised document format"));
  if (bytes.starts_with("%PDF")) return extract_pdf_text(bytes);
  if (bytes.starts_with(std::string_view("PK\x03\x04", 4))) return route_archive(bytes);
  if (bytes.starts_with("{\\rtf")) return rtf_to_text(bytes);
  if (bytes.substr(0, kSniffWindow).find('\0') == std::string_view::npos) {
    return plain_text(bytes);
  }
  return std::unexpected(std::string("unrecognised document format"));
}

// Looks no further than the first element, so a head cut off in mid-document is enough, provided
// the cut comes after that tag. Declarations, comments, processing instructions and white space
// may come before it; other text, a DOCTYPE, an error or the end of input answers false.
bool extract_is_uyap_template(std::string_view head) {
  // The head may end in the middle of a multi-byte character; lossy decoding gives the reader
  // valid UTF-8 all the same.
  const std::string text = text::utf8_lossy(head);
  XmlReader reader(text);
  while (true) {
    const XmlEvent e = reader.next();
    switch (e.kind) {
      case Kind::kDeclaration:
      case Kind::kComment:
      case Kind::kProcessingInstruction:
        continue;
      case Kind::kText:
        if (e.text.find_first_not_of(" \t\n\f\r") == std::string::npos) continue;
        return false;
      case Kind::kStartTag:
      case Kind::kEmptyTag:
        return xml_local_name(e.name) == "template";
      default:
        return false;
    }
  }
}

std::string extract_clean_udf_text(std::string_view text) {
  // Removed before the filtering, so only a line feed that is the very last byte goes: "a\n"
  // becomes "a", but "a\n" followed by U+200B keeps its line feed.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+200B is E2 80 8B, U+FFFC is EF BF BC.
    const std::string_view at = text.substr(i, 3);
    if (at == "\xE2\x80\x8B" || at == "\xEF\xBF\xBC") {
      // Two here and one from the loop step over the three bytes of the character.
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Returns the text of the first content element directly below the root, including text in
// elements nested inside it. Depth is 1 within the root and 2 within its children.
ExtractResult extract_udf_text(std::string_view bytes) {
  auto archive = ZipArchive::open(bytes, ".udf");
  if (!archive) return std::unexpected(archive.error());
  auto body = archive->read(kContentXml, kMaxInput);
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::unexpected(fmt::format("no {} inside the file", kContentXml));
  const std::string& xml = **body;
  const std::string doctype = fmt::format("DOCTYPE is not allowed in {}", kContentXml);
  // Searched in the raw text before parsing, so a declaration is refused with its own message and
  // not as a file that is no UYAP document. The match is on bytes alone and also hits these words
  // inside CDATA.
  if (xml.find("<!DOCTYPE") != std::string::npos || xml.find("<!ENTITY") != std::string::npos) {
    return std::unexpected(doctype);
  }
  if (!extract_is_uyap_template(xml)) {
    return std::unexpected(std::string("that archive is not a UYAP document"));
  }
  int depth = 0;
  bool inside = false;
  bool found = false;
  std::string buffer;
  XmlReader reader(xml);
  while (true) {
    XmlEvent e = reader.next();
    const std::string_view local = xml_local_name(e.name);
    switch (e.kind) {
      case Kind::kStartTag:
        ++depth;
        // The depth test keeps a content element deeper in the tree from starting the capture.
        if (depth == 2 && local == "content") inside = found = true;
        break;
      case Kind::kEmptyTag:
        // A self-closed element does not raise the depth, so a child of the root is seen at 1.
        // Here the content is present but empty, which is a success with no text.
        if (depth == 1 && local == "content") return std::string();
        break;
      case Kind::kEndTag:
        // Stops at the closing tag of the content element itself, so what follows it is neither
        // collected nor checked. Nested closing tags come at depth 3 or more and only lower the
        // depth.
        if (inside && depth == 2) return extract_clean_udf_text(buffer);
        if (depth > 0) --depth;
        break;
      case Kind::kText:
      case Kind::kCData:
        if (inside) buffer += e.text;
        break;
      case Kind::kReference:
        if (inside) {
          std::string reason;
          const char32_t c = xml_reference_char(e.name, reason);
          // A filled reason means a malformed character reference; zero without a reason means a
          // named entity that is not predefined.
          if (!reason.empty())
            return std::unexpected(fmt::format("bad character reference: {}", reason));
          if (c == 0) {
            return std::unexpected(
                fmt::format("entity reference is not allowed in {}", kContentXml));
          }
          text::utf8_append(buffer, c);
        }
        break;
      case Kind::kDoctype:
        return std::unexpected(doctype);
      case Kind::kEnd:
        if (found) return extract_clean_udf_text(buffer);
        return std::unexpected(fmt::format("no <content> block inside {}", kContentXml));
      case Kind::kError:
        return std::unexpected(fmt::format("malformed {}: {}", kContentXml, e.text));
      default:
        break;
    }
  }
}

// Collects the text of t elements in document order, with a line feed at the end of each
// paragraph: a paragraph with "A", a tab and "B" gives "A\tB\n". White space between other
// elements is ignored because in_t is false there.
ExtractResult extract_docx_text(std::string_view bytes) {
  auto archive = ZipArchive::open(bytes, ".docx");
  if (!archive) return std::unexpected(archive.error());
  auto body = archive->read(kWordBody, kMaxInput);
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::unexpected(fmt::format("no {} inside the file", kWordBody));
  std::string out;
  bool in_t = false;
  XmlReader reader(**body);
  while (true) {
    XmlEvent e = reader.next();
    // An error ends the loop just as the end does, so a damaged body yields the text before the
    // damage.
    if (e.kind == Kind::kEnd || e.kind == Kind::kError) break;
    const std::string_view local = xml_local_name(e.name);
    switch (e.kind) {
      case Kind::kStartTag:
        if (local == "t") in_t = true;
        if (local == "tab") out.push_back('\t');
        break;
      case Kind::kEmptyTag:
        if (local == "br") out.push_back('\n');
        if (local == "tab") out.push_back('\t');
        break;
      case Kind::kEndTag:
        if (local == "p") out.push_back('\n');
        if (local == "t") in_t = false;
        break;
      case Kind::kText:
        if (in_t) out += e.text;
        break;
      case Kind::kReference:
        if (in_t) append_office_reference(out, e.name);
        break;
      default:
        break;
    }
  }
  return out;
}

ExtractResult extract_xlsx_text(std::string_view bytes) {
  auto archive = ZipArchive::open(bytes, ".xlsx");
  if (!archive) return std::unexpected(archive.error());
  auto strings_part = archive->read(kSharedStrings, kMaxInput);
  if (!strings_part) return std::unexpected(strings_part.error());
  // A workbook may have no shared strings part, for instance when its cells hold only numbers;
  // shared cells then come out empty.
  const std::vector<std::string> table =
      *strings_part ? shared_strings(**strings_part) : std::vector<std::string>();
  auto names = archive->names();
  if (!names) return std::unexpected(fmt::format("not a readable .xlsx: {}", names.error()));
  std::vector<std::string> sheets;
  for (auto& name : *names) {
    if (name.starts_with("xl/worksheets/") && name.ends_with(".xml")) sheets.push_back(name);
  }
  if (sheets.empty()) return std::unexpected(std::string("no worksheets inside the file"));
  // Makes the output independent of the order of entries in the archive. The order is by bytes, so
  // sheet10.xml comes before sheet2.xml.
  std::sort(sheets.begin(), sheets.end());
  std::string out;
  for (const auto& sheet : sheets) {
    auto xml = archive->read(sheet, kMaxInput);
    if (!xml) return std::unexpected(xml.error());
    if (!*xml) continue;
    // out is passed on from sheet to sheet, so kMaxText bounds the whole workbook, and passing it
    // discards the text gathered so far.
    if (!worksheet_text(**xml, table, out)) return std::unexpected(too_large_message());
  }
  return out;
}

}  // namespace tessary::pdf
