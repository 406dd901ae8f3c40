/*
 * Runs uyap_legacy_cleanup on a temporary folder tree and an in-memory registry, then checks what
 * is left and, in some tests, the log lines. A test fills registry_.keys and writes files, opens a
 * LogCapture where it checks the log, and calls run(), which passes the fixture's paths and an
 * environment that knows LOCALAPPDATA at most. Each test builds its own tree and registry, so what
 * one removes does not show in another.
 */
#include "uyap/legacy.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tessary::uyap {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHost = "com.example.bridge";
const std::string kChromeKey = "Software\\Google\\Chrome\\NativeMessagingHosts\\com.example.bridge";
const std::string kEdgeKey = "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.example.bridge";
const std::string kBraveDevKey =
    "Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\com.example.bridge.dev";
const std::string kChromiumKey = "Software\\Chromium\\NativeMessagingHosts\\com.example.bridge";

class FakeRegistry : public RegistryPort {
 public:
  std::map<std::string, std::optional<std::string>> keys;  // none: no default value
  // Keys whose deletion fails; they stay in keys.
  std::set<std::string> undeletable;
  // Each key path asked for, found or not, so an empty list proves that the registry was not read.
  std::vector<std::string> opened;

  std::optional<std::string> default_value(std::string_view key_path) override {
    opened.emplace_back(key_path);
    auto found = keys.find(std::string(key_path));
    if (found == keys.end()) return std::nullopt;
    return found->second;
  }
  std::expected<void, std::string> delete_tree(std::string_view key_path) override {
    if (undeletable.contains(std::string(key_path)))
      return std::unexpected(std::string("Access is denied."));
    keys.erase(std::string(key_path));
    return {};
  }
};

// The constructor builds Local/Tessary with both bridge folders and Local/app.tessary.client, all
// empty, so a test writes only the files it is about.
class LegacyTest : public ::testing::Test {
 protected:
  LegacyTest() {
    // mkdtemp writes the final name over the six X characters, so it needs a buffer that may be
    // changed.
    std::string pattern = (fs::temp_directory_path() / "tessary-legacy-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    local_ = root_ / "Local";
    app_local_ = local_ / "app.tessary.client";
    manifests_ = local_ / "Tessary" / "native-messaging-hosts";
    fs::create_directories(manifests_);
    fs::create_directories(local_ / "Tessary" / "native-hosts");
    fs::create_directories(app_local_);
  }
  ~LegacyTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void run(bool with_local_app_data = true, bool with_app_dir = true) {
    LegacyEnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      // Without the flag the variable is missing rather than empty.
      if (name == "LOCALAPPDATA" && with_local_app_data) return local_.string();
      return std::nullopt;
    };
    uyap_legacy_cleanup(registry_, env,
                        with_app_dir ? std::optional<fs::path>(app_local_) : std::nullopt, kHost);
  }
  void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }
  std::string manifest_path(std::string_view host) const {
    return (manifests_ / (std::string(host) + ".json")).string();
  }

  fs::path root_, local_, app_local_, manifests_;
  FakeRegistry registry_;
};

TEST_F(LegacyTest, RemovesWhatPointsToTheOldBridgeAndKeepsTheRest) {
  std::string upper = manifest_path(kHost);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  registry_.keys[kChromeKey] = upper;  // another letter case: still ours
  registry_.keys[kEdgeKey] = (manifests_ / "other.json").string();
  registry_.keys[kChromiumKey] = std::nullopt;  // no default value
  registry_.keys[kBraveDevKey] = manifest_path("com.example.bridge.dev");
  write(manifests_ / "com.example.bridge.json", R"({"name":"com.example.bridge","path":"x"})");
  write(manifests_ / "com.example.bridge.dev.json", R"({"name":"com.example.bridge"})");
  // Keeps the folder from being empty, so the clean-up must leave it.
  write(local_ / "Tessary" / "native-hosts" / "keep.txt", "x");
  write(app_local_ / "uyap.sock", "");
  write(app_local_ / "uyap-sync-binding.json", "{}");

  test::LogCapture log({std::string(kLegacyLogTarget)});
  run();

  EXPECT_FALSE(registry_.keys.contains(kChromeKey));
  EXPECT_FALSE(registry_.keys.contains(kBraveDevKey));
  EXPECT_TRUE(registry_.keys.contains(kEdgeKey));
  EXPECT_TRUE(registry_.keys.contains(kChromiumKey));
  EXPECT_FALSE(fs::exists(manifests_ / "com.example.bridge.json"));
  // Names the plain host under the ".dev" file name: not the file's own host.
  EXPECT_TRUE(fs::exists(manifests_ / "com.example.bridge.dev.json"));
  EXPECT_TRUE(fs::exists(manifests_));  // still holds a file
  EXPECT_TRUE(fs::exists(local_ / "Tessary" / "native-hosts"));
  EXPECT_FALSE(fs::exists(app_local_ / "uyap.sock"));
  EXPECT_FALSE(fs::exists(app_local_ / "uyap-sync-binding.json"));
  // The order follows the loops: the hosts outside, the browsers inside, so the plain host's
  // Chrome key precedes the .dev key; then manifests, then state files. The absent uyap-ipc.token,
  // the kept keys and the kept .dev manifest leave no line.
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "INFO app_lib::uyap::legacy: uyap: removed the old bridge key HKCU\\" + kChromeKey,
          "INFO app_lib::uyap::legacy: uyap: removed the old bridge key HKCU\\" + kBraveDevKey,
          "INFO app_lib::uyap::legacy: uyap: removed the old bridge file "
          "com.example.bridge.json",
          "INFO app_lib::uyap::legacy: uyap: removed the old bridge file uyap.sock",
          "INFO app_lib::uyap::legacy: uyap: removed the old bridge file "
          "uyap-sync-binding.json"}));
}

