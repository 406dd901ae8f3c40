/*
 * Checks the path rules at three levels: resolving and comparing paths directly, the whole
 * set_member_token command, and upload_token_issue with a refusing callback. The trees are real
 * folders and links in temporary directories, since canonicalization needs existing files. The
 * command tests write the stored roots file by hand, so they depend on neither the folder dialog
 * nor the walk.
 */
#include "chat/set_upload/set_member.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/reader.hpp"
#include "chat/set_upload/set_upload_test_support.hpp"

namespace tessary::chat::set_upload {
namespace {

namespace fs = std::filesystem;
using shell::testing::err;
using testing::TempFolder;

// root/doc.txt, root/sub/deep.txt, root/out-link -> outside/secret.txt, root/sub-link -> sub
class MemberTree : public ::testing::Test {
 protected:
  // The two links form a pair: "out-link" leaves the root and must be refused, while "sub-link"
  // stays below it and must resolve.
  void SetUp() override {
    fs::create_directories(root() / "sub");
    fs::create_directories(outside());
    std::ofstream(root() / "doc.txt") << "document";
    std::ofstream(root() / "sub" / "deep.txt") << "deep";
    std::ofstream(outside() / "secret.txt") << "secret";
    fs::create_symlink(outside() / "secret.txt", root() / "out-link");
    fs::create_directory_symlink(root() / "sub", root() / "sub-link");
  }
  fs::path root() const { return tree_.path() / "root"; }
  fs::path outside() const { return tree_.path() / "outside"; }
  // Folds an empty result into the word "refused", so that both outcomes compare as strings.
  std::string resolved(std::string_view relative) const {
    const auto member = set_member_resolve(root().string(), relative);
    return member ? member->file.string() : "refused";
  }

  TempFolder tree_{"set-member"};
};

TEST_F(MemberTree, OnlyPlainRelativePathsBelowTheRootResolve) {
  const std::string doc = fs::canonical(root() / "doc.txt").string();
  const std::string deep = fs::canonical(root() / "sub" / "deep.txt").string();
  // The entries fail at different stages. Most are stopped by their text alone, even
  // "sub/../doc.txt", which would land inside the root. "missing.txt" passes that filter but has
  // no canonical path, and "out-link" resolves to a file outside the root.
  for (const char* refused :
       {"", "/doc.txt", "./doc.txt", "sub/../doc.txt", "..", "../outside", "C:doc.txt",
        "\\\\srv\\x", "missing.txt", "out-link", "//doc.txt", "sub/..", "."}) {
    EXPECT_EQ(resolved(refused), "refused") << refused;
  }
  // The expected values are canonical, so spelling variants and the inner link all have to give
  // the same path as the direct name.
  EXPECT_EQ(resolved("doc.txt"), doc);
  EXPECT_EQ(resolved("sub/./deep.txt"), deep);
  EXPECT_EQ(resolved("sub//deep.txt"), deep);
  EXPECT_EQ(resolved("sub/deep.txt/"), deep);
  // A link that stays inside the root is fine.
  EXPECT_EQ(resolved("sub-link/deep.txt"), deep);
}

TEST(SetPathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(set_path_within("/a/b", "/a/b/c"));
  EXPECT_TRUE(set_path_within("/a/b", "/a/b"));
  // A path ending in "/" has an empty last element, which the comparison has to skip for this to
  // hold.
  EXPECT_TRUE(set_path_within("/a/b/", "/a/b/c"));
  EXPECT_FALSE(set_path_within("/a/b", "/a/bc"));
  EXPECT_FALSE(set_path_within("/a/b", "/a"));
  EXPECT_TRUE(set_path_within("/", "/a"));
}

class MemberTokenTest : public testing::SetUploadFixture {
 protected:
  void SetUp() override {
    SetUploadFixture::SetUp();
    fs::create_directories(root() / "sub");
    std::ofstream(root() / "doc.txt") << "document";
  }
  fs::path root() const { return tree_.path() / "root"; }
  // Stores `roots` as the picked folders of human-1 in org-1.
  void picked(const std::string& roots_json) {
    fs::create_directories(roots_dir());
    std::ofstream(roots_dir() / "e4de44bcbe7594cd76caef5086a7ad41.json") << roots_json;
  }
  // `identity` is spliced in as raw JSON and `relative` is not escaped, so callers must pass a
  // valid object and a path without quotes or backslashes. The root is sent without a trailing
  // slash.
  shell::InvokeResponse token_for(std::string_view identity, std::string_view relative) {
    return call("set_member_token", std::string(R"({"identity":)") + std::string(identity) +
                                        R"(,"root":")" + root().string() + R"(","relativePath":")" +
                                        std::string(relative) + R"("})");
  }

