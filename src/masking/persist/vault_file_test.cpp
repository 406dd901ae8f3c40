/*
 * Checks the vault file from both ends: files the code writes are opened by Python and compared
 * byte for byte, and hand-written plaintexts are sealed and loaded to see what a restore accepts.
 * The fixture gives every test its own temporary folder. Tests that write through the store follow
 * the order load, add vaults, persist, because the load creates the attachment that persist needs.
 * A second store on the same folder stands for a restarted process. The last test exercises the
 * JSON reading and writing alone, without files.
 */
#include "masking/persist/vault_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/async/manual_clock.hpp"
#include "crypto/bytes.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"
#include "token_store/atomic_file_write.hpp"
#include "token_store/sealed_blob.hpp"

namespace tessary::masking {
namespace {

namespace fs = std::filesystem;
using token_store::SessionKey;

// The bytes count up from the seed: 3 gives 3, 4, 5 and so on. Different seeds therefore give
// different keys.
SessionKey test_key(std::uint8_t seed) {
  SessionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// Debian's Python with python3-cryptography opens a sealed file to its plaintext.
std::string python_open(const SessionKey& key, const fs::path& file) {
  // Splits the file into a 12-byte nonce and the ciphertext with its tag, with no associated data.
  // This pins the layout independently of the C++ code, which could otherwise change sealing and
  // opening together unnoticed. A failed decrypt raises, so the exit code is not 0.
  static constexpr const char* kScript = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, data = bytes.fromhex(sys.argv[1]), open(sys.argv[2], "rb").read()
sys.stdout.buffer.write(AESGCM(key).decrypt(data[:12], data[12:], None))
)";
  const auto result = test::run_process(
      "/usr/bin/python3", {"python3", "-c", kScript, crypto::hex_encode(key), file.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

// The stores of one test share key_ and clock_, so a second store can open what the first one
// sealed.
class VaultFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer rather than a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "tessary-vault-file-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(root_); }

  // SetUp does not create the `data` folder, so persist has to make it.
  fs::path file() const { return root_ / "data" / "mask-vaults.bin"; }

  // Adds a vault with the given entries to `store`, bound to the conversation.
  static void add_bound(VaultStore& store, std::string disc, const std::string& conversation,
                        const std::vector<std::pair<std::string, std::string>>& entries) {
    std::lock_guard map(store.vaults_mutex);
    const std::string id = "mv_" + disc;
    MaskVault vault = mask_vault_create(store, id, disc);
    for (const auto& [placeholder, original] : entries) {
      // Fills by_placeholder only, as by_original is not written to the file.
      vault.by_placeholder.emplace(VaultText(placeholder), VaultText(original));
    }
    // The binding is applied to the vault in the map, since the local one has been moved from. The
    // order of add_bound calls is thus the bind order.
    auto& held = store.vaults.emplace(id, std::move(vault)).first->second;
    mask_vault_binding_apply(store, held, {conversation, "org_1"});
  }

  // The store must have been loaded before, as this dereferences its attachment. It takes the lock
  // that mask_vaults_persist expects its caller to hold.
  static void persist(VaultStore& store) {
    std::lock_guard persist(store.persist_mutex);
    mask_vaults_persist(store, *store.attachment);
  }

  // Goes around the writer, so a test can put any plaintext into a properly sealed file. A failed
  // ASSERT leaves just this helper, not the calling test.
  void seal_plaintext(std::string_view plaintext, const SessionKey& key) {
    fs::create_directories(file().parent_path());
    const auto blob = token_store::session_seal(crypto::as_bytes(plaintext), key).value();
    ASSERT_TRUE(token_store::atomic_file_write(file(), blob));
  }

  fs::path root_;
  async::ManualClock clock_;
  SessionKey key_ = test_key(3);
};

TEST_F(VaultFileTest, BindWritesTheExactPlaintextInBindOrder) {
  VaultStore store(clock_);
  // There is no file yet, so the result is all defaults, but human-1 is now attached.
  EXPECT_EQ(mask_vaults_load(store, file(), key_, "human-1"), VaultLoadResult{});
  // Map order (by id) is the reverse of bind order here.
  add_bound(store, "ZZZZZZZZ", "conv_1", {{"[KISI_2_ZZZZZZZZ]", "Ayşe \"A\" Kaya"}});
  add_bound(store, "BBBBBBBB", "conv_1",
            {{"[KISI_1_BBBBBBBB]", "Ali Yılmaz"}, {"[EPOSTA_3_BBBBBBBB]", "ali@example.com"}});
  {
    // A vault without a binding, which must not show up in the file.
    std::lock_guard map(store.vaults_mutex);
    store.vaults.emplace("mv_CCCCCCCC", mask_vault_create(store, "mv_CCCCCCCC", "CCCCCCCC"));
  }
  persist(store);

  // The entries of mv_BBBBBBBB are expected with EPOSTA before KISI, although they were added the
  // other way round. Quotation marks are escaped, while Turkish letters are written as they are.
  EXPECT_EQ(python_open(key_, file()),
            "tessary:mask-vaults:v1\n"
            R"({"owner":"human-1","vaults":[)"
            R"({"id":"mv_ZZZZZZZZ","disc":"ZZZZZZZZ","conversationId":"conv_1","orgId":"org_1",)"
            R"("entries":[["[KISI_2_ZZZZZZZZ]","Ayşe \"A\" Kaya"]]},)"
            R"({"id":"mv_BBBBBBBB","disc":"BBBBBBBB","conversationId":"conv_1","orgId":"org_1",)"
            R"("entries":[["[EPOSTA_3_BBBBBBBB]","ali@example.com"],)"
            R"(["[KISI_1_BBBBBBBB]","Ali Yılmaz"]]}]})");
  // Masked to the permission bits and compared for equality, so any right for group or others
  // fails the test.
  EXPECT_EQ(fs::status(file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // After a restart the last bound vault is again the conversation's current one.
  VaultStore restarted(clock_);
  const auto loaded = mask_vaults_load(restarted, file(), key_, "human-1");
  EXPECT_EQ(loaded, (VaultLoadResult{2, fs::file_size(file()), false}));
  // mv_ZZZZZZZZ stands first in the file and gets the lower number, mv_BBBBBBBB the next one.
  EXPECT_GT(restarted.vaults.at("mv_BBBBBBBB").bind_seq,
            restarted.vaults.at("mv_ZZZZZZZZ").bind_seq);
}

TEST_F(VaultFileTest, RestoreRebuildsTheKindIndexAndRaisesTheCounter) {
  // Uses what the writer never produces: a record as an array, `vaults` before `owner` and an
  // unknown key. Two entries must be dropped, FOO for its unknown prefix and KISI_x for lacking a
  // number.
  seal_plaintext(
      "tessary:mask-vaults:v1\n"
      R"({"vaults":[["mv_BCDFGHJK","BCDFGHJK","conv_9","org_9",)"
      R"([["[KISI_7_BCDFGHJK]","IŞIK"],["[KURUM_12_BCDFGHJK]","Acme"],)"
      R"(["[FOO_1_BCDFGHJK]","dropped"],["[KISI_x_BCDFGHJK]","dropped too"],)"
      R"(["[U_TAXNO_3_BCDFGHJK]","12345"]]]],"owner":"human-1","extra":{"a":[1]}})",
      key_);
  VaultStore store(clock_);
  const auto loaded = mask_vaults_load(store, file(), key_, "human-1");
  EXPECT_EQ(loaded.vaults, 1u);
  const MaskVault& vault = store.vaults.at("mv_BCDFGHJK");
  EXPECT_TRUE(vault.restored);
  EXPECT_EQ(vault.binding, (VaultBinding{"conv_9", "org_9"}));
  EXPECT_EQ(vault.bind_seq, 1u);
  EXPECT_EQ(vault.last_use, clock_.steady_now());
  // Five entries in the file less the two dropped ones.
  EXPECT_EQ(vault.by_placeholder.size(), 3u);
  EXPECT_FALSE(vault.by_placeholder.contains("[FOO_1_BCDFGHJK]"));
  EXPECT_EQ(vault.by_placeholder.at("[KISI_7_BCDFGHJK]"), "IŞIK");
  // Found by kind and Turkish lowercase form, where `I` becomes the dotless `ı` and not `i`.
  EXPECT_EQ(vault.by_original.at({SpanKind::person, VaultText("ışık")}), "[KISI_7_BCDFGHJK]");
  EXPECT_EQ(vault.by_original.at({SpanKind::tax_number, VaultText("12345")}),
            "[U_TAXNO_3_BCDFGHJK]");
  // The kept numbers are 7, 12 and 3, so the counter was raised to 12 and hands out 13.
  EXPECT_EQ(placeholder_number_take(store), 13u);
  EXPECT_EQ(store.attachment->owner, "human-1");
}

TEST_F(VaultFileTest, AttachingTheSamePersonAgainReadsNothing) {
  VaultStore store(clock_);
  mask_vaults_load(store, file(), key_, "human-1");
  add_bound(store, "BCDFGHJK", "conv_1", {{"[KISI_1_BCDFGHJK]", "Ali"}});
  persist(store);
  const auto size = fs::file_size(file());
  add_bound(store, "MNPQRSTV", "conv_2", {});  // in memory only
  // The 2 counts the vaults in memory, while the size is that of the file, which holds only the
  // first. Reading the file again could not give this pair.
  EXPECT_EQ(mask_vaults_load(store, file(), key_, "human-1"), (VaultLoadResult{2, size, false}));
  fs::remove(file());
  // With the file gone the size falls to 0, but the vaults in memory stay.
  EXPECT_EQ(mask_vaults_load(store, file(), key_, "human-1"), (VaultLoadResult{2, 0, false}));
  EXPECT_EQ(store.vaults.size(), 2u);
}

TEST_F(VaultFileTest, AnotherPersonStartsEmptyAndAForeignFileIsDeletedUnread) {
  VaultStore store(clock_);
  mask_vaults_load(store, file(), key_, "human-1");
  add_bound(store, "BCDFGHJK", "conv_1", {{"[KISI_1_BCDFGHJK]", "Ali"}});
  persist(store);

  // Person B attaching wipes A's vaults and deletes A's file before reading.
  EXPECT_EQ(mask_vaults_load(store, file(), key_, "human-2"), VaultLoadResult{});
  EXPECT_TRUE(store.vaults.empty());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(store.attachment->owner, "human-2");

  // A fresh process finding A's file while B signs in.
  seal_plaintext(R"(tessary:mask-vaults:v1
{"owner":"human-1","vaults":[]})",
                 key_);
  // The id used below differs from the stored owner in one capital letter, which is enough to make
  // it another person.
  VaultStore fresh(clock_);
  test::LogCapture logs;
  EXPECT_EQ(mask_vaults_load(fresh, file(), key_, "Human-1"),
            (VaultLoadResult{0, fs::file_size(file()), true}));
  EXPECT_FALSE(fs::exists(file()));
  // Removing another person's file is an expected case and logs nothing.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(VaultFileTest, AnUndecodableFileStartsEmptyAndStays) {
  const std::string warning =
      "WARN app_lib::masking::persist: mask vaults did not decrypt/decode; starting empty";
  struct Case {
    std::string name;
    std::string plaintext;
    SessionKey key;
  };
  const std::string good = R"(tessary:mask-vaults:v1
{"owner":"human-1","vaults":[]})";
  // The first case fails when the blob is opened. The others open and then fail in the plaintext:
  // nothing after the header, a space in place of the line feed, a different header, and JSON
  // without its last brace.
  for (const Case& c : std::vector<Case>{
           {"another key", good, test_key(9)},
           {"header only", "tessary:mask-vaults:v1", key_},
           {"no line feed", "tessary:mask-vaults:v1 {\"owner\":\"human-1\",\"vaults\":[]}", key_},
           {"other version", "tessary:mask-vaults:v2\n{\"owner\":\"human-1\",\"vaults\":[]}", key_},
           {"bad json", "tessary:mask-vaults:v1\n{\"owner\":\"human-1\",\"vaults\":[]", key_},
       }) {
    seal_plaintext(c.plaintext, c.key);
    // Each case needs a new store. In a store where human-1 is already attached, the load would
    // return early without looking at the file.
    VaultStore store(clock_);
    test::LogCapture logs({"app_lib::masking::persist"});
    EXPECT_EQ(mask_vaults_load(store, file(), key_, "human-1"), VaultLoadResult{}) << c.name;
    EXPECT_TRUE(fs::exists(file())) << c.name;
    EXPECT_EQ(logs.lines(), std::vector<std::string>{warning}) << c.name;
    // The person is attached in spite of the failure, so the next persist can replace the file.
    EXPECT_TRUE(store.attachment) << c.name;
  }

