/*
 * Runs the vault commands against real files in a temporary folder and a clock that moves only
 * when told to. Most tests make vaults by masking a name, bind them to conversations and then
 * check the store, the file or both. A restart is played by attaching a second VaultStore to the
 * same file with the same key. Vaults, leases and binds are numbered in order within a store, and
 * several expectations rest on that order.
 */
#include "masking/commands/vault_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/async/manual_clock.hpp"
#include "masking/commands/mask_in_vault.hpp"
#include "support/log_capture.hpp"

namespace tessary::masking {
namespace {

namespace fs = std::filesystem;
using token_store::SessionKey;
using token_store::TokenStoreError;

// Gives the same key on every call, bytes 7, 8, 9 and so on, so a file written through one store
// can be read by the next.
SessionKeySource test_key() {
  return []() -> std::expected<SessionKey, TokenStoreError> {
    SessionKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 + i);
    return key;
  };
}

// Each test gets its own folder, removed afterwards, so no vault file carries over from one test
// to another.
class VaultCommandsTest : public ::testing::Test {
 protected:
  VaultCommandsTest() {
    // mkdtemp replaces the X's in place, so the pattern must be a writable string.
    std::string pattern = (fs::temp_directory_path() / "tessary-vault-commands-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~VaultCommandsTest() override { fs::remove_all(root_); }

  fs::path file() const { return root_ / "data" / "mask-vaults.bin"; }

  // The "data" folder is not made beforehand; the first write has to create it. A refused attach
  // makes value() throw, which fails the test.
  VaultLoadResult attach(VaultStore& store, std::string_view human_id = "human-1") {
    return mask_vaults_attach_apply(store, human_id, root_ / "data", test_key()).value();
  }

  // A vault holding a placeholder for `name`; returns its id.
  std::string vault_with(VaultStore& store, std::string_view name) {
    // Passing no vault id makes a new vault on each call, even for the same name, and leaves a
    // lease on it. The one entry expected is what lets tests count on the number 1.
    const auto result = mask_in_vault(store, std::nullopt, name, {}, 0, {});
    EXPECT_TRUE(result && result->masked.size() == 1) << (result ? result->text : result.error());
    return result ? result->vault_id : std::string();
  }

  std::uint64_t bind_seq(VaultStore& store, const std::string& id) {
    std::lock_guard map(store.vaults_mutex);
    return store.vaults.at(id).bind_seq;
  }

  fs::path root_;
  async::ManualClock clock_;
};

TEST_F(VaultCommandsTest, NamesAreRestoredOncePerNormalisedPlaceholder) {
  VaultStore store(clock_);
  {
    // Built by hand so that the disc is known and the expected JSON can be spelled out. The block
    // ends the lock before mask_names_apply takes the same mutex.
    std::lock_guard map(store.vaults_mutex);
    MaskVault vault = mask_vault_create(store, "mv_BCDFGHJK", "BCDFGHJK");
    vault.by_placeholder.emplace("[KISI_3_BCDFGHJK]", "Ahmet \"Yılmaz\"");
    // Past six digits: numbers keep growing across restarts.
    vault.by_placeholder.emplace("[KISI_1234567_BCDFGHJK]", "Ayşe Kaya");
    store.vaults.emplace("mv_BCDFGHJK", std::move(vault));
  }
  // The lower-case spelling repeats the first placeholder and adds nothing. "[KISI_3]" occurs
  // twice but is listed once, "FOO" is no known prefix, and eleven digits are one too many; the
  // last one names a vault that does not exist.
  const auto names = mask_names_apply(
      store,
      "Sayın [KISI_3_BCDFGHJK] ile [kisi_3_bcdfghjk] görüştü; [KISI_03_BCDFGHJK] [KISI_3] "
      "[U_KISI_3_BCDFGHJK] [FOO_3_BCDFGHJK] [KISI_3_BCDFGHJKL] [KISI_12345678901_BCDFGHJK] "
      "[[EPOSTA_9_BCDFGHJK]] [KISI_3] [KISI_1234567_BCDFGHJK] [KISI_3_MNPQRSTV]");
  ASSERT_TRUE(names);
  // Names come in byte order, so 1234567 stands before 3; the unresolved ones keep the order of
  // the text.
  EXPECT_EQ(
      mask_names_json(*names),
      R"({"names":{"[KISI_1234567_BCDFGHJK]":"Ayşe Kaya","[KISI_3_BCDFGHJK]":"Ahmet \"Yılmaz\""},)"
      R"("unresolved":["[KISI_03_BCDFGHJK]","[KISI_3]","[U_KISI_3_BCDFGHJK]",)"
      R"("[KISI_3_BCDFGHJKL]","[EPOSTA_9_BCDFGHJK]","[KISI_3_MNPQRSTV]"]})");

  // One byte over is refused, although 2097153 / 1024 rounds down to the same 2048 the limit
  // shows; the exact limit passes below.
  const auto too_large = mask_names_apply(store, std::string(kMaskTextLimit + 1, 'a'));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(),
            "that text is 2048 KB; masking handles up to 2048 KB at a time — split it and mask "
            "each part into the same session");
  EXPECT_TRUE(mask_names_apply(store, std::string(kMaskTextLimit, 'a')));
}

