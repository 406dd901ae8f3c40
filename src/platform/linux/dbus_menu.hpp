#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/desktop_bus.hpp"

namespace tessary::platform {

// One item of a menu exported over D-Bus: a separator, an item that can be chosen, or a submenu
// (an item with children).
struct DbusMenuNode {
  std::string id{};  // handed to the chooser when the item is clicked
  std::string label{};
  bool enabled = true;
  bool separator = false;
  std::vector<DbusMenuNode> children{};
  friend bool operator==(const DbusMenuNode&, const DbusMenuNode&) = default;
};

// A menu as a com.canonical.dbusmenu object at one path of the bus: the root is item 0, the
// others are numbered 1.. in depth-first order. A click on an enabled item that has no children
// hands its id to the chooser, on the bus thread.
class DbusMenu {
 public:
  using Chosen = std::function<void(const std::string& id)>;

  DbusMenu(std::shared_ptr<bus::DesktopBus> bus, std::string path);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // Serves the menu at its path (once; later calls only replace the items and the chooser).
  std::expected<void, std::string> serve(std::vector<DbusMenuNode> items, Chosen chosen);
  // Replaces the items and tells the readers (LayoutUpdated) when they changed.
  void update(std::vector<DbusMenuNode> items);

  const std::string& path() const { return path_; }

 private:
  struct State;

  std::shared_ptr<bus::DesktopBus> bus_;
  std::string path_;
  std::shared_ptr<State> state_;
  bus::Subscription served_;
  bool serving_ = false;
};

}  // namespace tessary::platform
