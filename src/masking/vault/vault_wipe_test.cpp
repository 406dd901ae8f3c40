// Replaces the global operator delete so that every freed block can be searched for texts a
// vault held; a survivor means a copy went back to the allocator unwiped.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "base/async/manual_clock.hpp"
#include "masking/vault/vault_store.hpp"

namespace {

// Canaries are searched for while the test runs only; other frees pass untouched.
std::atomic<bool> g_scanning{false};
std::atomic<int> g_survivors{0};
constexpr std::string_view kCanaries[] = {"Qx7ShortCanary",
                                          "Zq9-a-canary-original-longer-than-"
                                          "any-inline-buffer"};

void scan(void* block, std::size_t size) {
  if (!g_scanning.load() || block == nullptr) return;
  const std::string_view bytes(static_cast<const char*>(block), size);
  for (const std::string_view canary : kCanaries) {
    if (bytes.find(canary.substr(0, 12)) != std::string_view::npos) g_survivors.fetch_add(1);
  }
}

}  // namespace

void operator delete(void* block, std::size_t size) noexcept {
  scan(block, size);
  std::free(block);
}
void operator delete(void* block) noexcept {
  // Unsized frees come from code that does not know the size; scan what malloc reports.
  if (block != nullptr && g_scanning.load()) scan(block, malloc_usable_size(block));
  std::free(block);
}

namespace tessary::masking {
namespace {

using namespace std::chrono_literals;

void fill(MaskVault& vault) {
  for (const std::string_view canary : kCanaries) {
    const std::string placeholder =
        "[KISI_" + std::to_string(vault.by_placeholder.size() + 1) + "_" + vault.disc + "]";
    vault.by_placeholder.emplace(VaultText(placeholder), VaultText(canary));
    vault.by_original.emplace(std::pair(SpanKind::person, VaultText(canary)),
                              VaultText(placeholder));
  }
}

class VaultWipe : public ::testing::Test {
 protected:
  void SetUp() override {
    g_survivors = 0;
    g_scanning = true;
  }
  void TearDown() override { g_scanning = false; }
  std::string add_vault() {
    const std::string id = mask_vault_open_new(store);
    std::lock_guard map(store.vaults_mutex);
    fill(store.vaults.at(id));
    return id;
  }

  async::ManualClock clock;
  VaultStore store{clock};
};

TEST_F(VaultWipe, NothingSurvivesRemovalSweepOrClear) {
  const std::string removed = add_vault();
  {
    std::lock_guard map(store.vaults_mutex);
    mask_vault_remove(store.vaults, store.vaults.find(removed));
  }
  EXPECT_EQ(g_survivors.load(), 0) << "remove";

  add_vault();
  clock.advance(kVaultIdleLimit);
  mask_vault_store_sweep(store);
  EXPECT_TRUE(store.vaults.empty());
  EXPECT_EQ(g_survivors.load(), 0) << "sweep";

  add_vault();
  add_vault();
  {
    std::lock_guard map(store.vaults_mutex);
    mask_vaults_clear(store.vaults);
  }
  EXPECT_EQ(g_survivors.load(), 0) << "clear";
}

TEST_F(VaultWipe, TheScanSeesAnUnwipedCopy) {
  // Shows the probe works: a plain std::string is freed with its content intact.
  auto* plain = new std::string(kCanaries[1]);
  delete plain;  // the object itself holds no canary; its buffer does
  EXPECT_GT(g_survivors.load(), 0);
}

}  // namespace
}  // namespace tessary::masking
