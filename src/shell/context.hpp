#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::shell {

// One window the application creates from configuration. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // an application page, e.g. "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool drag_drop_enabled = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
  bool use_https_scheme = false;
};

// The application's identity and windows.
struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;  // the policy of the application's pages, without digests
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string short_name;
};

// One answer of the asset provider: the bytes of an application page or file.
struct AssetResponse {
  std::string bytes;
  std::string mime_type;
  // The Content-Security-Policy header value for HTML pages (policy plus the page's script
  // digests); empty for other files.
  std::string content_security_policy;
};

class App;

// Serves the application's own pages and files to the web views.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // `path` is the request path as the page asked for it (query included); none when nothing
  // answers it, after the provider's own fallbacks.
  virtual std::optional<AssetResponse> serve(std::string_view path) const = 0;
  // Once per application, on the main loop, before the plugins are set up.
  virtual void setup(App& app) const { (void)app; }
  // The Content-Security-Policy of an HTML page at `path`: the pages' policy with the page's
  // script digests; empty when the provider sets none.
  virtual std::string page_policy(std::string_view path) const {
    (void)path;
    return {};
  }
};

// Permission data: which windows may call which command. Built at compile time; read-only.
enum class ExecutionContext { kLocal, kRemote };

struct Grant {
  ExecutionContext context = ExecutionContext::kLocal;
  std::span<const std::string_view> windows;   // window label patterns
  std::span<const std::string_view> webviews;  // web-view label patterns
};

struct AclEntry {
  std::string_view key;  // a command name, or "plugin:<name>|<command>"
  std::span<const Grant> grants;
};

// One allowed or denied scope value of a plugin, as compact JSON text (e.g. {"url":"mailto:*"}).
struct PluginScope {
  std::string_view plugin;
  std::span<const std::string_view> allow;
  std::span<const std::string_view> deny;
};

struct Acl {
  std::span<const AclEntry> allow;  // sorted by key bytes
  std::span<const AclEntry> deny;   // sorted by key bytes
  std::span<const PluginScope> global_scopes;
};

// The calling side of an IPC call as the access check sees it.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  ExecutionContext context;  // local when the calling page is one of the application's own
};

// The access check: the grants that admit `key` for `caller`, or none when the call is refused.
std::optional<std::vector<Grant>> acl_check(const Acl& acl, std::string_view key,
                                            const Caller& caller);

// RGBA pixels of the default window icon.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Everything the application knows about itself before a window exists. Built once at start-up,
// read-only afterwards.
struct Context {
  AppConfig config;
  PackageInfo package;
  std::shared_ptr<const AssetProvider> assets;
  Acl acl;
  std::map<std::string, std::string> plugin_settings;  // plugin name -> settings as JSON text
  std::optional<Icon> default_icon;
};

}  // namespace tessary::shell
