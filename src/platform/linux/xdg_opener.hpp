#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/linux/desktop_bus.hpp"
#include "platform/opener.hpp"

namespace tessary::platform {

// The desktop's opener: runs `program` (xdg-open by default, found on PATH) with the URL or path
// as its one argument, without a shell. It waits at most `grace` for the program: one that ends
// sooner reports its status, one still running then (the viewer that xdg-open runs in the
// foreground) is left to run and reaped by a thread of its own ("opener-reaper"), its status
// logged. The child's standard input is /dev/null and its standard output goes to standard
// error. A file is revealed through the file manager's service (org.freedesktop.FileManager1
// ShowItems: the file selected) when a session bus is given and the service answers within
// `limit`; otherwise (logged) by opening its folder.
// Failures: "<strerror> (os error <n>)" when the program cannot start, "<program> exited with
// status <n>" or "<program> was ended by signal <n>".
class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::string program = "xdg-open",
                     std::shared_ptr<bus::DesktopBus> session = nullptr,
                     std::chrono::milliseconds grace = std::chrono::milliseconds(500),
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
      : program_(std::move(program)), session_(std::move(session)), grace_(grace), limit_(limit) {}

  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_path(std::string_view path) override;
  std::expected<void, std::string> reveal_path(std::string_view path) override;

 private:
  std::expected<void, std::string> run(std::string_view argument) const;

  std::string program_;
  std::shared_ptr<bus::DesktopBus> session_;
  std::chrono::milliseconds grace_;
  std::chrono::milliseconds limit_;
};

}  // namespace tessary::platform
