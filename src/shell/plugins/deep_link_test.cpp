/*
 * Checks deep links from the text functions up to a running application. The first tests compare
 * values in memory; the fixture tests register into a scratch home folder and read the resulting
 * files back; the last one asks a test application for its current link. The fixture passes its
 * own environment lookup, so the files land in the scratch folder and not in the user's real
 * settings. Because the current link outlives each application, the calls in the last test depend
 * on their order.
 */
#include "shell/plugins/deep_link.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "shell/test_app.hpp"
#include "support/read_file.hpp"
#include "support/subprocess.hpp"

namespace tessary::shell::plugins {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read counts as empty text, so the comparison that follows reports it.
std::string read_file(const fs::path& path) { return test::read_file(path).value_or(""); }

TEST(DeepLink, SchemesComeFromThePluginSettings) {
  Context context;
  EXPECT_TRUE(deep_link_schemes(context).empty());
  context.plugin_settings["deep-link"] = R"({"desktop":{"schemes":["tessary","tessary-dev"]}})";
  EXPECT_EQ(deep_link_schemes(context), (std::vector<std::string>{"tessary", "tessary-dev"}));
  context.plugin_settings["deep-link"] = R"({"desktop":{}})";
  EXPECT_TRUE(deep_link_schemes(context).empty());
}

TEST(DeepLink, OnlyOneTextArgumentOfAConfiguredSchemeIsALink) {
  const std::vector<std::string> schemes = {"tessary"};
  using Args = std::vector<std::string>;
  EXPECT_EQ(deep_link_of(Args{"/opt/t", "tessary://thread/1"}, schemes), "tessary://thread/1");
  EXPECT_EQ(deep_link_of(Args{"/opt/t", "https://x.example/"}, schemes), std::nullopt);
  // Two links make three elements, and neither is picked.
  EXPECT_EQ(deep_link_of(Args{"/opt/t", "tessary://a", "tessary://b"}, schemes), std::nullopt);
  // Bytes that are not UTF-8 reach the pages as U+FFFD, never as a broken JSON string.
  EXPECT_EQ(deep_link_of(Args{"/opt/t", "tessary:\xff\xfe"}, schemes), "tessary:\uFFFD\uFFFD");
  EXPECT_EQ(deep_link_new_url_payload("tessary://a?\"b\""), R"(["tessary://a?\"b\""])");
}

TEST(DeepLink, ExecArgumentIsQuotedByTheDesktopEntryRules) {
  EXPECT_EQ(desktop_exec_argument("/usr/bin/tessary"), R"("/usr/bin/tessary")");
  // The space needs only the surrounding quotes. '%' is doubled, while '"', '`' and '$' each get a
  // backslash that the second pass doubles.
  EXPECT_EQ(desktop_exec_argument("/opt/My App/100%/a\"b`c$d"),
            R"("/opt/My App/100%%/a\\"b\\`c\\$d")");
  // '\' is escaped for the quoting, then both backslashes for the file's string rules.
  EXPECT_EQ(desktop_exec_argument("/x\\y"), R"("/x\\\\y")");
}

TEST(DeepLink, MimeappsMergeSetsTheDefaultAndKeepsForeignLines) {
  const std::vector<std::string> schemes = {"tessary"};
  EXPECT_EQ(mimeapps_with_defaults("", schemes, "id-deep-link.desktop"),
            "[Default Applications]\nx-scheme-handler/tessary=id-deep-link.desktop\n");
  // The new group goes to the end after a blank line, and the other group keeps its entry.
  EXPECT_EQ(mimeapps_with_defaults("[Added Associations]\ntext/plain=gedit.desktop;\n", schemes,
                                   "id-deep-link.desktop"),
            "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/tessary=id-deep-link.desktop\n");
  // Holds the near misses: spaces around '=', a scheme that merely begins with "tessary", and the
  // same key under another group. Only the "old.desktop" line may change.
  const std::string existing =
      "# kept comment\n"
      "[Default Applications]\n"
      "text/html=firefox.desktop\n"
      "x-scheme-handler/tessary = old.desktop\n"
      "x-scheme-handler/tessary-other=else.desktop\n"
      "\n"
      "[Added Associations]\n"
      "x-scheme-handler/tessary=other.desktop;\n";
  EXPECT_EQ(mimeapps_with_defaults(existing, schemes, "id-deep-link.desktop"),
            "# kept comment\n"
            "[Default Applications]\n"
            "text/html=firefox.desktop\n"
            "x-scheme-handler/tessary=id-deep-link.desktop\n"
            "x-scheme-handler/tessary-other=else.desktop\n"
            "\n"
            "[Added Associations]\n"
            "x-scheme-handler/tessary=other.desktop;\n");
  // The scheme has no line yet, so one goes right under the header, above the existing default.
  EXPECT_EQ(
      mimeapps_with_defaults("[Default Applications]\ntext/html=firefox.desktop\n", schemes,
                             "n.desktop"),
      "[Default Applications]\nx-scheme-handler/tessary=n.desktop\ntext/html=firefox.desktop\n");
}

class DeepLinkRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs side by side out of each other's folder; a leftover from an
    // earlier process with the same id is cleared first.
    home_ = fs::temp_directory_path() / ("tessary-deep-link-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    // XDG_DATA_HOME is left out, so the entry lands in HOME's ".local/share", while the config
    // folder comes from its own variable.
    env_ = {{"HOME", home_.string()}, {"XDG_CONFIG_HOME", (home_ / "config").string()}};
  }
  void TearDown() override { fs::remove_all(home_); }

  EnvLookup env() const {
    return [env = env_](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }

  fs::path home_;
  std::map<std::string, std::string> env_;
};

TEST_F(DeepLinkRegisterTest, WritesAValidEntryAndTheDefaultAtEveryStart) {
  const std::vector<std::string> schemes = {"tessary"};
  const fs::path config = home_ / "config" / "mimeapps.list";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "[Default Applications]\ntext/html=firefox.desktop\n";
  // A space and a '$' in the path exercise the quoting in a written entry.
  const fs::path executable = "/opt/Tessary App/$bin/tessary";
  ASSERT_TRUE(deep_link_register("app.tessary.client", "Tessary", schemes, executable, env()));
  // The second run meets the result of the first: the handler line is rewritten where it stands,
  // so the expected text below holds it once.
  ASSERT_TRUE(deep_link_register("app.tessary.client", "Tessary", schemes, executable, env()));

  const fs::path entry = home_ / ".local/share/applications/app.tessary.client-deep-link.desktop";
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/tessary;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/Tessary App/\\\\$bin/tessary\" %u\n"), std::string::npos)
      << text;
  // Runs the system's own checker, which has to be installed at this path.
  const auto validate = test::run_process("/usr/bin/desktop-file-validate",
                                          {"desktop-file-validate", entry.string()});
  EXPECT_EQ(validate.exit_code, 0) << validate.out << validate.err;
  EXPECT_EQ(validate.out.find("error"), std::string::npos) << validate.out;
  EXPECT_EQ(read_file(config),
            "[Default Applications]\n"
            "x-scheme-handler/tessary=app.tessary.client-deep-link.desktop\n"
            "text/html=firefox.desktop\n");
  EXPECT_FALSE(fs::exists(home_ / "config" / "mimeapps.list.tmp"));
}