  // A file that cannot be read at all.
  fs::remove(file());
  // A folder in the file's place gives an error other than ENOENT, and does so whatever rights the
  // test runs with.
  fs::create_directories(file());
  VaultStore store(clock_);
  test::LogCapture logs({"app_lib::masking::persist"});
  EXPECT_EQ(mask_vaults_load(store, file(), key_, "human-1"), VaultLoadResult{});
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN app_lib::masking::persist: mask vaults "
                                                   "unreadable (Is a directory); starting empty"});
}

TEST_F(VaultFileTest, ARepeatedOrLiveStampIsSkipped) {
  // The second record repeats the first one's disc under another id, and the third clashes with
  // the vault added to the store below. One of the three is left to restore.
  seal_plaintext(
      "tessary:mask-vaults:v1\n"
      R"({"owner":"human-1","vaults":[)"
      R"(["mv_BCDFGHJK","BCDFGHJK","conv_1","org_1",[]],)"
      R"(["mv_OTHERID1","BCDFGHJK","conv_2","org_1",[]],)"
      R"(["mv_MNPQRSTV","MNPQRSTV","conv_3","org_1",[]]]})",
      key_);
  VaultStore store(clock_);
  {
    std::lock_guard map(store.vaults_mutex);
    store.vaults.emplace("mv_MNPQRSTV", mask_vault_create(store, "mv_MNPQRSTV", "MNPQRSTV"));
  }
  test::LogCapture logs({"app_lib::masking::vault"});
  EXPECT_EQ(mask_vaults_load(store, file(), key_, "human-1").vaults, 1u);
  const std::string skipped =
      "WARN app_lib::masking::vault: mask vaults: a stored vault's stamp is already live; skipped";
  // One warning for the repeated disc and one for the live vault.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{skipped, skipped}));
  EXPECT_EQ(store.vaults.at("mv_BCDFGHJK").binding->conversation_id, "conv_1");
  // Still unbound, so the stored record did not overwrite the live vault.
  EXPECT_FALSE(store.vaults.at("mv_MNPQRSTV").binding);
}

