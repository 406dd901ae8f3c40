/*
 * Tests the in-memory vault store: how ids are drawn, how placeholder, lease and binding numbers
 * advance, when a sweep drops a vault, and how placeholder text is read back. A manual clock and a
 * scripted random source let the tests hit expiry boundaries and skipped bytes exactly. Several
 * tests reach straight into the store's maps to plant leases or last-use times, then call the free
 * functions that act on them. The final test works on a real temporary directory and reads what
 * was logged through a recording sink.
 */
#include "masking/vault/vault_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async/manual_clock.hpp"
#include "base/log.hpp"

namespace tessary::masking {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Joins level, target and message into one string, so a test compares all three at once.
class RecordingSink final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    lines.push_back(std::string(log::level_name(record.level)) + " " + std::string(record.target) +
                    ": " + std::string(record.message));
  }
  std::vector<std::string> lines;
};

// Hands out scripted 16-byte draws and counts them.
struct ScriptedRandom {
  // Shared pointers, because source() copies both into its lambda: the callable held by the store
  // and the test then see one queue and one counter, and draws can be queued after the store is
  // built.
  std::shared_ptr<std::deque<std::vector<std::uint8_t>>> draws =
      std::make_shared<std::deque<std::vector<std::uint8_t>>>();
  std::shared_ptr<int> calls = std::make_shared<int>(0);

  RandomSource source() const {
    return [draws = draws, calls = calls](std::span<std::uint8_t> out) {
      ++*calls;
      // An exhausted script reports failure, and the call has already been counted by then.
      if (draws->empty()) return false;
      std::vector<std::uint8_t> next = std::move(draws->front());
      draws->pop_front();
      // Pads a short script with 255, which the disc drawing skips, so a test spells out only the
      // bytes that matter.
      next.resize(out.size(), 255);
      std::copy(next.begin(), next.end(), out.begin());
      return true;
    };
  }
};

// Byte values that draw the given letters ("B" is 0, "C" 1, ...).
std::vector<std::uint8_t> letters(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  // Only letters of the alphabet make sense here: for any other, find gives npos, which the cast
  // cuts to 255, a skipped byte.
  for (const char c : text) bytes.push_back(static_cast<std::uint8_t>(kDiscAlphabet.find(c)));
  return bytes;
}

TEST(VaultDisc, SkipsBiasedBytesDrawsMoreWhenShortAndRedrawsALiveDisc) {
  async::ManualClock clock;
  ScriptedRandom random;
  VaultStore store(clock, random.source());

  // 247 and above are skipped; 19 + 1 and 246 map to "C" and "Z"; only 7 letters in the first
  // 16 bytes, so a second draw supplies the eighth.
  std::vector<std::uint8_t> first = {247, 20, 255, 246, 0, 1, 2, 3, 4};
  random.draws->push_back(first);
  random.draws->push_back({5, 6, 7});
  // Traced through: 20 % 19 = 1 gives C, 246 % 19 = 18 gives Z, and 0 to 4 give B, C, D, F, G.
  // From the second draw only 5 (H) is needed; 6 and 7 are dropped, not kept for the next disc.
  EXPECT_EQ(mask_vault_open_new(store), "mv_CZBCDFGH");
  EXPECT_EQ(*random.calls, 2);
  EXPECT_EQ(store.vaults.at("mv_CZBCDFGH").disc, "CZBCDFGH");

  // The same disc again is discarded and drawn anew.
  random.draws->push_back(letters("CZBCDFGH"));
  random.draws->push_back(letters("XXXXXXXX"));
  // Eight equal letters are a valid disc; what forces the redraw is the clash with an id already
  // in the map.
  EXPECT_EQ(mask_vault_open_new(store), "mv_XXXXXXXX");
  EXPECT_EQ(store.vaults.size(), 2u);
}

TEST(VaultDisc, RealDiscsUseOnlyTheConsonantAlphabet) {
  VaultStore store;
  for (int i = 0; i < 50; ++i) {
    const std::string id = mask_vault_open_new(store);
    // Three characters of prefix and eight letters.
    ASSERT_EQ(id.size(), 11u);
    EXPECT_EQ(id.substr(0, 3), "mv_");
    EXPECT_EQ(id.find_first_not_of(kDiscAlphabet, 3), std::string::npos) << id;
  }
  // Ids are the map's keys, so fifty entries also show that no two draws shared one.
  EXPECT_EQ(store.vaults.size(), 50u);
}