TEST_F(VaultCommandsTest, ResolvingSweepsFirstAndKeepsAnUnboundVaultAlive) {
  VaultStore store(clock_);
  const std::string id = vault_with(store, "Ahmet Yılmaz");
  // substr(3) drops "mv_", which leaves the disc.
  const std::string placeholder = "[KISI_1_" + id.substr(3) + "]";
  // Gives back the lease that masking took, leaving the vault neither leased nor bound.
  ASSERT_TRUE(mask_vault_lease_release(store, id, "ml_1"));
  clock_.advance(std::chrono::seconds(3599));
  EXPECT_EQ(placeholder_resolve(store, placeholder), "Ahmet Yılmaz");
  // Now 7198 seconds after masking, so the vault is still there only because the first resolve
  // refreshed last_use.
  clock_.advance(std::chrono::seconds(3599));
  EXPECT_EQ(placeholder_resolve(store, placeholder), "Ahmet Yılmaz");
  // A full 3600 seconds without use is enough for the sweep to remove the vault before the lookup.
  clock_.advance(std::chrono::seconds(3600));
  EXPECT_EQ(placeholder_resolve(store, placeholder), std::nullopt);
  EXPECT_TRUE(store.vaults.empty());
}

TEST_F(VaultCommandsTest, AttachRefusesWhatItCannotKeepVaultsFor) {
  VaultStore store(clock_);
  // The last string holds a no-break and an ideographic space, which an ASCII-only check would let
  // through.
  for (const std::string_view blank : {"", " \t\n", "\u00a0\u3000"}) {
    EXPECT_EQ(mask_vaults_attach_apply(store, blank, root_, test_key()).error(),
              "no signed-in person to keep masking sessions for");
  }
  EXPECT_EQ(
      mask_vaults_attach_apply(store, "human-1", std::unexpected("no home folder"), test_key())
          .error(),
      "no home folder");
  // The folder is fine here, so the refusal has to come from the key.
  const SessionKeySource no_key = []() -> std::expected<SessionKey, TokenStoreError> {
    return std::unexpected(TokenStoreError::unavailable("no machine id"));
  };
  EXPECT_EQ(mask_vaults_attach_apply(store, "human-1", root_, no_key).error(),
            "token store unavailable: no machine id");
  // None of the refusals may leave the store attached, or later binds would write a file.
  EXPECT_FALSE(store.attachment);
}

TEST_F(VaultCommandsTest, AttachLogsWhatItReadAndTellsPeopleApart) {
  test::LogCapture log({"app_lib::masking::commands"});
  {
    VaultStore store(clock_);
    // No file exists yet, which is not an error: the result is zero vaults, zero bytes and nothing
    // discarded.
    EXPECT_EQ(attach(store, " human-1 "), VaultLoadResult{});  // used untrimmed
    EXPECT_TRUE(mask_vault_bind_apply(store, vault_with(store, "Ahmet Yılmaz"), "conv_1", "o"));
  }
  // Read before the second attach, which deletes the file.
  const auto size = fs::file_size(file());
  VaultStore store(clock_);
  // Without the spaces the id is another person's. The file's bytes are counted, but none of its
  // vaults is read.
  EXPECT_EQ(attach(store, "human-1"), (VaultLoadResult{0, size, true}));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "INFO app_lib::masking::commands: mask vaults: 0 conversation vault(s) read, file "
          "0 bytes",
          "INFO app_lib::masking::commands: mask vaults: 0 conversation vault(s) read, file " +
              std::to_string(size) + " bytes (another person's — deleted unread)"}));
}

TEST_F(VaultCommandsTest, BindWritesTheFileAndTheLastBoundVaultIsCurrent) {
  VaultStore store(clock_);
  attach(store);
  const std::string a = vault_with(store, "Ahmet Yılmaz");
  const std::string b = vault_with(store, "Zeynep Kara Deniz");
  EXPECT_FALSE(mask_vault_bind_apply(store, "mv_BCDFGHJK_", "conv_1", "org_1"));
  EXPECT_FALSE(fs::exists(file()));  // unbound vaults are never written

  // `a` gets bind number 1 and `b` number 2, so `b` is current.
  EXPECT_TRUE(mask_vault_bind_apply(store, a, "conv_1", "org_1"));
  EXPECT_TRUE(mask_vault_bind_apply(store, b, "conv_1", "org_1"));
  EXPECT_EQ(mask_vault_current(store, "conv_1"), b);
  // The same binding again keeps its number but still rewrites the file.
  fs::remove(file());
  EXPECT_TRUE(mask_vault_bind_apply(store, b, "conv_1", "org_1"));
  EXPECT_EQ(bind_seq(store, b), 2u);
  EXPECT_TRUE(fs::exists(file()));
  // Moved away and back, A is current again.
  EXPECT_TRUE(mask_vault_bind_apply(store, a, "conv_2", "org_1"));
  EXPECT_EQ(mask_vault_current(store, "conv_2"), a);
  // Coming back counts as a changed binding, so `a` gets a number above the 2 that `b` kept, and
  // "conv_2" is left without a vault.
  EXPECT_TRUE(mask_vault_bind_apply(store, a, "conv_1", "org_1"));
  EXPECT_EQ(mask_vault_current(store, "conv_1"), a);
  EXPECT_EQ(mask_vault_current(store, "conv_2"), std::nullopt);

  // Masking into a bound vault writes the file; the restart sees the new entry.
  const auto more = mask_in_vault(store, a, "ali@example.com", {}, 0, {});
  ASSERT_TRUE(more) << more.error();
  VaultStore restarted(clock_);
  EXPECT_EQ(attach(restarted).vaults, 2u);
  EXPECT_EQ(mask_vault_current(restarted, "conv_1"), a);
  std::lock_guard map(restarted.vaults_mutex);
  // The name masked at the start and the e-mail address added just before the restart.
  EXPECT_EQ(restarted.vaults.at(a).by_placeholder.size(), 2u);
}

