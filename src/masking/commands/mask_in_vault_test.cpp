#include "masking/commands/mask_in_vault.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/async/manual_clock.hpp"
#include "masking/commands/mask_commands.hpp"
#include "masking/commands/vault_commands.hpp"

namespace tessary::masking {
namespace {

// Each draw gives the next eight letters of the alphabet: BCDFGHJK, then MNPQRSTV, ...
RandomSource counting_source() {
  auto next = std::make_shared<std::uint8_t>(0);
  return [next](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(*next + i);
    *next = static_cast<std::uint8_t>((*next + 8) % 19);
    return true;
  };
}

// Every draw gives the same eight letters, "SSNBCDFG": a disc that begins with a cue word.
RandomSource cue_disc_source() {
  return [](std::span<std::uint8_t> out) {
    const std::uint8_t letters[] = {13, 13, 9, 0, 1, 2, 3, 4};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = letters[i % 8];
    return true;
  };
}

// `masked` with every placeholder the store resolves turned back into its original.
std::string restored(VaultStore& store, std::string masked) {
  const auto names = mask_names_apply(store, masked);
  EXPECT_TRUE(names);
  EXPECT_TRUE(names->unresolved.empty());
  for (const auto& [placeholder, original] : names->names) {
    for (std::size_t at; (at = masked.find(placeholder)) != std::string::npos;) {
      masked.replace(at, placeholder.size(), original);
    }
  }
  return masked;
}

class MaskInVaultTest : public ::testing::Test {
 protected:
  std::expected<MaskResult, std::string> mask(std::string_view text,
                                              std::optional<std::string> vault = std::nullopt,
                                              const std::vector<Promotion>& promotions = {},
                                              const std::vector<MentionSpan>& mentions = {}) {
    return mask_in_vault(store_, std::move(vault), text, promotions, 0, mentions);
  }
  std::size_t leases(const std::string& vault) {
    std::lock_guard map(store_.vaults_mutex);
    return store_.vaults.at(vault).leases.size();
  }