TEST_F(DeepLinkRegisterTest, ALinkedMimeappsListIsWrittenThroughTheLinkAndKeepsItsMode) {
  const std::vector<std::string> schemes = {"tessary"};
  const fs::path dotfiles = home_ / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(home_ / "config");
  std::ofstream(dotfiles / "mimeapps.list")
      << "[Default Applications]\ntext/html=firefox.desktop\n";
  fs::permissions(dotfiles / "mimeapps.list", fs::perms(0644));
  const fs::path link = home_ / "config" / "mimeapps.list";
  // The target is relative to the link's own folder, "config", not to the working directory.
  fs::create_symlink("../dotfiles/mimeapps.list", link);
  // A second hop, as a dotfile manager that links its own store, must be followed too.
  fs::rename(dotfiles / "mimeapps.list", dotfiles / "store.list");
  // The chain now runs from config/mimeapps.list over dotfiles/mimeapps.list to store.list, and
  // only the last is a regular file.
  fs::create_symlink("store.list", dotfiles / "mimeapps.list");

  ASSERT_TRUE(deep_link_register("id", "Tessary", schemes, "/bin/t", env()));
  // Both links must survive; a plain rename onto either path would have turned it into a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(dotfiles / "mimeapps.list"));
  EXPECT_EQ(read_file(dotfiles / "store.list"),
            "[Default Applications]\nx-scheme-handler/tessary=id-deep-link.desktop\n"
            "text/html=firefox.desktop\n");
  // 0644 differs from the 0600 asked for new files, so a lost mode would show.
  EXPECT_EQ(fs::status(dotfiles / "store.list").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_FALSE(fs::exists(dotfiles / "store.list.tmp"));
}

TEST_F(DeepLinkRegisterTest, FailsWhenAFileCannotBeWritten) {
  fs::create_directories(home_);
  // The entry is still written under ".local/share". Reading "config/mimeapps.list" then fails
  // with ENOTDIR, which counts as no file, so the error comes from the replacing step and starts
  // with "cannot create".
  std::ofstream(home_ / "config") << "a file where the folder should be";
  const std::vector<std::string> schemes = {"tessary"};
  auto done = deep_link_register("id", "Tessary", schemes, "/bin/t", env());
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().starts_with("cannot create ")) << done.error();
}