TEST_F(LegacyTest, EmptyFoldersGoAndTheTessaryFolderStays) {
  // Here name and file name agree on the .dev host, so the manifest goes and leaves its folder
  // empty.
  write(manifests_ / "com.example.bridge.dev.json", R"({"name":"com.example.bridge.dev"})");
  run();
  EXPECT_FALSE(fs::exists(manifests_));
  EXPECT_FALSE(fs::exists(local_ / "Tessary" / "native-hosts"));
  EXPECT_TRUE(fs::exists(local_ / "Tessary"));
}

TEST_F(LegacyTest, InvalidManifestsAndMissingFilesAreSilent) {
  // Its host cannot be read from broken JSON, so the file stays, and its folder with it.
  write(manifests_ / "com.example.bridge.json", "{not json");
  test::LogCapture log({std::string(kLegacyLogTarget)});
  run();
  EXPECT_TRUE(fs::exists(manifests_ / "com.example.bridge.json"));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LegacyTest, FailedRemovalsAreLoggedAndTheRunGoesOn) {
  registry_.keys[kChromeKey] = manifest_path(kHost);
  registry_.undeletable.insert(kChromeKey);
  // Edge comes after Chrome in the browser list, so this key's removal shows that the failed one
  // did not end the loop.
  registry_.keys[kEdgeKey] = manifest_path(kHost);
  // A state file that cannot be deleted (held by something): a folder with content.
  fs::create_directories(app_local_ / "uyap.sock");
  // The content makes the removal fail; an empty folder of this name would simply be removed.
  write(app_local_ / "uyap.sock" / "inside", "x");
  write(app_local_ / "uyap-ipc.token", "t");
  test::LogCapture log({std::string(kLegacyLogTarget)});
  run();
  EXPECT_FALSE(registry_.keys.contains(kEdgeKey));
  EXPECT_FALSE(fs::exists(app_local_ / "uyap-ipc.token"));
  const auto lines = log.lines();
  // Chrome's failure, Edge's removal, uyap.sock's failure and the token's removal, in that order.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "WARN app_lib::uyap::legacy: uyap: could not remove HKCU\\" + kChromeKey +
                          ": Access is denied.");
  // Only the start is compared, since the rest is the system's own error text.
  EXPECT_TRUE(
      lines[2].starts_with("WARN app_lib::uyap::legacy: uyap: could not remove uyap.sock: "))
      << lines[2];
  EXPECT_EQ(lines[3],
            "INFO app_lib::uyap::legacy: uyap: removed the old bridge file uyap-ipc.token");
}

TEST_F(LegacyTest, WithoutLocalAppDataNothingIsTouched) {
  registry_.keys[kChromeKey] = manifest_path(kHost);
  write(manifests_ / "com.example.bridge.json", R"({"name":"com.example.bridge"})");
  write(app_local_ / "uyap.sock", "");
  run(/*with_local_app_data=*/false);
  // The run ends before the first registry read, not merely before a deletion.
  EXPECT_TRUE(registry_.opened.empty());
  EXPECT_TRUE(fs::exists(manifests_ / "com.example.bridge.json"));
  // The state files stay too, although their folder is known: the missing variable stops the whole
  // run.
  EXPECT_TRUE(fs::exists(app_local_ / "uyap.sock"));
}

TEST_F(LegacyTest, WithoutTheAppFolderOnlyTheStateFilesStay) {
  write(manifests_ / "com.example.bridge.json", R"({"name":"com.example.bridge"})");
  write(app_local_ / "uyap.sock", "");
  run(true, /*with_app_dir=*/false);
  // Only the last step needs the application folder; the manifest step has run by then.
  EXPECT_FALSE(fs::exists(manifests_ / "com.example.bridge.json"));
  EXPECT_TRUE(fs::exists(app_local_ / "uyap.sock"));
}

}  // namespace
}  // namespace tessary::uyap