TEST_F(VaultFileTest, WritingNoBoundVaultDeletesTheFileAndFailuresAreOnlyLogged) {
  VaultStore store(clock_);
  mask_vaults_load(store, file(), key_, "human-1");
  add_bound(store, "BCDFGHJK", "conv_1", {{"[KISI_1_BCDFGHJK]", "Ali"}});
  persist(store);
  ASSERT_TRUE(fs::exists(file()));
  {
    std::lock_guard map(store.vaults_mutex);
    // With its only bound vault gone, the store has nothing to write, which makes the next persist
    // delete the file.
    mask_vault_remove(store.vaults, store.vaults.find("mv_BCDFGHJK"));
  }
  persist(store);
  EXPECT_FALSE(fs::exists(file()));

  // The folder's place is taken by a file: the write fails, is logged, and the vaults stay.
  add_bound(store, "BCDFGHJK", "conv_1", {{"[KISI_1_BCDFGHJK]", "Ali"}});
  fs::remove_all(file().parent_path());
  // The temporary stream closes at the end of this statement, so the file is in place before
  // persist tries to create the folder.
  std::ofstream(file().parent_path()) << "not a folder";
  test::LogCapture logs({"app_lib::masking::vault"});
  persist(store);
  ASSERT_EQ(logs.lines().size(), 1u);
  // Only the fixed start is compared, as the rest depends on the error that occurred.
  EXPECT_TRUE(logs.lines()[0].starts_with(
      "WARN app_lib::masking::vault: mask vaults could not be written: token store operation "
      "failed: "))
      << logs.lines()[0];
  EXPECT_EQ(store.vaults.size(), 1u);
}

