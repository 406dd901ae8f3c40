/*
 * Checks the asset provider against the fixture folder on disk, which the build also packs into
 * the embedded table. Expected bytes are read from the files and expected digests are computed
 * from them here, so a fixture can be edited without changing constants in the tests. Further
 * tests build small tables by hand to reach the failure paths, and the last one covers the MIME
 * type lookup alone.
 */
#include "config/asset_provider.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "config/content_security_policy.hpp"
#include "config/embedded_assets.hpp"
#include "config/mime_type.hpp"
#include "support/source_paths.hpp"

namespace tessary::config {
namespace testing {
// The fixture front end, packed by the build.
const EmbeddedAssets& fixture_assets();
}  // namespace testing

namespace {

namespace fs = std::filesystem;

const fs::path kFixtureDir = fs::path(test::source_dir()) / "frontend";

// Binary mode keeps line endings as they are on disk, since the results are compared and hashed
// byte for byte. A file that can't be opened records a failure and yields an empty string.
std::string read_fixture(std::string_view relative) {
  std::ifstream in(kFixtureDir / relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a CSP hash source: the Base64 of the SHA-256 digest, in single quotes with the algorithm
// as prefix.
std::string digest_of(std::string_view bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), hash, &size, EVP_sha256(), nullptr);
  // The 32 digest bytes become 44 Base64 characters, and EVP_EncodeBlock adds a terminating null,
  // so 45 of the 64 bytes are used.
  unsigned char text[64] = {};
  const int length = EVP_EncodeBlock(text, hash, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), length) + "'";
}

// The fixture's inline scripts are plain "<script>" elements.
std::vector<std::string> inline_script_digests(std::string_view html) {
  std::vector<std::string> digests;
  std::size_t at = 0;
  while ((at = html.find("<script>", at)) != std::string_view::npos) {
    // Skips the 8 characters of "<script>", because a CSP hash covers just the text between the
    // tags.
    at += 8;
    const std::size_t end = html.find("</script>", at);
    digests.push_back(digest_of(html.substr(at, end - at)));
    at = end;
  }
  return digests;
}

// The space in the search text keeps script-src-elem from matching. If the directive is the last
// one, end is npos and substr runs to the end of the policy. A policy without the directive makes
// substr throw, which fails the test.
std::string_view script_src(std::string_view policy) {
  const std::size_t start = policy.find("script-src ");
  const std::size_t end = policy.find(';', start);
  return policy.substr(start, end - start);
}

class AssetProviderTest : public ::testing::Test {
 protected:
  // Must stay declared before provider_, which is built from it: members are initialized in
  // declaration order.
  const std::string policy_ = content_security_policy();
  EmbeddedAssetProvider provider_{testing::fixture_assets(), policy_};
};

TEST_F(AssetProviderTest, ResolvesRequestPathsWithFallbacks) {
  struct Case {
    std::string_view request;
    std::string_view file;  // relative to the fixture folder
    std::string_view mime_type;
  };
  // The cases cover an exact key, a missing leading slash, a dropped query or fragment, and each
  // fallback. "?only=query" is empty once its query is gone and ends at the index like "".
  // "/assets/main" ends there too, because ".html" is the only extension tried.
  const Case cases[] = {
      {"/index.html", "index.html", "text/html"},
      {"index.html", "index.html", "text/html"},
      {"/assets/main.js?v=3", "assets/main.js", "text/javascript"},
      {"assets/app.css", "assets/app.css", "text/css"},
      {"/assets/data.json#top", "assets/data.json", "application/json"},
      {"/settings", "settings.html", "text/html"},
      {"/settings?tab=account#x", "settings.html", "text/html"},
      {"settings", "settings.html", "text/html"},
      {"/nested", "nested/index.html", "text/html"},
      {"/nested/index.html", "nested/index.html", "text/html"},
      {"/unknown/route?q=1", "index.html", "text/html"},
      {"/", "index.html", "text/html"},
      {"", "index.html", "text/html"},
      {"?only=query", "index.html", "text/html"},
      {"/ASSETS/MAIN.JS", "index.html", "text/html"},  // keys match byte for byte
      {"/assets/main", "index.html", "text/html"},
  };
  for (const Case& c : cases) {
    const auto response = provider_.serve(c.request);
    // Asserts rather than expects, as the lines below dereference the response.
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->bytes, read_fixture(c.file)) << c.request;
    EXPECT_EQ(response->mime_type, c.mime_type) << c.request;
  }
}

TEST_F(AssetProviderTest, EveryFileOnDiskIsServedWithItsExactBytes) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kFixtureDir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // generic_string gives forward slashes on Windows too, as the packed keys have.
    const std::string relative = entry.path().lexically_relative(kFixtureDir).generic_string();
    const auto response = provider_.serve("/" + relative);
    ASSERT_TRUE(response) << relative;
    EXPECT_EQ(response->bytes, read_fixture(relative)) << relative;
  }
  // The loop proves that the files on disk are packed; equal counts also rule out extra entries in
  // the table.
  EXPECT_EQ(testing::fixture_assets().entries.size(), files);
}

