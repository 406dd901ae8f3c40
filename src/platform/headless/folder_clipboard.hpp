#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.hpp"

namespace tessary::platform::headless {

// The clipboard of a build without a window system: a folder that every program of the session
// shares. The file "lock" is the clipboard's opening (flock, exclusive, never waited for);
// "text" holds exactly the Unicode text block (UTF-16LE units and one zero unit); the data of a
// registered format is the file "format.<name>". Files are 0600 in a 0700 folder.
class FolderClipboard final : public ClipboardPort {
 public:
  // The folder is created (0700) by the first opening that finds it missing.
  explicit FolderClipboard(std::filesystem::path folder) : folder_(std::move(folder)) {}

  FolderClipboard(FolderClipboard&& other) noexcept;
  FolderClipboard& operator=(FolderClipboard&&) = delete;
  FolderClipboard(const FolderClipboard&) = delete;
  ~FolderClipboard() override;

  ClipboardStatus open() override;
  void close() override;
  ClipboardStatus empty() override;
  ClipboardStatus set_unicode_text(std::span<const char16_t> units_with_zero) override;
  std::optional<std::uint32_t> register_format(std::string_view name) override;
  ClipboardStatus set_format_u32(std::uint32_t format, std::uint32_t value) override;
  bool has_unicode_text() override;
  ClipboardStatus read_unicode_text(SecretU16& out) override;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  int lock_fd_ = -1;
  std::mutex formats_mutex_;
  std::vector<std::string> formats_;  // id = kFirstFormat + index
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// $XDG_RUNTIME_DIR/<identifier>/clipboard when that variable is an absolute path, otherwise
// <local data folder>/clipboard.
std::filesystem::path folder_clipboard_dir(std::string_view identifier, const EnvLookup& env,
                                           const std::filesystem::path& local_data_dir);

}  // namespace tessary::platform::headless
