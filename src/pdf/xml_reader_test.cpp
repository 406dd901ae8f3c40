/*
 * Turns the events of the XML reader into a list of short strings and compares it with the
 * expected list, so one assertion covers kinds, order and content. The helper drops the text of an
 * error, so the depth limit test drives the reader itself to see the message. The functions for
 * local names, attributes and character references are called directly.
 */
#include "pdf/xml_reader.hpp"

#include <gtest/gtest.h>

namespace tessary::pdf {
namespace {

using Kind = XmlEvent::Kind;

// Events as short strings: "S:name", "E:name", "/:name", "T:text", "C:text", "R:name", "D", ...
std::vector<std::string> events(std::string_view xml) {
  std::vector<std::string> out;
  XmlReader reader(xml);
  // The bound makes a reader that stops advancing fail its comparison instead of hanging the test;
  // it lies well above the events that these inputs give.
  for (int guard = 0; guard < 10000; ++guard) {
    const XmlEvent e = reader.next();
    switch (e.kind) {
      case Kind::kDeclaration:
        out.push_back("X");
        break;
      case Kind::kProcessingInstruction:
        out.push_back("P");
        break;
      case Kind::kComment:
        out.push_back("!");
        break;
      case Kind::kDoctype:
        out.push_back("D");
        break;
      case Kind::kStartTag:
        out.push_back("S:" + std::string(e.name));
        break;
      case Kind::kEmptyTag:
        out.push_back("E:" + std::string(e.name));
        break;
      case Kind::kEndTag:
        out.push_back("/:" + std::string(e.name));
        break;
      case Kind::kText:
        out.push_back("T:" + e.text);
        break;
      case Kind::kCData:
        out.push_back("C:" + e.text);
        break;
      case Kind::kReference:
        out.push_back("R:" + std::string(e.name));
        break;
      case Kind::kError:
        out.push_back("error");
        return out;
      case Kind::kEnd:
        return out;
    }
  }
  return out;
}

using V = std::vector<std::string>;

TEST(XmlReaderTest, ReportsEveryKindOfEvent) {
  // The expected list stands in parentheses because the preprocessor would otherwise split the
  // macro's arguments at the commas inside its braces.
  EXPECT_EQ(events("<?xml version=\"1.0\"?><?pi x?><!-- c --><a x='1>'><b/>t\r\nu\rv"
                   "<![CDATA[a\r\nb<]]>&amp;&#x15F;</a>"),
            (V{"X", "P", "!", "S:a", "E:b", "T:t\nu\nv", "C:a\nb<", "R:amp", "R:#x15F", "/:a"}));
}

TEST(XmlReaderTest, SkipsTheDoctypeWithItsInternalSubset) {
  // Both entity values hold a '>', one of them after a ']', so the declaration ends in the right
  // place only if quotes are honoured. The entity is then reported by name, not replaced by its
  // value.
  EXPECT_EQ(events("<!DOCTYPE x [<!ENTITY a \"]>\"><!ENTITY b 'c>'>]><x>&a;</x>"),
            (V{"D", "S:x", "R:a", "/:x"}));
}

TEST(XmlReaderTest, KeepsEveryEventBeforeAnError) {
  // In turn: an end tag for an outer element, one with nothing open, a reference without ';', an
  // open comment and an open quote. The last fails within its first tag, so no event precedes the
  // error.
  EXPECT_EQ(events("<a><b>x</a>y"), (V{"S:a", "S:b", "T:x", "error"}));
  EXPECT_EQ(events("<a>x</a></b>"), (V{"S:a", "T:x", "/:a", "error"}));
  EXPECT_EQ(events("<a>x &amp y</a>"), (V{"S:a", "T:x ", "error"}));
  EXPECT_EQ(events("<a>x<!-- y"), (V{"S:a", "T:x", "error"}));
  EXPECT_EQ(events("<a x='y"), (V{"error"}));
}

TEST(XmlReaderTest, NestingPastTheLimitIsAnError) {
  std::string deepest;
  for (std::size_t i = 0; i < kMaxXmlDepth; ++i) deepest += "<a>";
  // One event per start tag and none for the end of input, so the count equals the depth.
  EXPECT_EQ(events(deepest).size(), kMaxXmlDepth);
  // Kept in a named string because the reader holds a view of it, not a copy.
  const std::string deeper = deepest + "<b>";
  XmlReader reader(deeper);
  XmlEvent last = reader.next();
  while (last.kind != Kind::kError && last.kind != Kind::kEnd) last = reader.next();
  ASSERT_EQ(last.kind, Kind::kError);
  // The offset is that of the refused tag: 1024 tags of three bytes come before it, 3072 in all.
  EXPECT_EQ(last.text, "elements nested deeper than 1024 at byte 3072");
}

TEST(XmlReaderTest, OpenElementsAtTheEndAreNoError) {
  EXPECT_EQ(events("<a><b>cut"), (V{"S:a", "S:b", "T:cut"}));
}

TEST(XmlReaderTest, NamesAndAttributes) {
  EXPECT_EQ(xml_local_name("w:t"), "t");
  EXPECT_EQ(xml_local_name("t"), "t");
  EXPECT_EQ(xml_local_name("a:b:c"), "b:c");
  std::string_view v;
  EXPECT_TRUE(xml_attribute(" r=\"A1\" t=\"s\"", "t", v));
  EXPECT_EQ(v, "s");
  // The prefix is part of the name, so x:t does not answer to t.
  EXPECT_FALSE(xml_attribute(" r=\"A1\" x:t='s'", "t", v));
  // The unquoted value of r ends the parse before t is reached.
  EXPECT_FALSE(xml_attribute(" r=A1 t=\"s\"", "t", v));
}

TEST(XmlReaderTest, CharacterReferences) {
  std::string reason;
  EXPECT_EQ(xml_reference_char("#x15F", reason), U'\u015f');
  EXPECT_EQ(xml_reference_char("#351", reason), U'\u015f');
  EXPECT_EQ(xml_reference_char("quot", reason), U'"');
  // An unknown name gives zero with no reason, which the next check relies on.
  EXPECT_EQ(xml_reference_char("nbsp", reason), 0U);
  EXPECT_TRUE(reason.empty());
  // Between them these reach every refusal: no digits, a sign, a letter in a decimal number, zero,
  // a surrogate and a value just past U+10FFFF.
  for (const char* bad : {"#", "#x", "#-1", "#+1", "#1a", "#0", "#xD800", "#x110000"}) {
    reason.clear();
    EXPECT_EQ(xml_reference_char(bad, reason), 0U) << bad;
    EXPECT_FALSE(reason.empty()) << bad;
  }
}

}  // namespace
}  // namespace tessary::pdf
