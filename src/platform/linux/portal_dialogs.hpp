#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs.hpp"
#include "platform/linux/desktop_bus.hpp"

namespace tessary::platform {

// File, folder and save dialogs of the desktop portal (org.freedesktop.portal.FileChooser on the
// session bus), message boxes through `boxes`. The portal's answer comes as a Response signal
// on the request object, taken only from the portal's own connection. The request itself has a
// time limit; the person's choice has none. A cancelled dialog, an absent, failing or silent
// portal, a portal that goes away before answering, and an answer without a local file all
// answer none; failures are logged.
class PortalDialogs final : public Dialogs {
 public:
  // The parent window as the portal names it ("x11:<hex id>"), empty for none.
  using ParentLookup = std::function<std::string()>;

  PortalDialogs(std::shared_ptr<bus::DesktopBus> bus, std::shared_ptr<Dialogs> boxes,
                ParentLookup parent = {},
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  void open_files(bool multiple, FilesDone done) override;
  void pick_folder(FolderDone done) override;
  void save_file(std::string suggested_name, SaveDone done) override;
  void save_file_filtered(std::string suggested_name, std::vector<FileFilter> filters,
                          SaveDone done) override;
  void message(MessageKind kind, std::string title, std::string text,
               MessageClosed on_closed) override;

 private:
  using Answer = std::function<void(std::optional<std::vector<std::string>>)>;
  // Opens the dialog `member` ("OpenFile", "SaveFile") with `options` and hands `answer` the
  // local paths chosen.
  void request(std::string member, std::vector<std::pair<std::string, bus::Value>> options,
               Answer answer);

  struct Watch;

  std::shared_ptr<bus::DesktopBus> bus_;
  std::shared_ptr<Watch> watch_;  // the dialogs in flight, answered none if the portal goes away
  std::shared_ptr<Dialogs> boxes_;
  ParentLookup parent_;
  std::chrono::milliseconds limit_;
};

}  // namespace tessary::platform
