/*
 * Checks the generated application context and the deployment constants against literal expected
 * values, so a change to a name, window flag, policy, plugin setting or host has to be made here
 * as well. The fixture generates one context from a small set of packed assets, and its tests read
 * the parts of that context. The two tests at the end need no context: one unpacks the updater key
 * layer by layer, the other compares the gateway host list.
 */
#include "config/context.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "config/content_security_policy.hpp"
#include "config/deployment.hpp"
#include "config/permissions.hpp"

namespace tessary::config {
namespace testing {
const EmbeddedAssets& fixture_assets();
}  // namespace testing

namespace {

// EVP_DecodeBlock writes three bytes for every four characters and counts the '=' padding as zero
// bytes, so the padding is subtracted afterwards. "QUI=" decodes to a size of 3, and one '='
// leaves the two bytes "AB". Malformed input gives an empty string, which the callers' later size
// and prefix checks reject.
std::string base64_decode(std::string_view text) {
  std::string bytes(text.size() / 4 * 3, '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()));
  if (size < 0) return {};
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(size) - padding);
  return bytes;
}

class AppContextTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one reads a freshly generated
  // context.
  const shell::Context context_ = generate_app_context(testing::fixture_assets());
};

TEST_F(AppContextTest, Identity) {
  EXPECT_EQ(context_.config.product_name, "Tessary");
  EXPECT_EQ(context_.config.main_binary_name, "Tessary");
  EXPECT_EQ(context_.config.version, "0.1.674");
  EXPECT_EQ(context_.config.identifier, "app.tessary.client");
  EXPECT_EQ(kDevAppIdentifier, "app.tessary.client.dev");
  EXPECT_EQ(context_.package.name, "Tessary");
  EXPECT_EQ(context_.package.version, "0.1.674");
  EXPECT_EQ(context_.package.description, "Tessary desktop client");
  EXPECT_EQ(context_.package.short_name, "tessary-desktop");
  EXPECT_EQ(context_.package.authors, "Tessary <support@tessary.app>");
  EXPECT_FALSE(context_.default_icon);
}

TEST_F(AppContextTest, TheMainWindowIsTheOnlyWindow) {
  // The assertion has to stop the test here, because the next line indexes the first window.
  ASSERT_EQ(context_.config.windows.size(), 1u);
  const shell::WindowConfig& w = context_.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tessary");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 832);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 480);
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  EXPECT_FALSE(w.x);
  EXPECT_FALSE(w.y);
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.drag_drop_enabled);
  for (bool on :
       {w.resizable, w.maximizable, w.minimizable, w.closable, w.visible, w.focus, w.focusable,
        w.decorations, w.shadow, w.allow_link_preview, w.general_autofill_enabled}) {
    EXPECT_TRUE(on);
  }
  for (bool off : {w.fullscreen, w.maximized, w.transparent, w.always_on_top, w.always_on_bottom,
                   w.skip_taskbar, w.visible_on_all_workspaces, w.content_protected, w.incognito,
                   w.zoom_hotkeys_enabled, w.browser_extensions_enabled, w.javascript_disabled,
                   w.use_https_scheme}) {
    EXPECT_FALSE(off);
  }
}

TEST_F(AppContextTest, PolicyAssetsAndPermissions) {
  EXPECT_EQ(context_.config.content_security_policy, content_security_policy());
  // The configured policy carries no script digests. They appear only in the policy served with a
  // page, which is checked below.
  EXPECT_EQ(context_.config.content_security_policy.find("'sha256-"), std::string::npos);

  ASSERT_TRUE(context_.assets);
  // Packed paths start with "/", yet the page is asked for without one, so the lookup has to
  // accept this form.
  const auto index = context_.assets->serve("index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_NE(index->content_security_policy.find("https://js.stripe.com 'sha256-"),
            std::string::npos);

  // Comparing addresses rather than contents shows that the context refers to the very tables
  // app_acl() returns, not to equal copies.
  EXPECT_EQ(context_.acl.allow.data(), app_acl().allow.data());
  EXPECT_EQ(context_.acl.allow.size(), app_acl().allow.size());
  EXPECT_EQ(context_.acl.global_scopes.data(), app_acl().global_scopes.data());
}

TEST_F(AppContextTest, PluginSettings) {
  ASSERT_EQ(context_.plugin_settings.size(), 2u);
  EXPECT_EQ(context_.plugin_settings.at("deep-link"), R"({"desktop":{"schemes":["tessary"]}})");
  EXPECT_EQ(context_.plugin_settings.at("updater"),
            R"({"endpoints":["https://downloads.tessary.app/desktop/latest.json"],"pubkey":")" +
                std::string(kUpdaterPublicKey) + R"(","windows":{"installMode":"passive"}})");
  // The settings are compared as text above, so this separately shows that each string is
  // well-formed JSON, including the one with the key spliced in.
  for (const auto& [plugin, settings] : context_.plugin_settings) {
    EXPECT_TRUE(nlohmann::json::accept(settings)) << plugin;
  }
}

// The key is base64 around a two-line text file whose second line is base64 again. The file has 39
// characters of comment prefix, 16 hex digits, a newline, 56 base64 characters and a final
// newline, 113 bytes in all, which encode to 152 characters with one '='.
TEST(Deployment, UpdaterKeyIsABase64MinisignPublicKeyFile) {
  ASSERT_EQ(kUpdaterPublicKey.size(), 152u);
  const std::string file = base64_decode(kUpdaterPublicKey);
  constexpr std::string_view kComment = "untrusted comment: minisign public key ";
  ASSERT_TRUE(file.starts_with(kComment)) << file;
  const std::size_t newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string key_id_hex = file.substr(kComment.size(), newline - kComment.size());
  ASSERT_TRUE(file.ends_with('\n'));
  // Skips the first newline and leaves out the last one. With the newline at 55 in 113 bytes, this
  // takes 113 - 55 - 2 = 56 characters from position 56.
  const std::string key = base64_decode(file.substr(newline + 1, file.size() - newline - 2));
  // Two bytes of algorithm, eight of key id and 32 of Ed25519 public key.
  ASSERT_EQ(key.size(), 2u + 8u + 32u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The comment shows the key id as a little-endian number in upper-case hex.
  std::string expected_hex;
  for (std::size_t i = 0; i < 8; ++i) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    // The id occupies bytes 2 to 9 and is read backwards: i = 0 takes key[9] and i = 7 takes
    // key[2].
    const auto byte = static_cast<unsigned char>(key[2 + 7 - i]);
    expected_hex += kDigits[byte >> 4];
    expected_hex += kDigits[byte & 15];
  }
  EXPECT_EQ(key_id_hex, expected_hex);
}

TEST(Deployment, GatewayHostsAreTheServiceAndSignInHosts) {
  // With exactly four entries, finding four different hosts below also proves that the list holds
  // no other host.
  EXPECT_EQ(kGatewayHosts.size(), 4u);
  for (std::string_view host :
       {"api.tessary.app", "auth.tessary.app", "api.dev.tessary.app", "auth.dev.tessary.app"}) {
    EXPECT_NE(std::find(kGatewayHosts.begin(), kGatewayHosts.end(), host), kGatewayHosts.end())
        << host;
  }
  EXPECT_EQ(kAssetOrigin, "http://tessary.localhost");
}

}  // namespace
}  // namespace tessary::config
