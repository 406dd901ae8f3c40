/*
 * Assembles the application context that the shell starts from: identity, main window, page
 * policy, assets, permissions and plugin settings. Fixed values come from constants, and the
 * plugin settings are JSON text put together from them. The policy is stored in the configuration
 * first and then passed to the asset provider, so both start from the same text.
 */
#include "config/context.hpp"

#include <memory>
#include <string>

#include "config/asset_provider.hpp"
#include "config/content_security_policy.hpp"
#include "config/deployment.hpp"
#include "config/permissions.hpp"

namespace tessary::config {
namespace {

// The identifiers' form is fixed at compile time, so a slip in one stops the build.
static_assert(kAppIdentifier.size() == 18);
static_assert(kDevAppIdentifier.size() == 22 && kDevAppIdentifier.starts_with(kAppIdentifier) &&
              kDevAppIdentifier.ends_with(".dev"));
// Checks the length alone: a truncated key fails the build, a wrong one of equal length does not.
static_assert(kUpdaterPublicKey.size() == 152);

shell::WindowConfig main_window() {
  shell::WindowConfig window;
  window.label = "main";
  window.create = true;
  window.url = "index.html";
  window.title = "Tessary";
  window.width = 1280;
  window.height = 832;
  window.min_width = 720;
  window.min_height = 480;
  window.max_width = std::nullopt;
  window.max_height = std::nullopt;
  window.x = std::nullopt;
  window.y = std::nullopt;
  window.center = false;
  window.drag_drop_enabled = false;
  window.resizable = true;
  window.maximizable = true;
  window.minimizable = true;
  window.closable = true;
  window.visible = true;
  window.focus = true;
  window.focusable = true;
  window.decorations = true;
  window.shadow = true;
  window.fullscreen = false;
  window.maximized = false;
  window.transparent = false;
  window.always_on_top = false;
  window.always_on_bottom = false;
  window.skip_taskbar = false;
  window.visible_on_all_workspaces = false;
  window.content_protected = false;
  window.incognito = false;
  window.zoom_hotkeys_enabled = false;
  window.browser_extensions_enabled = false;
  window.javascript_disabled = false;
  window.allow_link_preview = true;
  window.general_autofill_enabled = true;
  window.use_https_scheme = false;
  return window;
}

// The scheme is inserted without JSON escaping, so it must hold no quotes or backslashes. The
// result is {"desktop":{"schemes":["tessary"]}}.
std::string deep_link_settings() {
  return R"({"desktop":{"schemes":[")" + std::string(kAssetScheme) + R"("]}})";
}

// The host and key also go in unescaped. Raw literals end right before each value and resume right
// after it, so the surrounding quotes belong to the literals.
std::string updater_settings() {
  return R"({"endpoints":["https://)" + std::string(kDownloadsHost) +
         R"(/desktop/latest.json"],"pubkey":")" + std::string(kUpdaterPublicKey) +
         R"(","windows":{"installMode":"passive"}})";
}

}  // namespace

shell::Context generate_app_context(const EmbeddedAssets& assets) {
  shell::Context context;

  context.config.product_name = kProductName;
  context.config.main_binary_name = kMainBinaryName;
  context.config.version = kVersion;
  context.config.identifier = kAppIdentifier;
  context.config.windows.push_back(main_window());
  context.config.content_security_policy = content_security_policy();

  context.package.name = kPackageName;
  context.package.version = kVersion;
  context.package.authors = kPackageAuthors;
  context.package.description = kPackageDescription;
  context.package.short_name = kPackageShortName;

  // Needs the policy set above. The provider gets it without digests and adds them itself, so the
  // configuration keeps the plain text while served pages carry the extended one.
  context.assets =
      std::make_shared<EmbeddedAssetProvider>(assets, context.config.content_security_policy);
  context.acl = app_acl();
  context.plugin_settings.emplace("deep-link", deep_link_settings());
  context.plugin_settings.emplace("updater", updater_settings());
  // No icon resource on this platform.
  context.default_icon = std::nullopt;
  return context;
}

}  // namespace tessary::config
