/*
 * Tests the manifest rules in two layers. The ManifestCheck cases pass text straight to
 * pack_manifest_check, mostly with its own digest as the pin so that the later rules are reached.
 * The VerifyTest cases build a real folder, write a manifest for it and run pack_verify on the
 * result. Errors are compared by their text, so a change of wording in the checks or in the JSON
 * reader shows up here.
 */
#include "cad_pack/manifest.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/hash.hpp"

namespace tessary::cad_pack {
namespace {

namespace fs = std::filesystem;

std::string digest_of(std::string_view bytes) {
  return crypto::sha256_hex(crypto::as_bytes(bytes));
}

// The manifest checked against its own digest: only the reading and the rules are judged.
std::expected<Manifest, PackError> check(std::string_view text) {
  return pack_manifest_check(text, digest_of(text), kPackApi);
}

// Folds a result into one string for comparing; a failure must also be of the corrupt kind, which
// is checked without ending the test.
std::string message_of(const std::expected<Manifest, PackError>& result) {
  if (result) return "ok";
  EXPECT_EQ(result.error().kind, PackError::Kind::kCorrupt);
  return result.error().message;
}

TEST(ManifestCheck, TheDigestComesFirst) {
  const std::string text = R"({"api":1,"files":[]})";
  // Has the length and alphabet of a digest, so only the comparison can refuse it.
  const std::string pinned(64, 'a');
  EXPECT_EQ(message_of(pack_manifest_check(text, pinned, kPackApi)),
            "manifest " + digest_of(text) + " is not the pinned " + pinned);
  // Even broken JSON is judged by its digest first.
  EXPECT_EQ(message_of(pack_manifest_check("{", pinned, kPackApi)),
            "manifest " + digest_of("{") + " is not the pinned " + pinned);
}

TEST(ManifestCheck, ReadsBothFormsAndNamesWhatIsWrong) {
  // Fields may come in any order and unknown ones are skipped, even nested ones; the array form
  // below goes by position instead.
  const auto object = check(R"({"files":[{"sha256":"ab","x":[1,{}],"size":3,"path":"a.js"}],)"
                            R"("extra":{"any":null},"api":1})");
  ASSERT_TRUE(object.has_value()) << object.error().message;
  ASSERT_EQ(object->files.size(), 1u);
  EXPECT_EQ(object->files[0].path, "a.js");
  EXPECT_EQ(object->files[0].size, 3u);
  const auto array = check(R"([1,[["a.js",3,"ab"]]])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->files[0].sha256, "ab");

  // Columns count from 1: the text has 9 characters, and the missing field is noticed at the
  // closing brace.
  EXPECT_EQ(message_of(check(R"({"api":1})")),
            "manifest: missing field `files` at line 1 column 9");
  // Column 14 is the closing quote of the second "api" key, so the duplicate is reported before
  // its value is read.
  EXPECT_EQ(message_of(check(R"({"api":1,"api":1,"files":[]})")),
            "manifest: duplicate field `api` at line 1 column 14");
  EXPECT_TRUE(message_of(check(R"({"api":1,"files":[]} x)")).starts_with("manifest: "));
  EXPECT_EQ(
      message_of(check(R"([1])")),
      "manifest: invalid length 1, expected struct Manifest with 2 elements at line 1 column 3");
  EXPECT_TRUE(message_of(check(R"([1,[["a.js",3]]])"))
                  .starts_with("manifest: invalid length 2, expected struct ManifestFile with 3 "
                               "elements"));
  EXPECT_TRUE(message_of(check(R"({"api":-1,"files":[]})")).starts_with("manifest: "));
  EXPECT_EQ(message_of(check(R"({"api":2,"files":[]})")), "manifest api 2, app wants 1");
}

TEST(ManifestCheck, OnlySafePathsPass) {
  // Only whole segments equal to "." or ".." are refused, so "..a" passes. The reserved name is
  // matched exactly and at the top level only, so another case or a subfolder passes.
  for (const char* safe :
       {"viewer.js", "a/b/c-1_2.wasm", "..a/x", "Manifest.json", "sub/manifest.json", "A.B"}) {
    EXPECT_TRUE(pack_path_is_safe(safe)) << safe;
  }
  for (const char* unsafe : {"manifest.json", "", "/a", "a/", "a//b", "./a", "a/./b", "a/..",
                             "../a", "a b", "a\\b", "c:x", "\xC3\xA7.js", "a\tb"}) {
    EXPECT_FALSE(pack_path_is_safe(unsafe)) << unsafe;
  }
  // The JSON escapes decode to a quote, a backslash and a newline, which the message escapes
  // again. The first entry is fine, so the check must go on past it.
  EXPECT_EQ(message_of(check(R"({"api":1,"files":[["ok.js",1,"x"],["a\"b\\c\n",1,"x"]]})")),
            R"(manifest names an unsafe path "a\"b\\c\n")");
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    folder_ = fs::path(::testing::TempDir()) /
              ("pack-verify-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "sub");
  }
  void TearDown() override { fs::remove_all(folder_); }