TEST(SnapshotRead, AcceptsAnyOrderAndArrayFormsAndRefusesAnythingElse) {
  struct Case {
    std::string_view json;
    bool readable;
  };
  // Object and array forms may be mixed between levels, and blanks may follow the document. The
  // refused array cases are one value short or one too long at each level: snapshot, record and
  // entry.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"owner":"h","vaults":[]})", true},
           {R"({"vaults":[],"owner":"h"} )", true},
           {R"(["h",[]])", true},
           {R"({"owner":"h","x":null,"vaults":[{"entries":[],"orgId":"o","conversationId":"c",)"
            R"("disc":"B","id":"mv_B","y":[{}]}]})",
            true},
           {R"({"owner":"h","vaults":[["mv_B","B","c","o",[["[KISI_1_B]","A\u0041"]]]]})", true},
           {R"({"owner":"h"})", false},
           {R"({"owner":"h","owner":"h","vaults":[]})", false},
           {R"({"owner":1,"vaults":[]})", false},
           {R"({"owner":"h","vaults":{}})", false},
           {R"(["h"])", false},
           {R"(["h",[],1])", false},
           {R"({"owner":"h","vaults":[["mv_B","B","c","o"]]})", false},
           {R"({"owner":"h","vaults":[["mv_B","B","c","o",[],1]]})", false},
           {R"({"owner":"h","vaults":[{"id":"mv_B","disc":"B","conversationId":"c","orgId":"o"}]})",
            false},
           {R"({"owner":"h","vaults":[["mv_B","B","c","o",[["[KISI_1_B]"]]]]})", false},
           {R"({"owner":"h","vaults":[["mv_B","B","c","o",[["[KISI_1_B]","A","B"]]]]})", false},
           {R"({"owner":"h","vaults":[["mv_B","B","c",null,[]]]})", false},
           {R"({"owner":"h","vaults":[]}x)", false},
           {R"({"owner":"h","vaults":[]}{})", false},
           {"", false},
       }) {
    EXPECT_EQ(snapshot_read(c.json).has_value(), c.readable) << c.json;
  }
  // Several strings are unescaped one after another through the same scratch buffer, so the checks
  // below also show that an earlier value, such as the owner `h"`, survives the later reads.
  const auto read = snapshot_read(R"({"owner":"h\"","vaults":[["mv_B","B","c","o",)"
                                  R"([["[KISI_1_B]","A\u0041"],["[KISI_2_B]","B"]]]]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->owner, "h\"");
  ASSERT_EQ(read->vaults.size(), 1u);
  ASSERT_EQ(read->vaults[0].entries.size(), 2u);
  EXPECT_EQ(read->vaults[0].entries[0].original, "AA");
  EXPECT_EQ(read->vaults[0].org_id, "o");

  std::string written;
  snapshot_write(written, *read);
  // The owner's quotation mark takes two characters when written, so the sizes agree only if
  // counting and writing treat escapes alike.
  EXPECT_EQ(written.size(), snapshot_encoded_length(*read));
  // Writing does not repeat the form that was read: the array record comes out as an object with
  // its keys, and the escaped letter as a plain one.
  EXPECT_EQ(written,
            R"({"owner":"h\"","vaults":[{"id":"mv_B","disc":"B","conversationId":"c","orgId":"o",)"
            R"("entries":[["[KISI_1_B]","AA"],["[KISI_2_B]","B"]]}]})");
}

}  // namespace
}  // namespace tessary::masking
