/*
 * Checks how pack files are served from an install folder and what happens at start-up. The
 * fixture writes a small pack to disk, verifies it into the ready slot of a PackSet and asks
 * PackAssets for paths; a recording provider stands behind it, so its list of asked paths shows
 * which requests were passed on. One test changes files after the check, which takes the pack out
 * of the ready slot. The last test starts a small application and looks at the order of set-up and
 * at which leftovers in the data folder are removed.
 */
#include "cad_pack/pack_assets.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cad_pack/pack_test_support.hpp"
#include "shell/test_app.hpp"
#include "support/log_capture.hpp"

namespace tessary::cad_pack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::make_pack;
using testing::PackFixture;

// Answers every path with "embedded " + path and records what it was asked.
class RecordingProvider final : public shell::AssetProvider {
 public:
  std::optional<shell::AssetResponse> serve(std::string_view path) const override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(path);
    return shell::AssetResponse{"embedded " + std::string(path), "text/plain", ""};
  }
  void setup(shell::App&) const override { set_up_ = true; }
  // The answer repeats the path it was given, so a test can see exactly which path the policy was
  // asked for.
  std::string page_policy(std::string_view path) const override {
    return "policy for " + std::string(path);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  bool set_up() const { return set_up_; }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
  mutable std::atomic<bool> set_up_{false};
};

class PackAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at once apart; the folder is cleared first
    // because an earlier process may have had the same id.
    root_ = fs::temp_directory_path() / ("pack-assets-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    install_ = root_ / pack_.digest;
    testing::write_pack(install_, pack_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The cad pack verified and ready, as its command leaves it.
  void make_ready() {
    // ASSERT leaves only this helper, not the calling test, which would go on with an empty ready
    // slot.
    auto verified = pack_verify(install_, pack_.digest, kPackApi);
    ASSERT_TRUE(verified.has_value()) << verified.error().message;
    packs_->cad().set_ready(std::make_shared<const ReadyPack>(std::move(*verified)));
  }
  std::optional<std::string> get(std::string_view key) {
    auto response = assets_.serve(key);
    if (!response) return std::nullopt;
    return response->bytes;
  }
  std::string key(std::string_view path) {
    return "/cad-pack/" + pack_.digest + "/" + std::string(path);
  }

  // Declared before packs_ and assets_: members are initialised in this order, and packs_ reads
  // pack_.digest while assets_ takes embedded_ and packs_.
  const PackFixture pack_ =
      make_pack({{"viewer.js", "let v = 1;"}, {"ui/page.html", "<p>hi</p>"}, {"a.wasm", "wasm"}});
  fs::path root_;
  fs::path install_;
  std::shared_ptr<PackSet> packs_ = std::make_shared<PackSet>(
      PackSetConfig{"https://downloads.example", pack_.digest, std::string(64, 'b')});
  std::shared_ptr<RecordingProvider> embedded_ = std::make_shared<RecordingProvider>();
  PackAssets assets_{embedded_, packs_};
};

TEST_F(PackAssetsTest, ServesOnlyListedFilesOfTheReadyVersion) {
  // An intact folder on disk is not served before the command has made the pack ready.
  EXPECT_EQ(get(key("viewer.js")), std::nullopt);
  make_ready();

  const auto js = assets_.serve(key("viewer.js"));
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(js->bytes, "let v = 1;");
  EXPECT_EQ(js->mime_type, "text/javascript");
  EXPECT_EQ(js->content_security_policy, "");
  // The query is dropped for both the lookup and the policy, whose expected path ends at
  // page.html.
  const auto page = assets_.serve(key("ui/page.html") + "?v=2");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->mime_type, "text/html");
  EXPECT_EQ(page->content_security_policy, "policy for " + key("ui/page.html"));
  EXPECT_EQ(assets_.serve(key("a.wasm"))->mime_type, "application/wasm");

  const std::string other = std::string(64, 'c');
  // Each path resembles a pack file but names nothing to serve: another version, no file part, an
  // unlisted name, the manifest itself, other letter case, a folder, an empty name, and a pack
  // that is not ready. None may fall through to the embedded provider.
  for (const std::string& nothing :
       {"/cad-pack/" + other + "/viewer.js", "/cad-pack/" + pack_.digest, key("missing.js"),
        key("manifest.json"), key("Viewer.js"), key("ui"), key(""),
        "/step-pack/" + std::string(64, 'b') + "/viewer.js"}) {
    EXPECT_EQ(get(nothing), std::nullopt) << nothing;
  }
  EXPECT_TRUE(embedded_->asked().empty());

  // These only look like the prefix, which needs the slash after the pack name, so the embedded
  // provider answers them.
  for (const std::string embedded : {"/cad-packx/viewer.js", "/cad-pack", "/index.html", "/"}) {
    EXPECT_EQ(get(embedded), "embedded " + embedded);
  }
  EXPECT_EQ(embedded_->asked().size(), 4u);
}