TEST_F(AssetProviderTest, IndexPolicyCarriesEveryScriptDigest) {
  const std::string global = digest_of(read_fixture("assets/main.js"));
  const std::vector<std::string> inline_digests = inline_script_digests(read_fixture("index.html"));
  // Guards the indexing of inline_digests below.
  ASSERT_EQ(inline_digests.size(), 2u);

  const auto response = provider_.serve("/");
  ASSERT_TRUE(response);
  const std::string_view sources = script_src(response->content_security_policy);
  // Order matters in this comparison: fixed sources, then the global digest, then the page's
  // digests in document order.
  EXPECT_EQ(sources, "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' https://js.stripe.com " +
                         global + " " + inline_digests[0] + " " + inline_digests[1]);
  // Everything but script-src is the plain policy.
  const std::vector<std::string_view> page_digests(inline_digests.begin(), inline_digests.end());
  const std::string_view globals[] = {global};
  EXPECT_EQ(response->content_security_policy, with_script_digests(policy_, globals, page_digests));
}

TEST_F(AssetProviderTest, OtherPagesCarryOnlyTheGlobalDigests) {
  const std::string global = digest_of(read_fixture("assets/main.js"));
  // One page is reached through the ".html" fallback and the other by its exact key. Neither has
  // digests of its own, so both get the default policy.
  for (std::string_view page : {"/settings", "/nested/index.html"}) {
    const auto response = provider_.serve(page);
    ASSERT_TRUE(response) << page;
    EXPECT_EQ(
        script_src(response->content_security_policy),
        "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' https://js.stripe.com " + global)
        << page;
  }
}

TEST_F(AssetProviderTest, NonHtmlAnswersCarryNoPolicy) {
  for (std::string_view file : {"/assets/main.js", "/assets/app.css", "/assets/data.json"}) {
    const auto response = provider_.serve(file);
    ASSERT_TRUE(response) << file;
    EXPECT_TRUE(response->content_security_policy.empty()) << file;
  }
}

// Each provider here has a table of one entry, which is trivially sorted. The arrays are named
// locals because the provider keeps views of them.
TEST(EmbeddedAssetProvider, AnswersNothingWithoutIndexOrWithDamagedEntries) {
  const EmbeddedAssets& fixture = testing::fixture_assets();
  const AssetEntry* css = nullptr;
  for (const AssetEntry& entry : fixture.entries) {
    if (entry.path == "/assets/app.css") css = &entry;
  }
  ASSERT_NE(css, nullptr);

  // With no "/index.html" entry the last fallback finds nothing, so an unknown path gives no
  // response instead of the index.
  const AssetEntry only_css[] = {*css};
  const EmbeddedAssetProvider without_index(
      EmbeddedAssets{only_css, fixture.blob, fixture.script_digests, {}}, "");
  EXPECT_TRUE(without_index.serve("/assets/app.css"));
  EXPECT_FALSE(without_index.serve("/"));
  EXPECT_FALSE(without_index.serve("/unknown"));

  AssetEntry beyond_blob = *css;
  // Puts the entry's end exactly one byte past the blob. With a blob of 1000 bytes and a
  // compressed size of 200, the offset becomes 801 and 199 bytes remain.
  beyond_blob.offset = fixture.blob.size() - css->compressed_size + 1;
  AssetEntry wrong_size = *css;
  // Decoding still succeeds here but writes one byte less than the entry claims.
  wrong_size.size += 1;
  AssetEntry truncated = *css;
  // The stream lacks its last byte, so the decoder can't finish.
  truncated.compressed_size -= 1;
  for (const AssetEntry& damaged : {beyond_blob, wrong_size, truncated}) {
    const AssetEntry entries[] = {damaged};
    const EmbeddedAssetProvider provider(EmbeddedAssets{entries, fixture.blob, {}, {}}, "");
    // The path is unchanged, so the entry is found and the empty result comes from decompression.
    // The provider doesn't go on to another fallback.
    EXPECT_FALSE(provider.serve("/assets/app.css"));
  }
}

TEST(MimeType, ByExtension) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  // The text after the last dot decides, so "/a.min.js" is JavaScript, and a dot in a folder name
  // doesn't count, as "/dir.js/file" shows. Extensions match in either case, unlike asset keys.
  // Unknown or absent extensions give application/octet-stream.
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/a.js", "text/javascript"},
      {"/a.css", "text/css"},
      {"/a.json", "application/json"},
      {"/a.wasm", "application/wasm"},
      {"/a.woff2", "font/woff2"},
      {"/a.woff", "font/woff"},
      {"/a.ttf", "font/ttf"},
      {"/a.webp", "image/webp"},
      {"/a.png", "image/png"},
      {"/a.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/a.bin", "application/octet-stream"},
      {"/a.txt", "text/plain"},
      {"/A.PNG", "image/png"},
      {"/a.unknown", "application/octet-stream"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/a.min.js", "text/javascript"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace tessary::config
