// The masking and vault commands through the whole program (build/tools/ipc-shell), HOME in a
// temporary folder and this machine's real storage key.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "support/subprocess.hpp"
#include "token_store/atomic_file_write.hpp"
#include "token_store/private_folder.hpp"
#include "token_store/sealed_blob.hpp"
#include "token_store/session_key.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Gives each test its own home folder. Each call of run starts a new process, so between two runs
// only what was written to disk survives; within one run the commands share the vaults and the
// lease numbers.
class MaskCommandsIpcTest : public ::testing::Test {
 protected:
  MaskCommandsIpcTest() {
    // mkdtemp writes the chosen name over the six X's, so it needs a string it may change.
    std::string pattern = (fs::temp_directory_path() / "tessary-home-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
  }
  ~MaskCommandsIpcTest() override {
    // With an error code, remove_all reports a failed deletion instead of throwing, and a throw
    // out of a destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // One run of the program: each command waits for the one before it. Replies by command, in
  // order, as compact JSON without the id.
  std::vector<std::string> run(const std::vector<std::string>& commands) {
    // One line of JSON per command. Ids count from 1, which leaves 0 for the wait lines.
    std::string input;
    int id = 0;
    for (const auto& command : commands) {
      // A command is the inside of an object, without braces: the id and window are put before it
      // and the closing brace after it.
      input += R"({"id":)" + std::to_string(++id) + R"(,"window":"main",)" + command + "}\n";
      input += "{\"id\":0,\"wait\":true}\n";
    }
    // HOME is the temporary folder, so the program keeps its files where vault_file looks and
    // leaves the user's own alone.
    const auto result = test::run_process(IPC_SHELL, {"ipc-shell"}, input,
                                          {{"HOME", home_.string()}, {"XDG_DATA_HOME", ""}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Replies keep the program's own bytes: "{"id":N," is taken off the front.
    std::map<int, std::string> replies;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      // Output that does not open like a reply is skipped.
      if (!line.starts_with(R"({"id":)")) continue;
      const auto comma = line.find(',');
      // The opening up to the colon is six characters long. In {"id":12,"ok":true} the comma is at
      // index 8, so two characters from index 6 are read, giving 12.
      const int reply_id = std::stoi(line.substr(6, comma - 6));
      // Replies to wait lines have id 0 and are dropped. The others get their brace back, so the
      // example becomes {"ok":true}.
      if (reply_id != 0) replies[reply_id] = "{" + line.substr(comma + 1);
    }
    std::vector<std::string> ordered;
    // A command without a reply yields an empty string here, so later replies keep their index and
    // the gap shows up as a failed comparison.
    for (int i = 1; i <= id; ++i) ordered.push_back(replies[i]);
    return ordered;
  }

  fs::path vault_file() const {
    return home_ / ".local" / "share" / "app.tessary.client" / "mask-vaults.bin";
  }

  // A vault file of human-1 sealed with this machine's key: vault BCDFGHJK of conv_1.
  void seal_vault_file() {
    // A header line, then the JSON on one line. The stored entry has number 7, so a test can tell
    // a reused placeholder from a newly numbered one.
    const std::string plaintext =
        "tessary:mask-vaults:v1\n"
        R"({"owner":"human-1","vaults":[{"id":"mv_BCDFGHJK","disc":"BCDFGHJK",)"
        R"("conversationId":"conv_1","orgId":"org_1","entries":[["[KISI_7_BCDFGHJK]","Ahmet Yılmaz"]]}]})";
    // The program must find this same key, or it could not open the file sealed here.
    const auto key = token_store::session_key_get();
    // The ASSERT macros return from the function they stand in, which is why this helper returns
    // nothing.
    ASSERT_TRUE(key) << key.error().message;
    // The new home folder is empty, so the parent folders have to exist before the file is
    // written.
    ASSERT_TRUE(token_store::private_folder_create(vault_file().parent_path()));
    const auto sealed = token_store::session_seal(crypto::as_bytes(plaintext), *key);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(token_store::atomic_file_write(vault_file(), *sealed));
  }

  fs::path home_;
};

// The humanId matches the owner in the sealed file. A new process needs this command before it can
// use the stored vaults.
constexpr const char* kAttach = R"("cmd":"mask_vaults_attach","args":{"humanId":"human-1"})";

// All nine commands go to one process. Seven are refused and the last two succeed, so the lease
// numbers at the end show that no refusal used one up.
TEST_F(MaskCommandsIpcTest, ArgumentsAreCheckedBeforeAnyLease) {
  const auto replies = run({
      R"("cmd":"mask_text","args":{"text":"x"})",
      R"("cmd":"mask_text","args":{"text":"x","unmaskedAttachments":0,"promote":[{"start":0,"end":1,"kind":"human"}]})",
      R"("cmd":"mask_text","args":{"text":"x","unmaskedAttachments":0,"promote":[{"start":0,"start":0,"end":1,"kind":"person"}]})",
      R"("cmd":"mask_text","args":{"text":"x","unmaskedAttachments":0,"mentions":[{"start":0,"end":1}]})",
      R"("cmd":"mask_text","bytes_b64":"AAE=")",
      R"("cmd":"mask_extracted_document","args":{"text":" \n\u00a0\t"})",
      R"("cmd":"mask_extracted_document","args":{"text":")" + std::string(2'097'153, 'a') + R"("})",
      R"("cmd":"mask_text","args":{"text":"Ali geldi","unmaskedAttachments":2,"promote":null,"mentions":[[4,9,"@m"]]})",
      R"("cmd":"mask_text","args":{"text":"Ali geldi","unmaskedAttachments":0,"promote":[[0,3,"national_id"]],"extra":1})",
  });
  // The checks below index up to 8, so a wrong count has to stop the test here.
  ASSERT_EQ(replies.size(), 9u);
  EXPECT_EQ(replies[0], R"({"err":"command mask_text missing required key unmaskedAttachments"})");
  // The names appear in the order of EnumTraits<SpanKind>::kVariants; a kind added or moved there
  // changes this sentence.
  EXPECT_EQ(replies[1],
            R"({"err":"invalid args `promote` for command `mask_text`: unknown variant `human`, )"
            R"(expected one of `tckn`, `vkn`, `iban`, `credit_card`, `phone`, `email`, )"
            R"(`case_number`, `court`, `person`, `organization`, `address`, `date_of_birth`, )"
            R"(`plate`, `national_id`, `tax_number`"})");
  // The repeated key is refused even though both values are 0.
  EXPECT_EQ(replies[2],
            R"({"err":"invalid args `promote` for command `mask_text`: duplicate field `start`"})");
  EXPECT_EQ(replies[3],
            R"({"err":"invalid args `mentions` for command `mask_text`: missing field `id`"})");
  // A bytes payload has no named keys, so the lookup of text already fails.
  EXPECT_EQ(replies[4],
            R"({"err":"command mask_text expected a value for key text but the IPC call used a )"
            R"(bytes payload"})");
  // The raw string leaves the escapes to the JSON parser. The text is then a space, a newline, a
  // no-break space and a tab, and the no-break space counts as blank too.
  EXPECT_EQ(replies[5],
            R"({"err":"that document has no text to read — it is probably a scan, and masking )"
            R"(cannot see inside an image yet, so nothing was sent"})");
  // 2048 times 1024 is 2,097,152, so this text is one byte over and the shortest that is refused.
  EXPECT_EQ(replies[6],
            R"({"err":"that document holds about 2048 KB of text, past the 2048 KB that can be )"
            R"(masked in one pass — nothing was sent"})");
  // The first lease of the process: nothing before took one.
  EXPECT_TRUE(replies[7].starts_with(R"({"ok":{"text":"Ali geldi",)")) << replies[7];
  // The mention came as an array and covers bytes 4 up to but not including 9 of "Ali geldi",
  // which is "geldi". A null promote is accepted like an absent one.
  EXPECT_TRUE(replies[7].ends_with(
      R"("unmaskedAttachments":2},"excludedMentions":[{"start":4,"end":9,"text":"geldi","id":"@m"}],)"
      R"("leaseId":"ml_1"}})"))
      << replies[7];
  // The promotion covers bytes 0 to 3, "Ali", and its kind decides the prefix. The check stops
  // after the number because the rest of the placeholder belongs to the vault. The unknown key
  // extra is ignored.
  EXPECT_TRUE(replies[8].starts_with(R"({"ok":{"text":"[NATIONALID_1_)")) << replies[8];
  EXPECT_TRUE(replies[8].ends_with(R"("leaseId":"ml_2"}})")) << replies[8];
}

TEST_F(MaskCommandsIpcTest, AStoredVaultMasksRestoresAndIsForgotten) {
  seal_vault_file();
  // Taken before the run, because masking into the stored vault rewrites the file while attach
  // reports the size it read.
  const auto size = std::to_string(fs::file_size(vault_file()));
  // The second attach repeats the first report. In mask_text the first name has 12 letters but 13
  // bytes, as ı takes two, so it spans 0 to 13; " ve " adds 4, and the second name runs from 17 to
  // 34. The known name keeps number 7 and the new one gets 8. Lower-case placeholders resolve to
  // their upper-case form, while [KISI_9], without a vault part, stays unresolved. A lease can be
  // released once: the repeat answers false, as does binding an unknown vault.
  EXPECT_EQ(
      run({kAttach, kAttach,
           R"("cmd":"mask_vault_for_conversation","args":{"conversationId":"conv_1"})",
           R"("cmd":"mask_text","args":{"text":"Ahmet Yılmaz ve Zeynep Kara Deniz","vaultId":"mv_BCDFGHJK","unmaskedAttachments":0})",
           R"("cmd":"mask_names","args":{"text":"[KISI_8_BCDFGHJK] [kisi_7_bcdfghjk] [KISI_9]"})",
           R"("cmd":"mask_lease_release","args":{"vaultId":"mv_BCDFGHJK","leaseId":"ml_1"})",
           R"("cmd":"mask_lease_release","args":{"vaultId":"mv_BCDFGHJK","leaseId":"ml_1"})",
           R"("cmd":"mask_vault_bind","args":{"vaultId":"mv_NOPE","conversationId":"c","orgId":"o"})",
           R"("cmd":"mask_vaults_reconcile","args":{"orgId":"org_1","conversationIds":["conv_1"]})"}),
      (std::vector<std::string>{
          R"({"ok":{"vaults":1,"bytes":)" + size + R"(,"discarded":false}})",
          R"({"ok":{"vaults":1,"bytes":)" + size + R"(,"discarded":false}})",
          R"({"ok":"mv_BCDFGHJK"})",
          R"({"ok":{"text":"[KISI_7_BCDFGHJK] ve [KISI_8_BCDFGHJK]","vaultId":"mv_BCDFGHJK",)"
          R"("masked":[{"kind":"person","start":0,"end":13,"original":"Ahmet Yılmaz",)"
          R"("placeholder":"[KISI_7_BCDFGHJK]","certainty":"heuristic","detector":"person-gazetteer"},)"
          R"({"kind":"person","start":17,"end":34,"original":"Zeynep Kara Deniz",)"
          R"("placeholder":"[KISI_8_BCDFGHJK]","certainty":"heuristic","detector":"person-gazetteer"}],)"
          R"("candidates":[],"residual":[],"clean":true,"receipt":{"detector":"tr-det-1",)"
          R"("locale":"tr","counts":{"KISI":2},"candidates":0,"promoted":0,"unmaskedAttachments":0},)"
          R"("excludedMentions":[],"leaseId":"ml_1"}})",
          R"({"ok":{"names":{"[KISI_7_BCDFGHJK]":"Ahmet Yılmaz","[KISI_8_BCDFGHJK]":"Zeynep Kara Deniz"},"unresolved":["[KISI_9]"]}})",
          R"({"ok":true})", R"({"ok":false})", R"({"ok":false})", R"({"ok":0})"}));

  // The masking into the bound vault rewrote the file; forgetting its conversation deletes it.
  const auto restarted =
      run({kAttach, R"("cmd":"mask_names","args":{"text":"[KISI_8_BCDFGHJK]"})",
           R"("cmd":"mask_vault_forget_conversation","args":{"conversationId":"conv_1"})",
           R"("cmd":"mask_vault_for_conversation","args":{"conversationId":"conv_1"})"});
  ASSERT_EQ(restarted.size(), 4u);
  // This process never saw the masking, so number 8 can only have come from the file.
  EXPECT_EQ(restarted[1],
            R"({"ok":{"names":{"[KISI_8_BCDFGHJK]":"Zeynep Kara Deniz"},"unresolved":[]}})");
  EXPECT_EQ(restarted[2], R"({"ok":1})");
  EXPECT_EQ(restarted[3], R"({"ok":null})");
  // The forgotten vault was the only one, and the file is removed, not kept with an empty list.
  EXPECT_FALSE(fs::exists(vault_file()));
}

// The commands after the sign-out run in the same process, so they show that the vaults are gone
// from memory, while the last check looks at the disk.
TEST_F(MaskCommandsIpcTest, SignOutEmptiesTheVaultsAndDeletesTheFile) {
  seal_vault_file();
  const auto size = std::to_string(fs::file_size(vault_file()));
  // After the sign-out the conversation has no vault, and a placeholder that was stored a moment
  // ago comes back as unresolved instead of as an error.
  EXPECT_EQ(
      run({kAttach, R"("cmd":"auth_token_clear","args":{})",
           R"("cmd":"mask_vault_for_conversation","args":{"conversationId":"conv_1"})",
           R"("cmd":"mask_names","args":{"text":"[KISI_7_BCDFGHJK]"})"}),
      (std::vector<std::string>{R"({"ok":{"vaults":1,"bytes":)" + size + R"(,"discarded":false}})",
                                R"({"ok":null})", R"({"ok":null})",
                                R"({"ok":{"names":{},"unresolved":["[KISI_7_BCDFGHJK]"]}})"}));
  EXPECT_FALSE(fs::exists(vault_file()));
}

}  // namespace
}  // namespace tessary