  async::ManualClock clock_;
  VaultStore store_{clock_, counting_source()};
};

TEST_F(MaskInVaultTest, OneNameInTwoCasesAndAnIdentityNumber) {
  const std::string text =
      "Av. Ahmet Yılmaz ile görüştük. Daha sonra AHMET YILMAZ geldi. TCKN 10000000146 idi.";
  const auto result = mask_in_vault(store_, std::nullopt, text, {}, 3, {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(
      mask_result_json(*result),
      R"({"text":"Av. [KISI_1_BCDFGHJK] ile görüştük. Daha sonra [KISI_1_BCDFGHJK] geldi. TCKN )"
      R"([TCKN_2_BCDFGHJK] idi.","vaultId":"mv_BCDFGHJK","masked":[)"
      R"({"kind":"person","start":4,"end":17,"original":"Ahmet Yılmaz","placeholder":"[KISI_1_BCDFGHJK]",)"
      R"("certainty":"heuristic","detector":"person-role-cue"},)"
      R"({"kind":"person","start":47,"end":59,"original":"AHMET YILMAZ","placeholder":"[KISI_1_BCDFGHJK]",)"
      R"("certainty":"heuristic","detector":"person-gazetteer"},)"
      R"({"kind":"tckn","start":72,"end":83,"original":"10000000146","placeholder":"[TCKN_2_BCDFGHJK]",)"
      R"("certainty":"validated","detector":"tckn-checksum"}],"candidates":[],"residual":[],)"
      R"("clean":true,"receipt":{"detector":"tr-det-1","locale":"tr","counts":{"KISI":2,"TCKN":1},)"
      R"("candidates":0,"promoted":0,"unmaskedAttachments":3},"excludedMentions":[],"leaseId":"ml_1"})");
  // The vault keeps the name as first written; the kind index is folded the Turkish way.
  std::lock_guard map(store_.vaults_mutex);
  const MaskVault& vault = store_.vaults.at("mv_BCDFGHJK");
  EXPECT_EQ(vault.by_placeholder.at("[KISI_1_BCDFGHJK]"), "Ahmet Yılmaz");
  EXPECT_EQ(vault.by_original.size(), 2u);
}

TEST_F(MaskInVaultTest, EmptyTextGivesAnEmptyResultWithALease) {
  const auto result = mask("");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(mask_result_json(*result),
            R"({"text":"","vaultId":"mv_BCDFGHJK","masked":[],"candidates":[],"residual":[],)"
            R"("clean":true,"receipt":{"detector":"tr-det-1","locale":"tr","counts":{},)"
            R"("candidates":0,"promoted":0,"unmaskedAttachments":0},"excludedMentions":[],)"
            R"("leaseId":"ml_1"})");
  EXPECT_EQ(leases("mv_BCDFGHJK"), 1u);
}

TEST_F(MaskInVaultTest, NumbersRunOnAcrossVaultsAndValuesKeepTheirPlaceholder) {
  const auto first = mask("Ahmet Yılmaz geldi.");
  ASSERT_TRUE(first) << first.error();
  const auto again = mask("Sonra AHMET YILMAZ ve Zeynep Kara Deniz.", first->vault_id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->text, "Sonra [KISI_1_BCDFGHJK] ve [KISI_2_BCDFGHJK].");
  EXPECT_EQ(again->lease_id, "ml_2");
  const auto other = mask("Ahmet Yılmaz geldi.");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->vault_id, "mv_MNPQRSTV");
  EXPECT_EQ(other->text, "[KISI_3_MNPQRSTV] geldi.");
  EXPECT_EQ(other->lease_id, "ml_3");
}

TEST_F(MaskInVaultTest, TheSizeLimitIsTwoMebibytes) {
  const auto at_limit = mask(std::string(kMaskTextLimit, 'a'));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->text.size(), kMaskTextLimit);
  const auto over = mask(std::string(kMaskTextLimit + 1, 'a'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "that text is 2048 KB; masking handles up to 2048 KB at a time — split it and mask "
            "each part into the same session");
  EXPECT_EQ(store_.lease_seq, 1u);  // the refused call took no lease
}

TEST_F(MaskInVaultTest, ABadSelectionFailsAndReleasesTheLease) {
  const std::string text = "ışık 10000000146";  // "ı" and "ş" are two bytes each
  struct Case {
    std::uint64_t start, end;
  };
  for (const Case c : {Case{2, 2}, Case{5, 3}, Case{0, text.size() + 1}, Case{1, 4}, Case{0, 3}}) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
    for (const bool as_mention : {true, false}) {
      const auto vault = mask_vault_open_new(store_);
      const std::vector<MentionSpan> mentions = {{0, 4, "ok"}, {c.start, c.end, "m"}};
      const std::vector<Promotion> promotions = {{c.start, c.end, SpanKind::person}};
      const auto result =
          as_mention ? mask(text, vault, {}, mentions) : mask(text, vault, promotions);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), kMaskBadSelection);
      EXPECT_EQ(leases(vault), 0u);
    }
  }
}

TEST_F(MaskInVaultTest, AMissingVaultTakesNoLeaseAndMakesNoVault) {
  const auto result = mask("Ahmet Yılmaz", "mv_BCDFGHJK");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kMaskSessionEnded);
  EXPECT_TRUE(store_.vaults.empty());
  EXPECT_EQ(store_.lease_seq, 1u);  // the number is used up all the same
}

TEST_F(MaskInVaultTest, PromotionsMeetDetectedSpans) {
  // Inside a longer detected name: absorbed, and not counted as promoted.
  const auto absorbed = mask("Av. Ahmet Yılmaz geldi.", std::nullopt, {{4, 9, SpanKind::person}});
  ASSERT_TRUE(absorbed) << absorbed.error();
  ASSERT_EQ(absorbed->masked.size(), 1u);
  EXPECT_EQ(absorbed->masked[0].end, 17u);
  EXPECT_EQ(absorbed->masked[0].detector, "person-role-cue");
  EXPECT_EQ(absorbed->receipt.promoted, 0u);

  // Over a weak span only: the candidate goes and the promotion is masked.
  const std::string weak = "TC kimlik no: 12345678901 idi";
  const auto left = mask(weak);
  ASSERT_TRUE(left) << left.error();
  ASSERT_EQ(left->candidates.size(), 1u);
  EXPECT_EQ(left->candidates[0].reason,
            "looks like a T.C. kimlik numarası but nothing confirmed it, so it was left in the "
            "text");
  EXPECT_EQ(left->text, weak);
  const auto promoted = mask(weak, left->vault_id, {{14, 25, SpanKind::national_id}});
  ASSERT_TRUE(promoted) << promoted.error();
  EXPECT_TRUE(promoted->candidates.empty());
  ASSERT_EQ(promoted->masked.size(), 1u);
  EXPECT_EQ(promoted->masked[0].detector, "human-promoted");
  EXPECT_EQ(promoted->masked[0].certainty, Certainty::human);
  EXPECT_EQ(promoted->text, "TC kimlik no: [NATIONALID_2_MNPQRSTV] idi");
  EXPECT_EQ(promoted->receipt.promoted, 1u);
}

