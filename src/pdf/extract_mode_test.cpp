// Runs the real executable in its extraction mode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/subprocess.hpp"

namespace tessary::pdf {
namespace {

using tessary::test::ProcessResult;
using tessary::test::run_process;

ProcessResult extract(std::string_view input) {
  return run_process(TESSARY_EXE, {"tessary", "--tessary-extract-pdf"}, input);
}

// A one-page PDF with no cross-reference table, so the reader has to repair it.
std::string damaged_pdf(std::string_view words) {
  const std::string stream = "BT /F1 12 Tf 72 720 Td (" + std::string(words) + ") Tj ET";
  return "%PDF-1.4\n"
         "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
         "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
         "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
         "/Resources << /Font << /F1 5 0 R >> >> >> endobj\n"
         "4 0 obj << /Length " +
         std::to_string(stream.size()) + " >>\nstream\n" + stream +
         "\nendstream\nendobj\n"
         "5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n"
         "trailer << /Root 1 0 R >>\n%%EOF\n";
}

TEST(ExtractModeTest, AcceptsExactlySixtyFourMebibytes) {
  const std::string limit(67'108'864, 'a');
  const ProcessResult ok = extract(limit);
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out.size(), limit.size());
  EXPECT_EQ(ok.err, "");

  const ProcessResult big = extract(limit + "a");
  EXPECT_EQ(big.exit_code, 3);
  EXPECT_EQ(big.out, "");
  EXPECT_EQ(big.err, "too large: 67108865 bytes\n");
}

TEST(ExtractModeTest, AnExtractionWhoseParentIsGoneEndsAtOnce) {
  // Named as the parent: a process that is not this child's parent (init).
  const ProcessResult orphan = run_process(TESSARY_EXE, {"tessary", "--tessary-extract-pdf"}, "abc",
                                           {{"TESSARY_EXTRACT_PARENT", "1"}});
  EXPECT_EQ(orphan.exit_code, 2);
  EXPECT_EQ(orphan.out, "");
  EXPECT_EQ(orphan.err, "the application that started this extraction is gone\n");
  const ProcessResult kept = run_process(TESSARY_EXE, {"tessary", "--tessary-extract-pdf"}, "abc",
                                         {{"TESSARY_EXTRACT_PARENT", std::to_string(::getpid())}});
  EXPECT_EQ(kept.exit_code, 0);
  EXPECT_EQ(kept.out, "abc");
}

TEST(ExtractModeTest, ExitCodesAndMessages) {
  struct Case {
    std::string input;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", 5, "", "extract failed: unrecognised document format\n"},
      {"abc", 0, "abc", ""},
      {std::string("a\0b", 3), 5, "", "extract failed: unrecognised document format\n"},
      {"\xFE\xDD\xD0\x80\x81", 0, "\u015f\u0130\u011e\u20ac\u0081", ""},
      {"%PDF", 5, "", "extract failed: not a readable PDF\n"},
      {"%PDF-\x01\x02 garbage", 5, "", "extract failed: not a readable PDF\n"},
      {"{\\rtf1 Ay\\u351?e}", 0, "Ay\u015fe", ""},
      {std::string("PK\x03\x04", 4), 5, "", ""},
  };
  for (const auto& c : cases) {
    const ProcessResult r = extract(c.input);
    EXPECT_EQ(r.exit_code, c.code) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
    if (c.input.starts_with("PK")) {
      EXPECT_TRUE(r.err.starts_with("extract failed: not a readable document: ")) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.input;
    }
  }
}

TEST(ExtractModeTest, ARepairedPdfGivesItsTextAndNoDiagnostics) {
  const ProcessResult r = extract(damaged_pdf("Merhaba Ahmet"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Merhaba Ahmet"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\f"));
}

TEST(ExtractModeTest, AClosedOutputGivesFourAndNoMessage) {
  char path[] = "/tmp/tessary-extract-XXXXXX";
  const int fd = ::mkstemp(path);
  ::close(fd);
  {
    std::ofstream f(path, std::ios::binary);
    f << std::string(4 << 20, 'x');
  }
  const std::string script = std::string("\"") + TESSARY_EXE + "\" --tessary-extract-pdf < " +
                             path + " | exec 0<&- ; echo \"${PIPESTATUS[0]}\"";
  const ProcessResult r = run_process("/bin/bash", {"bash", "-c", script});
  std::remove(path);
  EXPECT_EQ(r.out, "4\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tessary::pdf
