// Documents made by real office programs (scripts/make-fixtures), read through the real
// executable's extraction mode.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/subprocess.hpp"

namespace tessary::pdf {
namespace {

using tessary::test::ProcessResult;
using tessary::test::run_process;

std::string fixture(std::string_view name) {
  std::ifstream in(std::string(PDF_FIXTURES) + "/" + std::string(name), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_TRUE(in) << name;
  return bytes.str();
}

ProcessResult extract(std::string_view name) {
  return run_process(TESSARY_EXE, {"tessary", "--tessary-extract-pdf"}, fixture(name));
}

// The words of each page (pages end with a form feed), counted.
std::vector<std::map<std::string, int>> page_words(std::string_view text) {
  std::vector<std::map<std::string, int>> pages(1);
  std::string word;
  auto flush = [&] {
    if (!word.empty()) ++pages.back()[word];
    word.clear();
  };
  for (char c : text) {
    if (c == '\f') {
      flush();
      pages.emplace_back();
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  if (pages.back().empty()) pages.pop_back();
  return pages;
}

TEST(OfficeFixtures, WordAndExcelFilesGiveTheirTextExactly) {
  const ProcessResult word = extract("letter.docx");
  EXPECT_EQ(word.exit_code, 0);
  EXPECT_EQ(word.err, "");
  EXPECT_EQ(word.out,
            "Müvekkil Ayşe Yılmaz ile Av. Çağrı Öztürk görüştü.\nDosya\t2024/117\nİstanbul "
            "Şişli\nAd\nSoyad\nGülşen\nIğdırlı\nSon söz.\n");

  const ProcessResult excel = extract("ledger.xlsx");
  EXPECT_EQ(excel.exit_code, 0);
  EXPECT_EQ(excel.err, "");
  EXPECT_EQ(excel.out, "Ad\tBorç\nAyşe Yılmaz\t1250.5\nÇağrı Öztürk aranacak\n");
}

TEST(OfficeFixtures, TheRtfExportKeepsEveryTurkishName) {
  const ProcessResult rtf = extract("letter.rtf");
  EXPECT_EQ(rtf.exit_code, 0);
  EXPECT_EQ(rtf.err, "");
  for (std::string_view name :
       {"Müvekkil Ayşe Yılmaz ile Av. Çağrı Öztürk görüştü.", "Dosya\t2024/117", "İstanbul Şişli",
        "Gülşen", "Iğdırlı", "Son söz."}) {
    EXPECT_NE(rtf.out.find(name), std::string::npos) << name << " in\n" << rtf.out;
  }
}

TEST(OfficeFixtures, APdfGivesTheWordsOfPdftotextPageByPage) {
  const ProcessResult ours = extract("long.pdf");
  EXPECT_EQ(ours.exit_code, 0);
  EXPECT_EQ(ours.err, "");
  const ProcessResult reference = run_process(
      "/usr/bin/pdftotext", {"pdftotext", std::string(PDF_FIXTURES) + "/long.pdf", "-"});
  ASSERT_EQ(reference.exit_code, 0) << reference.err;
  const auto pages = page_words(ours.out);
  EXPECT_EQ(pages.size(), 300u);
  EXPECT_EQ(pages, page_words(reference.out));
}

TEST(OfficeFixtures, AnEncryptedPdfIsRefused) {
  const ProcessResult locked = extract("long-locked.pdf");
  EXPECT_EQ(locked.exit_code, 5);
  EXPECT_EQ(locked.out, "");
  EXPECT_EQ(locked.err, "extract failed: the PDF is password-protected\n");
}

}  // namespace
}  // namespace tessary::pdf
