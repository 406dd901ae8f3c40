/*
 * Checks the token record from its JSON text through the key derivation to the sealed file on
 * disk. The file tests work in a temporary home folder with fixed machine ids, so two ids can
 * stand for two computers. They read the sealed file back with open_file and compare it with
 * proxy_secret_json, whose exact text has a test of its own.
 */
#include "agent_ssh/proxy_token.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent_ssh/agent_ssh_test_support.hpp"
#include "config/ssh_proxy_token_labels.hpp"
#include "crypto/hash.hpp"
#include "support/read_file.hpp"
#include "token_store/sealed_blob.hpp"

namespace tessary::agent_ssh {
namespace {

namespace fs = std::filesystem;
using tessary::test::read_file;
using test::TempHome;

// The quote and the newline in the token force escapes, which the buffer size in proxy_secret_json
// has to count. The agent id may hold a dot, unlike the key id.
ProxySecret sample() {
  return {"Build_Agent.01", "sshk_abc", SecretString("tok\"en\n"), "wss://relay.example/ssh?x=1"};
}

// None for a file that can't be read as well as for one that doesn't open, so a check for none
// means something only beside a successful open of the same path.
std::optional<std::string> open_file(const fs::path& path, const token_store::SessionKey& key) {
  const auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  const auto plain = token_store::sealed_blob_open(crypto::as_bytes(*bytes), key);
  if (!plain) return std::nullopt;
  return std::string(plain->begin(), plain->end());
}

TEST(ProxyToken, JsonMembersInOrderAndCompact) {
  EXPECT_EQ(proxy_secret_json(sample()),
            R"({"agentId":"Build_Agent.01","keyId":"sshk_abc","token":"tok\"en\n",)"
            R"("connectUrl":"wss://relay.example/ssh?x=1"})");
}

TEST(ProxyToken, KeyIsHkdfOfTheTrimmedMachineId) {
  const auto source = platform::FixedMachineIdSource::value("  0123abcd\n");
  const auto key = proxy_token_key(source);
  ASSERT_TRUE(key);
  // HKDF with one output block, written out as its two HMACs.
  const auto prk = crypto::hmac_sha256(crypto::as_bytes(config::kSshProxyTokenSalt),
                                       crypto::as_bytes("0123abcd"));
  // The byte 1 is HKDF's block counter. One block is enough because the key is as long as one
  // SHA-256 output.
  const std::string info = std::string(config::kSshProxyTokenInfo) + '\x01';
  EXPECT_EQ(*key, crypto::hmac_sha256(prk, crypto::as_bytes(info)));

  const auto failing = platform::FixedMachineIdSource::failure("No such file or directory");
  const auto missing = proxy_token_key(failing);
  ASSERT_FALSE(missing);
  // Searches instead of comparing, so the display text may put words around the system's message.
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

TEST(ProxyToken, ABlankMachineIdGivesNoKey) {
  // The last id is U+3000, the ideographic space, and a tab: trimming has to cover Unicode white
  // space too.
  for (const std::string_view id : {"", " \n", "\xe3\x80\x80\t"}) {
    EXPECT_FALSE(proxy_token_key(platform::FixedMachineIdSource::value(std::string(id))))
        << "id of " << id.size() << " bytes";
  }
}

TEST(ProxyToken, SealedTwiceDiffersAndOpensOnlyOnThisMachine) {
  TempHome home;
  platform::RecordingOwnerAccess owner;
  const auto here = proxy_token_key(platform::FixedMachineIdSource::value("machine-one"));
  const auto there = proxy_token_key(platform::FixedMachineIdSource::value("machine-two"));
  ASSERT_TRUE(here && there);

  const auto path = proxy_token_path(home.path(), "sshk_abc");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home.path() / ".ssh" / "tessary" / "tokens" / "sshk_abc.bin");

  ASSERT_TRUE(write_proxy_secret(home.path(), sample(), *here, owner));
  const auto first = read_file(*path);
  ASSERT_TRUE(write_proxy_secret(home.path(), sample(), *here, owner));
  const auto second = read_file(*path);
  ASSERT_TRUE(first && second);
  // Same record and same key, yet different bytes: sealing has to mix in something fresh each
  // time.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->size(), proxy_secret_json(sample()).size() + 28);

  EXPECT_EQ(open_file(*path, *here), proxy_secret_json(sample()));
  EXPECT_EQ(open_file(*path, *there), std::nullopt);
  // Sealing adds 28 bytes, so 27 are too few even for an empty plaintext and must give none.
  EXPECT_EQ(token_store::sealed_blob_open(crypto::as_bytes(first->substr(0, 27)), *here),
            std::nullopt);

  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One call per write, each with the final path and not that of a temporary file.
  EXPECT_EQ(owner.calls(), (std::vector<fs::path>{*path, *path}));

  remove_proxy_token(home.path(), "sshk_abc");
  EXPECT_FALSE(fs::exists(*path));
  remove_proxy_token(home.path(), "sshk_abc");  // already gone: nothing happens
}

TEST(ProxyToken, KeyIdWithADotHasNoFile) {
  TempHome home;
  platform::RecordingOwnerAccess owner;
  const auto key = proxy_token_key(platform::FixedMachineIdSource::value("m"));
  ASSERT_TRUE(key);
  ProxySecret secret = sample();
  secret.key_id = "sshk_a.b";
  EXPECT_EQ(proxy_token_path(home.path(), secret.key_id), std::nullopt);
  const auto written = write_proxy_secret(home.path(), secret, *key, owner);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "unexpected key id");
  // The id is refused before any folder is created. This check has to come before the write_text
  // below, which creates .ssh itself.
  EXPECT_FALSE(fs::exists(home.path() / ".ssh"));

  // Removal with such an id touches nothing, not even a file of a similar name.
  test::write_text(home.path() / ".ssh" / "tessary" / "tokens" / "sshk_a.b.bin", "x");
  remove_proxy_token(home.path(), "sshk_a.b");
  EXPECT_TRUE(fs::exists(home.path() / ".ssh" / "tessary" / "tokens" / "sshk_a.b.bin"));
}

}  // namespace
}  // namespace tessary::agent_ssh