TEST_F(PackAssetsTest, AChangedFileIsRefusedAndThePackIsNoLongerReady) {
  make_ready();
  test::LogCapture log({std::string(kLogTarget)});
  // A deleted file answers nothing, quietly; the pack stays ready.
  fs::remove(install_ / "a.wasm");
  EXPECT_EQ(get(key("a.wasm")), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_NE(packs_->cad().ready(), nullptr);

  // Same size, other bytes.
  testing::write_file(install_ / "viewer.js", "let v = 2;");
  // Both texts are 10 bytes long, so a size comparison cannot tell them apart; the refusal has to
  // come from the content.
  EXPECT_EQ(get(key("viewer.js")), std::nullopt);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN app_lib::cad_pack: cad-pack: viewer.js "
                                                  "changed on disk since it was checked; "
                                                  "refusing it"});
  EXPECT_EQ(packs_->cad().ready(), nullptr);
  // The untouched files are not served either until the pack is made ready again.
  EXPECT_EQ(get(key("ui/page.html")), std::nullopt);
  EXPECT_TRUE(embedded_->asked().empty());
}

TEST(PackAssetsSetup, TheShellSetsTheSourceUpFirstAndTheSweepTakesOnlyStaging) {
  const fs::path home =
      fs::temp_directory_path() / ("pack-sweep-test-" + std::to_string(::getpid()));
  fs::remove_all(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  // Lies under the XDG_DATA_HOME set above, so the variables have to be set before the application
  // starts.
  const fs::path data = home / "data" / "app.tessary.test";
  const fs::path outside = home / "outside";
  testing::write_file(outside / "keep.txt", "keep");
  for (const char* pack : {"cad-pack", "step-pack"}) {
    testing::write_file(data / pack / ".tmp-0011223344556677" / "x" / "y.js", "partial");
    testing::write_file(data / pack / ".tmp-file", "partial");
    // Removing this link must not reach through it: keep.txt in the target folder is checked at
    // the end.
    fs::create_directory_symlink(outside, data / pack / ".tmp-link");
    testing::write_file(data / pack / std::string(64, 'a') / "manifest.json", "{}");
    testing::write_file(data / pack / "tmp-not-staging", "");
  }

  auto embedded = std::make_shared<RecordingProvider>();
  auto packs = std::make_shared<PackSet>(
      PackSetConfig{"https://downloads.example", std::string(64, 'a'), std::string(64, 'b')});
  bool source_first = false;
  shell::Builder builder;
  shell::Plugin plugin;
  plugin.name = "probe";
  // Runs while the application sets its plugins up; finding the flag already set shows that
  // PackAssets passed the set-up on to the wrapped provider before that.
  plugin.setup = [&](shell::App&) -> std::expected<void, std::string> {
    source_first = embedded->set_up();
    return {};
  };
  builder.plugin(std::move(plugin));
  shell::Context context = shell::testing::test_context({"main"});
  context.assets = std::make_shared<PackAssets>(embedded, packs);
  shell::testing::TestApp app(std::move(builder), std::move(context));
  app.start();
  EXPECT_TRUE(source_first);

  auto swept = [&] {
    for (const char* pack : {"cad-pack", "step-pack"}) {
      for (const char* name : {".tmp-0011223344556677", ".tmp-file", ".tmp-link"}) {
        // symlink_status looks at the link itself, so a link counts as present whatever its target
        // is.
        if (fs::symlink_status(data / pack / name).type() != fs::file_type::not_found) return false;
      }
    }
    return true;
  };
  // Polls for at most 500 times 10 ms, about 5 seconds, since the sweep may still be running when
  // start() returns.
  for (int i = 0; i < 500 && !swept(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(swept());
  for (const char* pack : {"cad-pack", "step-pack"}) {
    EXPECT_TRUE(fs::exists(data / pack / std::string(64, 'a') / "manifest.json"));
    EXPECT_TRUE(fs::exists(data / pack / "tmp-not-staging"));
  }
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  fs::remove_all(home);
}

}  // namespace
}  // namespace tessary::cad_pack