TEST(VaultDiscDeathTest, AFailingRandomSourceEndsTheProcess) {
  async::ManualClock clock;
  // Nothing is scripted, so the first request already fails. EXPECT_DEATH runs the statement in a
  // child process, which keeps the other tests running.
  ScriptedRandom random;
  VaultStore store(clock, random.source());
  EXPECT_DEATH(mask_vault_open_new(store), "OS random generator unavailable");
}

// Both counters belong to the store and advance independently, so interleaved takes give 1, 1, 2,
// 2.
TEST(VaultNumbers, PlaceholdersAndLeasesStartAtOneAndRunOnAcrossVaults) {
  VaultStore store;
  EXPECT_EQ(placeholder_number_take(store), 1u);
  EXPECT_EQ(mask_vault_lease_number_take(store), 1u);
  EXPECT_EQ(placeholder_number_take(store), 2u);
  EXPECT_EQ(mask_vault_lease_number_take(store), 2u);
  EXPECT_EQ(lease_id_text(2), "ml_2");

  placeholder_counter_raise(store, 12);
  placeholder_counter_raise(store, 7);  // never lowers
  // Raising to 12 marks 12 as used, so the next number is 13.
  EXPECT_EQ(placeholder_number_take(store), 13u);
  EXPECT_EQ(placeholder_text("", SpanKind::person, 13, "BCDFGHJK"), "[KISI_13_BCDFGHJK]");
  EXPECT_EQ(placeholder_text("", SpanKind::date_of_birth, 4294967295u, "BCDFGHJK"),
            "[DOGUMTARIHI_4294967295_BCDFGHJK]");
}

TEST(VaultNumbers, TheCounterStopsAtItsLargestNumberInsteadOfWrapping) {
  VaultStore store;
  // One below the largest 32-bit value, which leaves a single number to take.
  placeholder_counter_raise(store, 4294967294u);
  EXPECT_EQ(placeholder_number_take(store), 4294967295u);
  EXPECT_EQ(placeholder_number_take(store), std::nullopt);
  EXPECT_EQ(placeholder_number_take(store), std::nullopt);
  // Failed takes leave the counter where it is. If it wrapped, numbers already used in
  // placeholders would be handed out again.
  EXPECT_EQ(store.placeholder_counter.load(), 4294967295u);
}

