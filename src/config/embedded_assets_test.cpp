/*
 * Tests the output of the build's asset packer on a small front end made for script scanning. One
 * test recomputes the script digests from the expected source text and compares them with the
 * packed ones; the other checks the layout of the compressed data. Changing the test data means
 * changing the literals here too.
 */
#include "config/embedded_assets.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tessary::config {
namespace testing {
// testdata/script_scan, packed by the build.
const EmbeddedAssets& script_scan_assets();
}  // namespace testing

namespace {

// A SHA-256 hash is 32 bytes, which encode to 44 characters plus a terminating NUL, so 64 bytes of
// text are enough.
std::string digest_of(std::string_view bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), hash, &size, EVP_sha256(), nullptr);
  unsigned char text[64] = {};
  const int length = EVP_EncodeBlock(text, hash, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), length) + "'";
}

TEST(EmbeddedAssets, DigestsCoverScriptFilesAndInlineScriptsOfTheIndexPage) {
  const EmbeddedAssets& assets = testing::script_scan_assets();

  ASSERT_EQ(assets.script_digests.size(), 1u);
  // The digest covers the file's exact bytes, including the final newline.
  EXPECT_EQ(assets.script_digests[0], digest_of("export const a = 1;\n"));

  // Elements with a src attribute, comments and look-alike tags contribute nothing.
  const std::string_view expected_scripts[] = {
      "upper case",
      "module text",
      "data-src is not src",
      "quoted bracket",
      "",
      R"(if (a < b && "</scrip") {})",
      "\n    last();\n  ",
  };
  std::vector<std::string> expected;
  for (std::string_view script : expected_scripts) expected.push_back(digest_of(script));

  ASSERT_EQ(assets.page_digests.size(), 1u);
  EXPECT_EQ(assets.page_digests[0].path, "/index.html");
  const std::vector<std::string> actual(assets.page_digests[0].digests.begin(),
                                        assets.page_digests[0].digests.end());
  // Comparing whole vectors checks order and number too, so a script that was wrongly picked up or
  // skipped fails here.
  EXPECT_EQ(actual, expected);
}

TEST(EmbeddedAssets, EntriesAreSortedAndTileTheBlob) {
  const EmbeddedAssets& assets = testing::script_scan_assets();
  ASSERT_EQ(assets.entries.size(), 2u);
  EXPECT_EQ(assets.entries[0].path, "/a.js");
  EXPECT_EQ(assets.entries[1].path, "/index.html");
  std::uint64_t offset = 0;
  // Each stream must start where the previous one ended. Together with the final comparison to the
  // blob size, this rules out gaps, overlaps and trailing bytes.
  for (const AssetEntry& entry : assets.entries) {
    EXPECT_EQ(entry.offset, offset) << entry.path;
    offset += entry.compressed_size;
  }
  EXPECT_EQ(offset, assets.blob.size());
}

}  // namespace
}  // namespace tessary::config
