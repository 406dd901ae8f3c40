// Replaces the global operator delete so that every freed block can be searched for texts the
// vault file held; a survivor means a copy went back to the allocator unwiped.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>

#include "base/async/manual_clock.hpp"
#include "masking/persist/vault_file.hpp"

namespace {

// Off except during the stages under test, so blocks freed by the setup are not searched.
std::atomic<bool> g_scanning{false};
std::atomic<int> g_survivors{0};
// Lower case, so that a folded copy is caught as well.
constexpr std::string_view kCanaries[] = {"qx7shortcanary",
                                          "zq9-a-canary-original-longer-than-any-inline-buffer"};

void scan(void* block, std::size_t size) {
  if (!g_scanning.load() || block == nullptr) return;
  const std::string_view bytes(static_cast<const char*>(block), size);
  for (const std::string_view canary : kCanaries) {
    // Searching for the first 12 characters also finds a copy that was cut short or had its tail
    // overwritten. A block counts once per canary it holds.
    if (bytes.find(canary.substr(0, 12)) != std::string_view::npos) g_survivors.fetch_add(1);
  }
}

}  // namespace

void operator delete(void* block, std::size_t size) noexcept {
  scan(block, size);
  std::free(block);
}
void operator delete(void* block) noexcept {
  // No size arrives here, so the allocator's own figure is used, which may exceed what was asked
  // for. It has to be read before the block is freed.
  if (block != nullptr && g_scanning.load()) scan(block, malloc_usable_size(block));
  std::free(block);
}

namespace tessary::masking {
namespace {

namespace fs = std::filesystem;

TEST(VaultFileWipe, NothingSurvivesPersistOrLoad) {
  std::string pattern = (fs::temp_directory_path() / "tessary-vault-wipe-XXXXXX").string();
  // mkdtemp replaces the trailing X characters in place, hence the writable string.
  const fs::path root = ::mkdtemp(pattern.data());
  const fs::path file = root / "mask-vaults.bin";
  token_store::SessionKey key{};
  key.fill(0x42);
  async::ManualClock clock;

  {
    VaultStore store(clock);
    mask_vaults_load(store, file, key, "human-1");
    g_scanning = true;
    {
      // This guard ends with its block, so vaults_mutex is released before persist_mutex is taken.
      std::lock_guard map(store.vaults_mutex);
      MaskVault vault = mask_vault_create(store, "mv_BCDFGHJK", "BCDFGHJK");
      std::uint32_t n = 0;
      for (const std::string_view canary : kCanaries) {
        const VaultText placeholder = placeholder_text("", SpanKind::person, ++n, "BCDFGHJK");
        vault.by_placeholder.emplace(placeholder, VaultText(canary));
        // Each canary is stored as a mapped value above and inside a key here, so both positions
        // are exercised.
        vault.by_original.emplace(std::pair(SpanKind::person, VaultText(canary)), placeholder);
      }
      auto& held = store.vaults.emplace(vault.id, std::move(vault)).first->second;
      mask_vault_binding_apply(store, held, {"conv_1", "org_1"});
    }
    {
      std::lock_guard persist(store.persist_mutex);
      mask_vaults_persist(store, *store.attachment);
    }
    EXPECT_EQ(g_survivors.load(), 0) << "persist";
    // Switched off before the first store is destroyed; destruction is checked on the restored
    // store below.
    g_scanning = false;
  }
  ASSERT_TRUE(fs::exists(file));

  // EXPECT_EQ does not stop the test, so survivors of the first stage must not count against the
  // load.
  g_survivors = 0;
  g_scanning = true;
  {
    VaultStore restored(clock);
    EXPECT_EQ(mask_vaults_load(restored, file, key, "human-1").vaults, 1u);
    EXPECT_EQ(g_survivors.load(), 0) << "load";
  }
  EXPECT_EQ(g_survivors.load(), 0) << "store destroyed";
  g_scanning = false;
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessary::masking