  TempFolder tree_{"set-member-token"};
};

TEST_F(MemberTokenTest, AFileBelowAPickedFolderGetsAToken) {
  sign_in();
  // The stored root ends in "/" but the request's root does not; the two must still match.
  picked(R"([")" + root().string() + R"(/"])");
  const auto reply = token_for(kIdentity, "doc.txt");
  ASSERT_EQ(reply.kind, shell::InvokeResponse::Kind::kOkJson) << reply.json_text;
  const auto picked_file = json::parse(reply.json_text);
  ASSERT_TRUE(picked_file.has_value());
  EXPECT_EQ((*picked_file)["name"], "doc.txt");
  // "document" is 8 bytes long.
  EXPECT_EQ((*picked_file)["size"], 8);
  EXPECT_EQ(manager_->tokens.at((*picked_file)["token"].get<std::string>()).path,
            fs::canonical(root() / "doc.txt").string());
}

TEST_F(MemberTokenTest, RefusalsNameTheirReason) {
  sign_in();
  picked(R"([")" + root().string() + R"("])");
  EXPECT_EQ(
      token_for(kIdentity, "../doc.txt"),
      err(R"({"kind":"invalid_argument","message":"that file is not inside the picked folder"})"));
  // A folder below the root resolves like a file does, so this refusal comes from
  // upload_token_issue and carries the read-error prefix.
  const auto folder = token_for(kIdentity, "sub");
  ASSERT_EQ(folder.kind, shell::InvokeResponse::Kind::kErr);
  EXPECT_EQ(
      folder.json_text,
      R"({"kind":"invalid_argument","message":"file could not be read: not a regular file"})");
  // The identity is confirmed before the roots are consulted, so a mismatch is reported as such
  // even though the folder and file exist.
  EXPECT_EQ(token_for(R"({"orgId":"org-1","humanId":"human-2"})", "doc.txt"),
            err(R"({"kind":"identity_changed"})"));
  // None of the three refusals may leave a token behind.
  EXPECT_TRUE(manager_->tokens.empty());
}

// Another person signed in on the same computer has another key, so not the first one's roots.
TEST_F(MemberTokenTest, AnotherPersonCannotUseTheRoots) {
  // The identity in the request matches the person signed in, so the call gets past the identity
  // step and fails on the roots.
  sign_in(R"({"sub":"human-2","org_id":"org-1"})");
  picked(R"([")" + root().string() + R"("])");
  EXPECT_EQ(
      token_for(R"({"orgId":"org-1","humanId":"human-2"})", "doc.txt"),
      err(R"({"kind":"invalid_argument","message":"that folder was not picked for a document set"})"));
}

TEST_F(MemberTokenTest, ForgettingFoldersReadsTheFileAgain) {
  sign_in();
  EXPECT_EQ(
      token_for(kIdentity, "doc.txt"),
      err(R"({"kind":"invalid_argument","message":"that folder was not picked for a document set"})"));
  picked(R"([")" + root().string() + R"("])");
  // An empty list read from the file was not cached, so the new file counts at once.
  EXPECT_EQ(token_for(kIdentity, "doc.txt").kind, shell::InvokeResponse::Kind::kOkJson);
  // Forgetting clears the roots in memory but leaves the file on disk, so the next request loads
  // the folder again and succeeds.
  ASSERT_EQ(call("uploads_cancel_all", R"({"forgetFolders":true})").kind,
            shell::InvokeResponse::Kind::kOkJson);
  EXPECT_TRUE(roots_->roots.empty());
  EXPECT_EQ(token_for(kIdentity, "doc.txt").kind, shell::InvokeResponse::Kind::kOkJson);
}

// The check on the resolved path runs just before the token is stored: a sign-out or a link
// swapped in after the first checks is caught there.
TEST(UploadTokenIssue, TheResolvedPathCheckRunsLast) {
  TempFolder tree("set-member-issue");
  std::ofstream(tree.path() / "f.txt") << "x";
  platform::CountingPower power;
  uploads::UploadManager manager(async::system_clock(), power);
  // The file exists and is a regular one, so the refusal has to come from the callback. Its text
  // must come back unchanged, and no token may be stored.
  const auto refused = uploads::upload_token_issue(
      manager, (tree.path() / "f.txt").string(), 0,
      [](const std::string&) -> std::optional<std::string> { return "outside"; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "outside");
  EXPECT_TRUE(manager.tokens.empty());
}

}  // namespace
}  // namespace tessary::chat::set_upload