TEST(VaultNumbers, ConcurrentTakersGetDistinctNumbers) {
  VaultStore store;
  // One result vector per thread, so the store's counter is all the threads share. The outer
  // vector has its full size before any thread starts, which keeps the captured references valid.
  std::vector<std::vector<std::uint32_t>> taken(8);
  std::vector<std::thread> threads;
  for (auto& mine : taken) {
    threads.emplace_back([&store, &mine] {
      for (int i = 0; i < 500; ++i) mine.push_back(*placeholder_number_take(store));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint32_t> all;
  for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
  // 8 threads with 500 takes each must give 4000 different numbers; as the largest is 4000 too,
  // the run from 1 has no gaps.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.rbegin(), 4000u);
}

TEST(VaultSweep, DropsExpiredLeasesAndIdleUnboundVaultsOnly) {
  async::ManualClock clock;
  VaultStore store(clock);
  const std::string idle = mask_vault_open_new(store);
  const std::string bound = mask_vault_open_new(store);
  const std::string leased = mask_vault_open_new(store);
  {
    // Held while vaults are changed in place; the block releases it before the sweep is called.
    std::lock_guard map(store.vaults_mutex);
    mask_vault_binding_apply(store, store.vaults.at(bound), {"conv_1", "org_1"});
    store.vaults.at(leased).leases.emplace(1, clock.steady_now() + 4000s);
  }

  // One second short of the idle limit, so all three stay. At exactly 3600 s the idle vault goes,
  // while the binding and the 4000 s lease exempt the other two.
  clock.advance(3599s);
  mask_vault_store_sweep(store);
  EXPECT_EQ(store.vaults.size(), 3u);

  clock.advance(1s);
  mask_vault_store_sweep(store);
  EXPECT_FALSE(store.vaults.contains(idle));
  EXPECT_TRUE(store.vaults.contains(bound));
  EXPECT_TRUE(store.vaults.contains(leased));

  // A lease expiring exactly now is expired, and the idle vault then goes with it.
  clock.advance(400s);
  // 3600 s + 400 s is the lease's end of 4000 s. Losing a lease does not restart the idle time, so
  // one sweep drops both.
  mask_vault_store_sweep(store);
  EXPECT_FALSE(store.vaults.contains(leased));

  clock.advance(24h * 30);
  mask_vault_store_sweep(store);
  EXPECT_TRUE(store.vaults.contains(bound));
}

TEST(VaultSweep, ARecentUseKeepsAnUnleasedVault) {
  async::ManualClock clock;
  VaultStore store(clock);
  const std::string id = mask_vault_open_new(store);
  clock.advance(3000s);
  // Moves the start of the idle time to 3000 s: at the sweep the vault is 6000 s old but only 3000
  // s idle.
  store.vaults.at(id).last_use = clock.steady_now();
  clock.advance(3000s);
  mask_vault_store_sweep(store);
  EXPECT_TRUE(store.vaults.contains(id));
}

TEST(VaultLease, ReleaseReadsOnlyWellFormedIds) {
  async::ManualClock clock;
  VaultStore store(clock);
  const std::string id = mask_vault_open_new(store);
  const SteadyTime later = clock.steady_now() + kVaultLeaseLife;
  // The third key is the largest 64-bit number, to test the upper edge of the id parser.
  store.vaults.at(id).leases = {{5, later}, {6, later}, {18446744073709551615u, later}};
  const SteadyTime last_use = store.vaults.at(id).last_use;

  struct Case {
    std::string_view lease;
    bool released;
  };
  // The cases run in order on one vault, so order matters: "ml_+5" releases lease 5, and "ml_5"
  // after it finds nothing. A plus sign and leading zeros are accepted; a minus, another case of
  // the prefix, trailing text or a number past 64 bits is not.
  for (const Case& c : std::initializer_list<Case>{{"ml_", false},
                                                   {"ml_-1", false},
                                                   {"ML_5", false},
                                                   {"ml_5x", false},
                                                   {"ml_+", false},
                                                   {"ml_18446744073709551616", false},
                                                   {"ml_7", false},
                                                   {"ml_+5", true},
                                                   {"ml_5", false},
                                                   {"ml_006", true},
                                                   {"ml_18446744073709551615", true}}) {
    EXPECT_EQ(mask_vault_lease_release(store, id, c.lease), c.released) << c.lease;
  }
  EXPECT_TRUE(store.vaults.at(id).leases.empty());
  EXPECT_EQ(store.vaults.at(id).last_use, last_use);
  EXPECT_FALSE(mask_vault_lease_release(store, "mv_MISSING1", "ml_1"));
}

TEST(VaultBinding, OnlyAChangedBindingTakesTheNextSequenceNumber) {
  VaultStore store;
  // Both vaults stay local and are not put in the map; what links them is the store's sequence
  // counter.
  MaskVault first = mask_vault_create(store, "mv_BCDFGHJK", "BCDFGHJK");
  MaskVault second = mask_vault_create(store, "mv_MNPQRSTV", "MNPQRSTV");
  EXPECT_EQ(first.bind_seq, 0u);
  EXPECT_FALSE(first.binding);

  EXPECT_TRUE(mask_vault_binding_apply(store, first, {"conv_1", "org_1"}));
  EXPECT_EQ(first.bind_seq, 1u);
  // Repeating the same pair returns false and uses up no number, so the second vault gets 2 below.
  EXPECT_FALSE(mask_vault_binding_apply(store, first, {"conv_1", "org_1"}));
  EXPECT_EQ(first.bind_seq, 1u);
  EXPECT_TRUE(mask_vault_binding_apply(store, second, {"conv_1", "org_1"}));
  EXPECT_EQ(second.bind_seq, 2u);
  // A change of one half is enough. The first vault jumps from 1 to 3 because 2 went to the other.
  EXPECT_TRUE(mask_vault_binding_apply(store, first, {"conv_1", "org_2"}));
  EXPECT_EQ(first.bind_seq, 3u);
  EXPECT_EQ(first.binding, (VaultBinding{"conv_1", "org_2"}));
  EXPECT_EQ(store.bind_seq, 3u);
}

TEST(Placeholder, ParseReadsPrefixAndNumber) {
  struct Case {
    std::string_view text;
    std::optional<PlaceholderParts> parts;
  };
  // Both brackets are required and a leading "U_" is dropped, but what follows the number is
  // neither required nor checked. The number must fit 32 bits: 4294967295 reads, 4294967296 does
  // not.
  for (const Case& c : std::initializer_list<Case>{
           {"[KISI_12_BCDFGHJK]", PlaceholderParts{"KISI", 12}},
           {"[U_KISI_12_BCDFGHJK]", PlaceholderParts{"KISI", 12}},
           {"[KISI_007_BCDFGHJK]", PlaceholderParts{"KISI", 7}},
           {"[KISI_+3_BCDFGHJK]", PlaceholderParts{"KISI", 3}},
           {"[KISI_4294967295_BCDFGHJK]", PlaceholderParts{"KISI", 4294967295u}},
           {"[KISI_12]", PlaceholderParts{"KISI", 12}},
           {"[foo_1_anything at all]", PlaceholderParts{"foo", 1}},
           {"[KISI__BCDFGHJK]", std::nullopt},
           {"[KISI_+_BCDFGHJK]", std::nullopt},
           {"[KISI_4294967296_BCDFGHJK]", std::nullopt},
           {"[KISI_1x_BCDFGHJK]", std::nullopt},
           {"[KISI]", std::nullopt},
           {"KISI_12_BCDFGHJK", std::nullopt},
           {"[KISI_12_BCDFGHJK", std::nullopt},
           {"]", std::nullopt},
       }) {
    EXPECT_EQ(placeholder_parse(c.text), c.parts) << c.text;
  }
}

TEST(Placeholder, PrefixKindIsTheExactReverseOfThePrefixes) {
  // Walks the kinds by value, which relies on them running from 0 without gaps. Two kinds sharing
  // a prefix would fail here, since the reverse lookup can return only one of them.
  for (int i = 0; i < kSpanKindCount; ++i) {
    const auto kind = static_cast<SpanKind>(i);
    EXPECT_EQ(placeholder_prefix_kind(kind_placeholder_prefix(kind)), kind);
  }
  EXPECT_EQ(placeholder_prefix_kind("TAXNO"), SpanKind::tax_number);
  EXPECT_EQ(placeholder_prefix_kind("U_TAXNO"), SpanKind::tax_number);
  EXPECT_EQ(placeholder_prefix_kind("KART"), SpanKind::credit_card);
  // The match is exact: lower case, a second "U_" or a trailing space finds no kind.
  for (std::string_view none : {"kisi", "U_U_KISI", "KISI ", "", "FOO"}) {
    EXPECT_EQ(placeholder_prefix_kind(none), std::nullopt) << none;
  }
}

TEST(VaultStore, ClearDropsEveryVault) {
  VaultStore store;
  for (const char* id : {"mv_BCDFGHJK", "mv_MNPQRSTV"}) {
    MaskVault vault;
    vault.id = id;
    // The long original needs a heap block, so clearing has more than inline text to release.
    vault.by_placeholder.emplace("[KISI_1_BCDFGHJK]", "Ali Veli, a name longer than inline texts");
    vault.by_original.emplace(std::pair(SpanKind::person, VaultText("ali veli")),
                              "[KISI_1_BCDFGHJK]");
    store.vaults.emplace(id, std::move(vault));
  }
  mask_vaults_clear(store.vaults);
  EXPECT_TRUE(store.vaults.empty());
}

TEST(VaultStore, FileRemoveIgnoresAMissingFileAndLogsOtherFailures) {
  // mkdtemp rewrites the trailing X characters in place, so it needs a mutable string.
  std::string pattern = (fs::temp_directory_path() / "tessary-vaults-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  auto sink = std::make_shared<RecordingSink>();
  auto handle = log::add_sink(sink);

  std::ofstream(dir / "mask-vaults.bin") << "sealed";
  mask_vaults_file_remove(dir / "mask-vaults.bin");
  EXPECT_FALSE(fs::exists(dir / "mask-vaults.bin"));
  mask_vaults_file_remove(dir / "mask-vaults.bin");
  EXPECT_TRUE(sink->lines.empty());

  // A directory at that path makes the removal fail for a reason other than absence, so one
  // warning with the system's error text is expected.
  fs::create_directory(dir / "mask-vaults.bin");
  mask_vaults_file_remove(dir / "mask-vaults.bin");
  EXPECT_EQ(sink->lines, std::vector<std::string>{"WARN app_lib::masking::persist: mask vaults "
                                                  "could not be removed: Is a directory"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessary::masking
