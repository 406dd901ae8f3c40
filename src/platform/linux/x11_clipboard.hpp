#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/clipboard.hpp"

namespace tessary::platform {

// The X11 desktop's clipboard (the CLIPBOARD selection): a text set between open and close is
// offered when the opening ends, as UTF8_STRING, text/plain;charset=utf-8 and STRING targets; a
// text marked for neither the clipboard history nor the cloud clipboard (the vault's marks: 0
// under "CanIncludeInClipboardHistory" or "CanUploadToCloudClipboard") also offers
// x-kde-passwordManagerHint = "secret", which clipboard managers take as "do not keep this".
// Another program taking the clipboard ends our copy (and wipes it). Reading gives back only the
// text this process still offers: another owner's content counts as no text, so a clear that
// compares what it reads never empties someone else's copy. Requests are answered by a thread of
// its own ("x11-clipboard").
class X11Clipboard final : public ClipboardPort {
 public:
  // Connects to `display` (none: $DISPLAY); the failure is a sentence.
  static std::expected<std::shared_ptr<X11Clipboard>, std::string> connect(
      std::optional<std::string> display = std::nullopt);
  ~X11Clipboard() override;

  ClipboardStatus open() override;
  void close() override;
  ClipboardStatus empty() override;
  ClipboardStatus set_unicode_text(std::span<const char16_t> units_with_zero) override;
  std::optional<std::uint32_t> register_format(std::string_view name) override;
  ClipboardStatus set_format_u32(std::uint32_t format, std::uint32_t value) override;
  bool has_unicode_text() override;
  ClipboardStatus read_unicode_text(SecretU16& out) override;

  struct Connection;
  explicit X11Clipboard(std::unique_ptr<Connection> connection);

 private:
  void run();
  void offer_locked();

  std::unique_ptr<Connection> x_;
  std::mutex mutex_;  // guards every use of the connection and the members below
  bool opened_ = false;
  bool changed_ = false;           // set or emptied since the opening began
  std::optional<SecretU16> text_;  // what we offer (or will, at close), with its zero unit
  bool secret_ = false;
  std::vector<std::string> formats_;  // id = kFirstFormat + index
  UniqueFd wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tessary::platform