TEST_F(VaultCommandsTest, ReconcileDropsOnlyRestoredVaultsOfUnlistedConversations) {
  {
    VaultStore store(clock_);
    attach(store);
    // "conv_space_x" is there for the kept prefix, "conv_c" for the other organization.
    for (const auto& [conversation, org] :
         std::vector<std::pair<std::string, std::string>>{{"conv_a", "org_1"},
                                                          {"conv_b", "org_1"},
                                                          {"conv_space_x", "org_1"},
                                                          {"conv_c", "org_2"}}) {
      mask_vault_bind_apply(store, vault_with(store, "Ahmet Yılmaz"), conversation, org);
    }
  }
  // Loading from the file is what marks these four as restored and so open to reconciling.
  VaultStore store(clock_);
  EXPECT_EQ(attach(store).vaults, 4u);
  const std::string fresh = vault_with(store, "Ahmet Yılmaz");
  // Bound in this run to a conversation that no list below names, so it must survive both calls.
  mask_vault_bind_apply(store, fresh, "conv_z", "org_1");
  vault_with(store, "Zeynep Kara Deniz");  // unbound

  // Only "conv_b" goes. The empty list after it takes "conv_a", and a third call finds nothing
  // left to remove.
  EXPECT_EQ(mask_vaults_reconcile_apply(store, "org_1", {"conv_a"}), 1u);
  EXPECT_EQ(mask_vault_current(store, "conv_b"), std::nullopt);
  EXPECT_EQ(mask_vaults_reconcile_apply(store, "org_1", {}), 1u);
  EXPECT_EQ(mask_vaults_reconcile_apply(store, "org_1", {}), 0u);
  EXPECT_EQ(store.vaults.size(), 4u);  // conv_space_x, conv_c, the fresh and the unbound one
  VaultStore restarted(clock_);
  // One fewer than in memory, because the unbound vault was not written.
  EXPECT_EQ(attach(restarted).vaults, 3u);
}

TEST_F(VaultCommandsTest, ForgettingRemovesTheConversationsVaultsAndTheLastDeletesTheFile) {
  VaultStore store(clock_);
  attach(store);
  mask_vault_bind_apply(store, vault_with(store, "Ahmet Yılmaz"), "conv_a", "org_1");
  mask_vault_bind_apply(store, vault_with(store, "Ahmet Yılmaz"), "conv_a", "org_2");
  mask_vault_bind_apply(store, vault_with(store, "Ahmet Yılmaz"), "conv_b", "org_1");
  // Both vaults go although they belong to different organizations; the second call finds none and
  // reports 0.
  EXPECT_EQ(mask_vault_forget_apply(store, "conv_a"), 2u);
  EXPECT_EQ(mask_vault_forget_apply(store, "conv_a"), 0u);
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(mask_vault_forget_apply(store, "conv_b"), 1u);
  // With no bound vault left the file is deleted, not rewritten empty.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(VaultCommandsTest, ALeaseIsReleasedOnlyFromItsOwnVault) {
  VaultStore store(clock_);
  const std::string a = vault_with(store, "Ahmet Yılmaz");
  const std::string b = vault_with(store, "Ahmet Yılmaz");
  // Lease numbers run across the whole store: `a` holds "ml_1" and `b` "ml_2", so this id exists
  // but belongs to the other vault.
  EXPECT_FALSE(mask_vault_lease_release(store, a, "ml_2"));
  EXPECT_TRUE(mask_vault_lease_release(store, b, "ml_2"));
  // A lease can be released only once.
  EXPECT_FALSE(mask_vault_lease_release(store, b, "ml_2"));
  // The number in a lease id may carry a plus sign: "ml_+1" releases "ml_1".
  EXPECT_TRUE(mask_vault_lease_release(store, a, "ml_+1"));
}

}  // namespace
}  // namespace tessary::masking
