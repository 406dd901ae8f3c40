#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace tessary::platform {

// One item of a tray icon's menu.
struct TrayEntry {
  std::string id;
  std::string label;
  bool enabled = true;
  friend bool operator==(const TrayEntry&, const TrayEntry&) = default;
};

// How the person used the icon itself.
enum class TrayActivation { kPrimary, kSecondary, kContextMenu };

// An icon in the desktop's tray (notification area) with a menu. Handlers run on a thread of the
// implementation's.
class TrayIcon {
 public:
  struct Handlers {
    std::function<void(const std::string& item_id)> chosen;
    std::function<void(TrayActivation)> activated;
  };

  virtual ~TrayIcon() = default;
  // Puts the icon up with `entries` as its menu. A desktop without a tray host yet accepts it
  // (and shows it once a host appears).
  virtual std::expected<void, std::string> show(std::string title, std::vector<TrayEntry> entries,
                                                Handlers handlers) = 0;
  // Replaces the menu's entries.
  virtual void update(std::vector<TrayEntry> entries) = 0;
};

}  // namespace tessary::platform
