#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "shell/invoke.hpp"

namespace tessary::shell {

class App;
class Webview;

// A script every page runs before its own scripts.
struct InitScript {
  enum class Frames { kAllFrames, kMainFrameOnly };
  std::string source{};
  Frames frames = Frames::kAllFrames;
  friend bool operator==(const InitScript&, const InitScript&) = default;
};

// A bundle of native behaviour registered on the builder. Every member but `name` is optional.
struct Plugin {
  std::string name{};  // non-empty, without '|'; its commands are "plugin:<name>|<command>"
  std::vector<InitScript> init_scripts{};
  // Runs on the main loop before the setup hook, plugins in registration order; an error ends
  // the application.
  std::function<std::expected<void, std::string>(App&)> setup{};
  // Runs on the main loop after each web view is created.
  std::function<void(Webview&)> on_webview_ready{};
  // Gets the plugin's admitted commands with `Invoke::command` stripped of "plugin:<name>|";
  // returning false answers "Command ... not found".
  InvokeHandler invoke_handler{};
};

}  // namespace tessary::shell
