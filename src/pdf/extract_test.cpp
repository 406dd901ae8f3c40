#include "pdf/extract.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pdf/zip_test_support.hpp"

namespace tessary::pdf {
namespace {

using test::make_zip;

std::string udf(const std::string& content_xml) {
  return make_zip({{"content.xml", content_xml}, {"documentproperties.xml", "<p/>"}});
}

std::string docx(const std::string& body) {
  return make_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", body}});
}

std::string failure(std::string_view bytes) {
  const auto got = extract_text(bytes);
  return got ? "ok: " + *got : got.error();
}

std::string text(std::string_view bytes) {
  const auto got = extract_text(bytes);
  return got ? *got : "error: " + got.error();
}

TEST(ExtractTest, RecognisesTheFormatFromTheFirstBytes) {
  EXPECT_EQ(failure(""), "unrecognised document format");
  EXPECT_EQ(text("abc"), "abc");
  EXPECT_EQ(failure(std::string("a\0b", 3)), "unrecognised document format");
  EXPECT_EQ(failure(std::string("\xFF\xFE"
                                "a\0b\0",
                                6)),
            "unrecognised document format");
  EXPECT_EQ(text("\xEF\xBB\xBFok"), "\xEF\xBB\xBFok");
  EXPECT_EQ(text("\xFE\xDD\xD0\x80\x81"), "\u015f\u0130\u011e\u20ac\u0081");
  std::string late_nul(8192, 'a');
  late_nul += std::string("\0z", 2);
  EXPECT_EQ(text(late_nul), late_nul);
  EXPECT_EQ(failure("%PDF"), "not a readable PDF");
  EXPECT_EQ(failure("%PDF-1.7\ngarbage garbage"), "not a readable PDF");
  EXPECT_EQ(text("{\\rtf1 a\\par}"), "a\n");
  // Leading spaces before "{\rtf" take the text route.
  EXPECT_EQ(text("  {\\rtf1 a}"), "  {\\rtf1 a}");
  EXPECT_TRUE(failure(std::string("PK\x03\x04xxxx", 8)).starts_with("not a readable document: "));
}

TEST(ExtractTest, RoutesArchives) {
  const std::string both =
      make_zip({{"xl/workbook.xml", "<w/>"},
                {"word/document.xml", "<w:document><w:p><w:t>W</w:t></w:p></w:document>"}});
  EXPECT_EQ(text(both), "W\n");
  const std::string odf = make_zip({{"content.xml", "<office:document-content/>"}});
  EXPECT_EQ(failure(odf), "that archive is not a document we can read");
  // Names compare exactly.
  EXPECT_EQ(failure(make_zip({{"Word/document.xml", "<x/>"}})),
            "that archive is not a document we can read");
}

struct UdfCase {
  std::string content_xml;
  std::string result;  // the text, or "error: " and the message
};

class UdfTest : public ::testing::TestWithParam<UdfCase> {};

TEST_P(UdfTest, ReadsTheContentBlock) {
  EXPECT_EQ(text(udf(GetParam().content_xml)), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdfTest,
    ::testing::Values(
        UdfCase{
            "<?xml version=\"1.0\"?>\n<template><content><![CDATA[a\r\nb]]></content></template>",
            "a\nb"},
        UdfCase{"<template>out<content>x\n</content><content>second</content></template>", "x"},
        UdfCase{"<template><content/><content>no</content></template>", ""},
        UdfCase{
            "<u:template><u:content>p<b>q</b>\xE2\x80\x8Br\xEF\xBF\xBC</u:content></u:template>",
            "pqr"},
        UdfCase{"<template><content>&#x15F;&lt;&amp;&#351;</content></template>", "\u015f<&\u015f"},
        UdfCase{"<template><content>&nbsp;</content></template>",
                "error: entity reference is not allowed in content.xml"},
        UdfCase{"<template><content>&#0;</content></template>",
                "error: bad character reference: character reference &#0; is zero"},
        UdfCase{"<template>&nbsp;<content>ok</content></template>", "ok"},
        UdfCase{"<template><x><content>deep</content></x></template>",
                "error: no <content> block inside content.xml"},
        UdfCase{"<template><content>a</b></content></template>",
                "error: malformed content.xml: end tag </b> does not match <content> at byte 20"},
        UdfCase{"<template><content>x<!DOCTYPE y></content></template>",
                "error: DOCTYPE is not allowed in content.xml"},
        UdfCase{"<template><content><![CDATA[<!ENTITY]]></content></template>",
                "error: DOCTYPE is not allowed in content.xml"}));

TEST(UdfTest, ADoctypeBeforeTheRootIsNoUyapDocument) {
  // The test on the head fails, so the archive is read as a document and has no Word parts.
  EXPECT_EQ(failure(udf("<!DOCTYPE template><template><content>x</content></template>")),
            "that archive is not a document we can read");
}

TEST(UyapTemplateTest, TheFirstElementDecides) {
  EXPECT_TRUE(extract_is_uyap_template("<?xml version='1.0'?><!-- c -->\n\f <template>"));
  EXPECT_TRUE(extract_is_uyap_template("<a:template/>"));
  EXPECT_TRUE(extract_is_uyap_template("<template><content>cut in the mid"));
  EXPECT_FALSE(extract_is_uyap_template("x<template>"));
  EXPECT_FALSE(extract_is_uyap_template("<Template>"));
  EXPECT_FALSE(extract_is_uyap_template(""));
  EXPECT_FALSE(extract_is_uyap_template("<![CDATA[x]]><template>"));
}

struct DocxCase {
  std::string body;
  std::string result;
};

class DocxTest : public ::testing::TestWithParam<DocxCase> {};

TEST_P(DocxTest, WalksTheBody) { EXPECT_EQ(text(docx(GetParam().body)), GetParam().result); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DocxTest,
    ::testing::Values(
        DocxCase{
            "<w:body><w:p><w:r><w:t>A</w:t></w:r><w:r><w:tab/><w:t>B</w:t></w:r></w:p></w:body>",
            "A\tB\n"},
        DocxCase{"<w:p><w:r><w:t>Tom &amp; Jerry</w:t></w:r></w:p>", "Tom & Jerry\n"},
        DocxCase{"<w:p/><w:p><w:r><w:br></w:br><w:t>x</w:t></w:r></w:p>", "x\n"},
        DocxCase{"<w:p><w:pPr><w:tabs><w:tab w:val=\"left\"/></w:tabs></w:pPr><w:t>x</w:t></w:p>",
                 "\tx\n"},
        DocxCase{"<w:p><w:t>one</w:t></w:p><w:p><w:t>tw", "one\ntw"},
        DocxCase{"<w:p><w:t>one</w:t></w:p><w:p><w:t>two</w:x></w:p><w:p><w:t>lost</w:t></w:p>",
                 "one\ntwo"},
        DocxCase{"<w:p><w:t>a&nbsp;b&#x15F;</w:t><w:delText>gone</w:delText></w:p>",
                 "ab\u015f\n"}));

TEST(DocxTest, AnEntityBombInTheInternalSubsetIsNeverExpanded) {
  std::string body = "<!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\">";
  for (int i = 0; i < 9; ++i) {
    const char n = static_cast<char>('b' + i);
    body += fmt::format(
        "<!ENTITY {} \"&{};&{};&{};&{};&{};&{};&{};&{};&{};&{};\">", n, static_cast<char>(n - 1),
        static_cast<char>(n - 1), static_cast<char>(n - 1), static_cast<char>(n - 1),
        static_cast<char>(n - 1), static_cast<char>(n - 1), static_cast<char>(n - 1),
        static_cast<char>(n - 1), static_cast<char>(n - 1), static_cast<char>(n - 1));
  }
  body += "]><w:p><w:t>x&j;y</w:t></w:p>";
  EXPECT_EQ(text(docx(body)), "xy\n");
}

std::string xlsx(const std::vector<std::pair<std::string, std::string>>& sheets,
                 const std::string& shared = "") {
  std::vector<std::pair<std::string, std::string>> entries = {{"xl/workbook.xml", "<workbook/>"}};
  if (!shared.empty()) entries.emplace_back("xl/sharedStrings.xml", shared);
  for (const auto& s : sheets) entries.push_back(s);
  return make_zip(entries);
}

TEST(XlsxTest, ReadsCellsRowsAndSheets) {
  const std::string shared =
      "<sst><si><t>x</t></si><si><r><t>y</t></r><rPh><t>!</t></rPh></si></sst>";
  const std::string row =
      "<sheetData><row><c t=\"s\"><v>1</v></c><c><v>3.5</v></c><c t=\"inlineStr\"><is><t>z</t>"
      "</is></c><c t=\"s\"/></row></sheetData>";
  EXPECT_EQ(text(xlsx({{"xl/worksheets/sheet1.xml", row}}, shared)), "y!\t3.5\tz\n");
  EXPECT_EQ(text(xlsx({{"xl/worksheets/sheet1.xml",
                        "<row><c t=\"s\"><v> +0 </v></c><c t=\"s\"><v>7</v></c>"
                        "<c t=\"s\"><v>-0</v></c><c t='s' r='A4'><v>1</v></c></row>"}},
                      shared)),
            "x\t\t\ty!\n");
  EXPECT_EQ(text(xlsx({{"xl/worksheets/sheet2.xml", "<row><c><v>2</v></c></row>"},
                       {"xl/worksheets/sheet1.xml", "<row><c><v>1</v></c></row>"},
                       {"xl/worksheets/sheet10.xml", "<row><c><v>10</v></c></row>"}})),
            "1\n10\n2\n");
  EXPECT_EQ(
      text(xlsx({{"xl/worksheets/sheet1.xml", "<row><c><v>1</v></c></x><row><c><v>2</v></c></row>"},
                 {"xl/worksheets/sheet2.xml", "<row><c><v>b</v></c></row>"}})),
      "b\n");
  EXPECT_EQ(failure(xlsx({})), "no worksheets inside the file");
}

TEST(XlsxTest, RefusesTextLargerThanThreeTimesTheInputLimit) {
  // One 1 MiB shared string in 200 cells would build 200 MiB of text.
  const std::string big(1 << 20, 'q');
  std::string row = "<row>";
  for (int i = 0; i < 200; ++i) row += "<c t=\"s\"><v>0</v></c>";
  row += "</row>";
  EXPECT_EQ(
      failure(xlsx({{"xl/worksheets/sheet1.xml", row}}, "<sst><si><t>" + big + "</t></si></sst>")),
      "the text is larger than 201326592 bytes");
}

TEST(ExtractTest, AnEntryThatIsNotUtf8CannotBeRead) {
  EXPECT_EQ(failure(docx("<w:t>\xFF</w:t>")),
            "could not read word/document.xml: stream did not contain valid UTF-8");
}

TEST(ExtractTest, CleanUpOfUyapText) {
  EXPECT_EQ(extract_clean_udf_text("a\n\n"), "a\n");
  EXPECT_EQ(extract_clean_udf_text("\xE2\x80\x8B"
                                   "b\xEF\xBF\xBC"),
            "b");
}

}  // namespace
}  // namespace tessary::pdf