TEST_F(MaskInVaultTest, AnUntouchedMentionIsSentAsItIs) {
  // The masked number before the mention shifts it; the e-mail inside it is no leak.
  const std::string text = "TCKN 10000000146, yazışma ali@example.com adresinden";
  const auto start = text.find("ali@");
  const auto result = mask(text, std::nullopt, {}, {{start, start + 15, "@ali"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "TCKN [TCKN_1_BCDFGHJK], yazışma ali@example.com adresinden");
  ASSERT_EQ(result->excluded_mentions.size(), 1u);
  EXPECT_EQ(result->excluded_mentions[0].text, "ali@example.com");
  EXPECT_EQ(result->excluded_mentions[0].id, "@ali");
  EXPECT_EQ(result->masked.size(), 1u);
}

TEST_F(MaskInVaultTest, LeaksRefuseTheTextAndKeepTheNewEntries) {
  // A promotion covers part of the mention, so the numbers inside it are no longer sent as the
  // page marked them.
  const std::string text = "Ali 10000000146 ve 10000000078 TR330006100519786457841326";
  const std::string sentence_tail =
      " was still detectable in the masked text, \t\t so nothing was sent. Please report this "
      "document's shape to Tessary.";
  const auto vault = mask_vault_open_new(store_);
  const auto one = mask("Ali 10000000146", vault, {{0, 3, SpanKind::person}}, {{0, 15, "m"}});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "masking did not fully succeed — TCKN" + sentence_tail);
  EXPECT_EQ(leases(vault), 0u);
  const auto three = mask(text, vault, {{0, 3, SpanKind::person}}, {{0, text.size(), "m"}});
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(), "masking did not fully succeed — IBAN, TCKN" + sentence_tail);

  // The placeholder the failed call made for the name is reused.
  const auto after = mask("Ali 10000000146", vault, {{0, 3, SpanKind::person}});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->text, "[KISI_1_BCDFGHJK] [TCKN_2_BCDFGHJK]");
}

// A person span that loses an overlap leaves none of its words in the text: here a court name
// took "Ali Can Yıldırım" and "Mehmet" was sent as it was.
TEST_F(MaskInVaultTest, NoWordOfANameThatLostAnOverlapIsSent) {
  const std::string text =
      "Av. Mehmet Ali Can Yıldırım\nAnkara Bölge Adliye Mahkemesi 3. Hukuk Dairesi";
  const auto result = mask(text);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "Av. [KISI_1_BCDFGHJK] [MAHKEME_2_BCDFGHJK] 3. Hukuk Dairesi");
  EXPECT_EQ(restored(store_, result->text), text);
}

// Ordinary documents are masked, not refused: the re-check finds nothing that masking itself
// made. Each text was refused before: (a) a court that lost to an address left its remainder,
// (b) the short placeholder of a long court brought a cue within reach of a number, (c) the
// letters of a placeholder ("[TAXNO_") cued a neighbour.
TEST_F(MaskInVaultTest, OrdinaryTextsAreMaskedNotRefused) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a court beginning in an address tail",
       "Av. Mehmet Kaya\nAtatürk Bulvarı No: 12 Çankaya/ANKARA\nANKARA 5. İŞ MAHKEMESİ'NE",
       "Av. [KISI_1_BCDFGHJK]\n[ADRES_2_BCDFGHJK]\n[MAHKEME_3_BCDFGHJK]'NE"},
      {"a cue brought near by a shorter text",
       "SSN kaydı için İstanbul Anadolu 3. Asliye Ticaret Mahkemesi 123-45-6789 numaralı dosya.",
       "SSN kaydı için [MAHKEME_4_BCDFGHJK] 123-45-6789 numaralı dosya."},
      {"a placeholder's prefix as a cue", "Ortak 51824753556 ve 912-78-1234 dosyada.",
       "Ortak [TAXNO_5_BCDFGHJK] ve 912-78-1234 dosyada."},
  };
  const auto vault = mask_vault_open_new(store_);
  for (const auto& c : cases) {
    const auto result = mask(c.text, vault);
    if (!result) {
      ADD_FAILURE() << c.name << ": " << result.error();
      continue;
    }
    EXPECT_EQ(result->text, c.want) << c.name;
    EXPECT_EQ(restored(store_, result->text), c.text) << c.name;
  }
  // A real leak is still refused.
  const auto leak = mask("Ali 10000000146", vault, {{0, 3, SpanKind::person}}, {{0, 15, "m"}});
  ASSERT_FALSE(leak);
}

