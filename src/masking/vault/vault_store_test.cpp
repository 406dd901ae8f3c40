#include "masking/vault/vault_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tessary::masking {
namespace {

namespace fs = std::filesystem;

class RecordingSink final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    lines.push_back(std::string(log::level_name(record.level)) + " " + std::string(record.target) +
                    ": " + std::string(record.message));
  }
  std::vector<std::string> lines;
};

TEST(VaultStore, ClearDropsEveryVault) {
  VaultStore store;
  for (const char* id : {"mv_BCDFGHJK", "mv_MNPQRSTV"}) {
    MaskVault vault;
    vault.id = id;
    vault.by_placeholder.emplace("[KISI_1_BCDFGHJK]", "Ali Veli, a name longer than inline texts");
    vault.by_original.emplace(std::pair(SpanKind::person, VaultText("ali veli")),
                              "[KISI_1_BCDFGHJK]");
    store.vaults.emplace(id, std::move(vault));
  }
  mask_vaults_clear(store.vaults);
  EXPECT_TRUE(store.vaults.empty());
}

TEST(VaultStore, FileRemoveIgnoresAMissingFileAndLogsOtherFailures) {
  std::string pattern = (fs::temp_directory_path() / "tessary-vaults-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  auto sink = std::make_shared<RecordingSink>();
  auto handle = log::add_sink(sink);

  std::ofstream(dir / "mask-vaults.bin") << "sealed";
  mask_vaults_file_remove(dir / "mask-vaults.bin");
  EXPECT_FALSE(fs::exists(dir / "mask-vaults.bin"));
  mask_vaults_file_remove(dir / "mask-vaults.bin");
  EXPECT_TRUE(sink->lines.empty());

  fs::create_directory(dir / "mask-vaults.bin");
  mask_vaults_file_remove(dir / "mask-vaults.bin");
  EXPECT_EQ(sink->lines, std::vector<std::string>{"WARN app_lib::masking::persist: mask vaults "
                                                  "could not be removed: Is a directory"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessary::masking
