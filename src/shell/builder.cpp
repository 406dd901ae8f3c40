/*
 * Collects an application's parts through chained setters, then turns them into a connected core
 * in one step. Each setter moves its argument into the builder and returns the same builder;
 * plugins and URI schemes pile up, while the other setters replace an earlier value. build()
 * checks the names first, then moves the collected parts into an AppCore, connects it and wraps it
 * in an App. A refused build leaves the builder as it was; a successful one resets it.
 */
#include "shell/app.hpp"

#include <set>
#include <utility>

#include <fmt/core.h>

#include "shell/app_core.hpp"

namespace tessary::shell {

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::app_menu_service(std::shared_ptr<AppMenuService> service) {
  app_menu_service_ = std::move(service);
  return *this;
}

Builder& Builder::tray_service(std::shared_ptr<TrayService> service) {
  tray_service_ = std::move(service);
  return *this;
}

Builder& Builder::relaunch(std::function<void()> relaunch) {
  relaunch_ = std::move(relaunch);
  return *this;
}

Builder& Builder::launch_args(std::vector<std::string> args) {
  launch_args_ = std::move(args);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_page_load(PageLoadHook hook) {
  page_load_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  window_event_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::offloop_invoke_handler(InvokeHandler handler) {
  offloop_invoke_handler_ = std::move(handler);
  return *this;
}

// Takes duplicates and empty handlers without complaint; build() refuses them, since a chained
// setter has no way to return an error.
Builder& Builder::register_uri_scheme_protocol(std::string scheme, UriSchemeHandler handler) {
  uri_schemes_.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

std::expected<App, std::string> Builder::build(Context context, std::unique_ptr<Backend> backend) {
  if (!backend) return std::unexpected("no backend");
  // One set serves all three checks and is cleared between them, so a plugin and a window may
  // share a name but two plugins may not.
  std::set<std::string, std::less<>> names;
  for (const Plugin& plugin : plugins_) {
    if (plugin.name.empty() || plugin.name.find('|') != std::string::npos) {
      return std::unexpected(
          fmt::format("the plugin name \"{}\" is empty or holds '|'", plugin.name));
    }
    if (!names.insert(plugin.name).second) {
      return std::unexpected(fmt::format("plugin {} is registered twice", plugin.name));
    }
  }
  names.clear();
  for (const WindowConfig& window : context.config.windows) {
    if (!detail::valid_window_label(window.label)) {
      return std::unexpected(fmt::format(
          "the window label \"{}\" is empty or holds more than letters, digits and -/:_",
          window.label));
    }
    if (!names.insert(window.label).second) {
      return std::unexpected(fmt::format("two windows are labelled \"{}\"", window.label));
    }
  }
  names.clear();
  for (const auto& [scheme, handler] : uri_schemes_) {
    if (scheme.empty() || !handler) {
      return std::unexpected(fmt::format("the URI scheme \"{}\" has no name or handler", scheme));
    }
    if (!names.insert(scheme).second) {
      return std::unexpected(fmt::format("the URI scheme {} is registered twice", scheme));
    }
  }
  // No member is moved out before this point, so an error return above keeps the plugins and hooks
  // for another try. The context and backend were passed by value and are used up either way.
  detail::AppParts parts{.context = std::move(context),
                         .backend = std::move(backend),
                         .plugins = std::move(plugins_),
                         .states = std::move(states_),
                         .setup = std::move(setup_),
                         .page_load = std::move(page_load_),
                         .window_event = std::move(window_event_),
                         .invoke_handler = std::move(invoke_handler_),
                         .offloop_invoke_handler = std::move(offloop_invoke_handler_),
                         .uri_handlers = {},
                         .relaunch = std::move(relaunch_),
                         .launch_args = std::move(launch_args_),
                         .tray_service = std::move(tray_service_),
                         .app_menu_service = std::move(app_menu_service_)};
  // Schemes are known to be unique by now, so no pair is lost to an earlier entry with the same
  // key.
  for (auto& [scheme, handler] : uri_schemes_) {
    parts.uri_handlers.emplace(std::move(scheme), std::move(handler));
  }
  *this = Builder();
  // The builder is back to its defaults here and can be filled again. connect() runs once a
  // shared_ptr owns the core, and before the caller gets the App.
  auto core = std::make_shared<detail::AppCore>(std::move(parts));
  core->connect();
  return App(std::move(core));
}

}  // namespace tessary::shell