// The same text masks in every vault: a disc beginning with a cue word ("SSN...") does not cue
// the number beside its placeholder.
TEST(MaskInVaultDisc, ADiscThatBeginsWithACueCuesNothing) {
  async::ManualClock clock;
  VaultStore store(clock, cue_disc_source());
  const auto result =
      mask_in_vault(store, std::nullopt, "Mehmet Kaya 123-45-6789 numaralı", {}, 0, {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "[KISI_1_SSNBCDFG] 123-45-6789 numaralı");
}

// A contract's signature line laid out with spaces: "Kiracı" is no word of the landlord's name,
// so the tenant's "Kiracı: Elif KURT" is given back as it was written.
TEST_F(MaskInVaultTest, ASignatureLineRestoresEachPartyAsWritten) {
  const std::string text =
      "Kiraya Veren Mustafa AYDIN                Kiracı Elif KURT\n"
      "Kiracı: Elif KURT, kira bedelini her ayın beşinde öder. Kiracı yükümlüdür.";
  const auto result = mask(text);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text,
            "Kiraya Veren [KISI_1_BCDFGHJK]                Kiracı [KISI_2_BCDFGHJK]\n"
            "Kiracı: [KISI_2_BCDFGHJK], kira bedelini her ayın beşinde öder. Kiracı yükümlüdür.");
  EXPECT_EQ(restored(store_, result->text), text);
}

// Placeholder numbers are never given out twice: once the counter is at its largest, a new
// value is refused and the placeholders already out keep their originals.
TEST_F(MaskInVaultTest, AnExhaustedCounterRefusesNewValuesAndKeepsTheOldOnes) {
  placeholder_counter_raise(store_, 4294967294u);
  const auto first = mask("TCKN 10000000146");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->text, "TCKN [TCKN_4294967295_BCDFGHJK]");
  const auto more = mask("TCKN 10000000146 ve Mehmet Kaya", first->vault_id);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), kMaskNumbersUsedUp);
  EXPECT_EQ(leases(first->vault_id), 1u);  // the first call's lease only
  const auto again = mask("10000000146", first->vault_id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->text, "[TCKN_4294967295_BCDFGHJK]");
  EXPECT_EQ(restored(store_, again->text), "10000000146");
}

TEST_F(MaskInVaultTest, EightTasksMaskIntoOneVault) {
  const auto vault = mask_vault_open_new(store_);
  std::vector<std::expected<MaskResult, std::string>> results(8);
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&, i] {
      const std::string text = "Ahmet Yılmaz ve user" + std::to_string(i) + "@example.com";
      results[i] = mask(text, vault);
    });
  }
  for (auto& task : tasks) task.join();
  std::set<std::string> names;
  std::set<std::string> mails;
  std::set<std::string> leases;
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->masked.size(), 2u);
    for (const MaskedEntry& entry : result->masked) {
      (entry.kind == SpanKind::person ? names : mails).insert(entry.placeholder);
    }
    leases.insert(result->lease_id);
  }
  EXPECT_EQ(names.size(), 1u);
  EXPECT_EQ(mails.size(), 8u);
  EXPECT_EQ(leases.size(), 8u);
  EXPECT_EQ(store_.placeholder_counter.load(), 9u);  // nine distinct numbers, none repeated
}

}  // namespace
}  // namespace tessary::masking
