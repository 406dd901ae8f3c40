// The XML reader against libxml2's reader on the well-formed parts of the real fixtures: both
// must see the same elements in the same order with the same text between them.

#include <libxml/xmlreader.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/text/utf8.hpp"
#include "pdf/xml_reader.hpp"
#include "pdf/zip_archive.hpp"

namespace tessary::pdf {
namespace {

// "S:name" for an element's start, "E:name" for its end (an empty element gives both) and
// "T:text" for all text between two of those, CDATA and references included. White space
// outside the document element is no character data, and libxml2 does not report it.
class Stream {
 public:
  void start(std::string_view name) {
    flush();
    events_.push_back("S:" + std::string(name));
    ++depth_;
  }
  void end(std::string_view name) {
    flush();
    events_.push_back("E:" + std::string(name));
    --depth_;
  }
  void text(std::string_view text) {
    if (depth_ > 0) text_ += text;
  }
  std::vector<std::string> done() {
    flush();
    return std::move(events_);
  }

 private:
  void flush() {
    if (!text_.empty()) events_.push_back("T:" + text_);
    text_.clear();
  }
  std::vector<std::string> events_;
  std::string text_;
  int depth_ = 0;
};

std::vector<std::string> ours(std::string_view xml) {
  using Kind = XmlEvent::Kind;
  Stream stream;
  XmlReader reader(xml);
  for (;;) {
    const XmlEvent event = reader.next();
    switch (event.kind) {
      case Kind::kStartTag:
        stream.start(event.name);
        break;
      case Kind::kEmptyTag:
        stream.start(event.name);
        stream.end(event.name);
        break;
      case Kind::kEndTag:
        stream.end(event.name);
        break;
      case Kind::kText:
      case Kind::kCData:
        stream.text(event.text);
        break;
      case Kind::kReference: {
        std::string reason;
        const char32_t c = xml_reference_char(event.name, reason);
        EXPECT_NE(c, 0u) << event.name << " " << reason;
        std::string utf8;
        text::utf8_append(utf8, c);
        stream.text(utf8);
        break;
      }
      case Kind::kError:
        ADD_FAILURE() << "our reader failed: " << event.text;
        return stream.done();
      case Kind::kEnd:
        return stream.done();
      default:
        break;
    }
  }
}

std::vector<std::string> libxml2(const std::string& xml) {
  Stream stream;
  xmlTextReaderPtr reader = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr,
                                               "UTF-8", XML_PARSE_NONET);
  if (reader == nullptr) {
    ADD_FAILURE() << "libxml2 could not start";
    return {};
  }
  int step = 0;
  while ((step = xmlTextReaderRead(reader)) == 1) {
    const auto name = [&] {
      return std::string(reinterpret_cast<const char*>(xmlTextReaderConstName(reader)));
    };
    switch (xmlTextReaderNodeType(reader)) {
      case XML_READER_TYPE_ELEMENT:
        stream.start(name());
        if (xmlTextReaderIsEmptyElement(reader)) stream.end(name());
        break;
      case XML_READER_TYPE_END_ELEMENT:
        stream.end(name());
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        stream.text(reinterpret_cast<const char*>(xmlTextReaderConstValue(reader)));
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(step, 0) << "libxml2 failed";
  xmlFreeTextReader(reader);
  return stream.done();
}

std::string fixture(std::string_view name) {
  std::ifstream in(std::string(PDF_FIXTURES) + "/" + std::string(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(XmlReaderAgainstLibxml2, TheFixturePartsReadTheSame) {
  std::size_t parts = 0;
  for (const char* document : {"letter.docx", "ledger.xlsx"}) {
    const std::string bytes = fixture(document);
    auto archive = ZipArchive::open(bytes, document);
    ASSERT_TRUE(archive.has_value()) << archive.error();
    auto names = archive->names();
    ASSERT_TRUE(names.has_value()) << names.error();
    for (const std::string& name : *names) {
      if (!name.ends_with(".xml") && !name.ends_with(".rels")) continue;
      auto xml = archive->read(name, 64 << 20);
      ASSERT_TRUE(xml.has_value() && xml->has_value()) << document << " " << name;
      const auto expected = libxml2(**xml);
      EXPECT_FALSE(expected.empty()) << name;
      EXPECT_EQ(ours(**xml), expected) << document << " " << name;
      ++parts;
    }
  }
  // Both documents' bodies, styles, relationships and sheets.
  EXPECT_GE(parts, 10u);
}

// Text that only a careful reader gets right: references of every kind, CDATA beside text, line
// ends, a namespace prefix and an internal subset that is skipped. (libxml2 keeps a CR LF inside
// CDATA where XML makes it a line feed, so the CDATA here holds a plain one.)
TEST(XmlReaderAgainstLibxml2, AHandWrittenDocumentReadsTheSame) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<!DOCTYPE w [ <!ELEMENT w ANY> ]>\r\n"
      "<w:doc xmlns:w=\"urn:w\"><w:t xml:space=\"preserve\"> a&amp;b&lt;&#x15F;&#351;\r\n"
      "c</w:t><w:t><![CDATA[x<y\nz]]>tail\rend</w:t><!-- note --><w:br/><?pi data?>"
      "<w:t>\xC4\xB0stanbul &quot;&apos;&gt;</w:t></w:doc>";
  EXPECT_EQ(ours(xml), libxml2(xml));
}

}  // namespace
}  // namespace tessary::pdf