constexpr std::string_view kMainOnly[] = {"main"};
const Grant kMainGrant[] = {{ExecutionContext::kLocal, kMainOnly, {}}};
// get_current_after calls from "main" with this exact command name, so both have to match what is
// granted here.
const AclEntry kGetCurrentAllowed[] = {{"plugin:deep-link|get_current", kMainGrant}};

// Builds a fresh application for each call: `launch_args` go through the plugin's setup,
// `later_args` through the path of a second launch. The result is the JSON text of the reply.
std::string get_current_after(std::vector<std::string> launch_args,
                              std::vector<std::string> later_args = {}) {
  Context context = testing::test_context();
  context.acl = {kGetCurrentAllowed, {}, {}};
  context.plugin_settings["deep-link"] = R"({"desktop":{"schemes":["tessary"]}})";
  Builder builder;
  builder.plugin(deep_link_plugin(std::move(launch_args)));
  testing::TestApp app(std::move(builder), std::move(context));
  app.start();
  if (!later_args.empty()) deep_link_handle_args(app.app(), later_args);
  return app.call("main", "plugin:deep-link|get_current").json_text;
}

// The current link is process-wide, so the cases build on one another: a command line without a
// link of the schemes leaves the last link in place.
TEST(DeepLinkGetCurrent, TheLinkThatStartedTheApplicationIsThePagesCurrentLink) {
  EXPECT_EQ(get_current_after({"/opt/tessary", "tessary://thread/1"}), R"(["tessary://thread/1"])");
  // The foreign scheme is ignored, so the link kept from the call above is answered, though this
  // application is a new one.
  EXPECT_EQ(get_current_after({"/opt/tessary", "https://elsewhere.example/"}),
            R"(["tessary://thread/1"])");
  // Starts without a link and gets one afterwards, which replaces the stored link.
  EXPECT_EQ(get_current_after({"/opt/tessary"}, {"/opt/tessary", "tessary://space/2"}),
            R"(["tessary://space/2"])");
}

}  // namespace
}  // namespace tessary::shell::plugins