  void put(const std::string& path, std::string_view bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on file before
    // anything reads them.
    std::ofstream(folder_ / path, std::ios::binary) << bytes;
  }
  // Writes manifest.json listing `files` (path, size, digest of `content`) and returns its
  // digest.
  std::string manifest(const std::string& files_json) {
    const std::string text = R"({"api":1,"files":)" + files_json + "}";
    put("manifest.json", text);
    return digest_of(text);
  }
  // One file in the positional form. The path is inserted without escaping, so it must not need
  // any.
  static std::string entry(const std::string& path, std::string_view content) {
    return "[\"" + path + "\"," + std::to_string(content.size()) + ",\"" + digest_of(content) +
           "\"]";
  }
  // The manifest argument is written to disk before this runs, because manifest() returns the
  // digest passed in here.
  std::string verify_message(const std::string& pinned) {
    const auto ready = pack_verify(folder_, pinned, kPackApi);
    return ready ? "ok" : ready.error().message;
  }

  fs::path folder_;
};

TEST_F(VerifyTest, AMatchingFolderGivesItsFileTable) {
  put("viewer.js", "js");
  put("sub/core.wasm", "wasm!");
  put("unlisted.bin", "ignored");
  const std::string pinned =
      manifest("[" + entry("viewer.js", "js") + "," + entry("sub/core.wasm", "wasm!") + "," +
               entry("viewer.js", "js") + "]");
  const auto ready = pack_verify(folder_, pinned, kPackApi);
  ASSERT_TRUE(ready.has_value()) << ready.error().message;
  EXPECT_EQ(ready->digest, pinned);
  EXPECT_EQ(ready->folder, folder_);
  // Three entries were listed but two paths are distinct.
  ASSERT_EQ(ready->files.size(), 2u);
  // A repeated path is one entry of the table.
  EXPECT_EQ(ready->files.at("viewer.js").sha256, digest_of("js"));
  EXPECT_EQ(ready->files.at("sub/core.wasm").size, 5u);
  EXPECT_FALSE(ready->files.contains("unlisted.bin"));
}

TEST_F(VerifyTest, FilesThatDifferFromTheManifestFail) {
  put("a.js", "abcd");
  // The file has 4 bytes: here the manifest lists 3, so the file is too long; next it lists 5, so
  // the file is too short.
  EXPECT_EQ(verify_message(manifest("[" + entry("a.js", "abc") + "]")),
            "a.js does not match the manifest");
  EXPECT_EQ(verify_message(manifest("[" + entry("a.js", "abcde") + "]")),
            "a.js does not match the manifest");
  EXPECT_EQ(verify_message(manifest("[" + entry("missing.js", "x") + "]")),
            "missing.js: No such file or directory");
  // The digest is compared as text: upper case never matches.
  std::string upper = digest_of("abcd");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Size and content are right and the pin matches this manifest, so only the letter case can
  // fail.
  EXPECT_EQ(verify_message(manifest(R"([["a.js",4,")" + upper + R"("]])")),
            "a.js does not match the manifest");
}

TEST_F(VerifyTest, TheManifestIsReadUpToOneMebibyte) {
  EXPECT_EQ(verify_message(std::string(64, '0')), "manifest.json: No such file or directory");
  // White space after the value fills the file to exactly the limit.
  std::string text = R"({"api":1,"files":[]})";
  // Trailing spaces are valid JSON and are covered by the digest, so the size is the only thing
  // under test.
  text.resize(kMaxManifestBytes, ' ');
  put("manifest.json", text);
  EXPECT_EQ(verify_message(digest_of(text)), "ok");
  text.push_back(' ');
  put("manifest.json", text);
  // The pin is the digest of the longer text, so the size check alone refuses it.
  EXPECT_EQ(verify_message(digest_of(text)), "manifest.json is larger than 1048576 bytes");
}

}  // namespace
}  // namespace tessary::cad_pack
