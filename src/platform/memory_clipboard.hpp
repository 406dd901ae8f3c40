#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.hpp"

namespace tessary::platform {

// A clipboard in memory for tests: another owner can hold it, and any one step can be made to
// fail. Thread-safe.
class MemoryClipboard final : public ClipboardPort {
 public:
  enum class Step { kNone, kOpen, kEmpty, kSetText, kRegister, kSetFormat, kRead };

  ClipboardStatus open() override;
  void close() override;
  ClipboardStatus empty() override;
  ClipboardStatus set_unicode_text(std::span<const char16_t> units_with_zero) override;
  std::optional<std::uint32_t> register_format(std::string_view name) override;
  ClipboardStatus set_format_u32(std::uint32_t format, std::uint32_t value) override;
  bool has_unicode_text() override;
  ClipboardStatus read_unicode_text(SecretU16& out) override;

  // Another program: holds the clipboard open (open() fails meanwhile), or copies its own text.
  void hold(bool held);
  void copy_from_elsewhere(std::u16string_view text);

  // Runs after every close, as another program that acts the moment the clipboard is free.
  void on_close(std::function<void()> hook);

  // Makes every later `step` fail (kNone: none).
  void fail_step(Step step);

  // The text without its terminating zero, or none when there is no text.
  std::optional<std::u16string> text() const;
  // The 4-byte value under the format `name`, when set.
  std::optional<std::uint32_t> format_value(std::string_view name) const;
  bool is_open() const;
  int opens() const;

 private:
  bool fails(Step step) const { return failing_ == step; }

  mutable std::mutex mutex_;
  bool held_ = false;
  bool open_ = false;
  int opens_ = 0;
  Step failing_ = Step::kNone;
  std::function<void()> on_close_;
  std::optional<SecretU16> text_;
  std::map<std::string, std::uint32_t, std::less<>> format_ids_;
  std::map<std::uint32_t, std::uint32_t> format_data_;
};

}  // namespace tessary::platform
