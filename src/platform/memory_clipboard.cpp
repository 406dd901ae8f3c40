/*
 * Keeps one clipboard's state behind a single mutex: the text, the registered format ids and the
 * values stored under them. A writer calls open(), empty(), the setters and then close();
 * emptying, setting and reading fail unless the clipboard is open, while register_format() works
 * either way. Steps that can fail ask fails() whether they are the one chosen to go wrong. close()
 * ends by running the hook, where a test can play another program through copy_from_elsewhere(),
 * which needs no open().
 */
#include "platform/memory_clipboard.hpp"

#include <algorithm>

namespace tessary::platform {

ClipboardStatus MemoryClipboard::open() {
  std::lock_guard lock(mutex_);
  // A second open() without a close() in between fails too, and failed attempts are not counted in
  // opens_.
  if (held_ || open_ || fails(Step::kOpen)) return std::unexpected(ClipboardFailure{"busy"});
  open_ = true;
  ++opens_;
  return {};
}

void MemoryClipboard::close() {
  // Copied under the lock but run after its release: the mutex is not recursive, so a hook that
  // calls back into this clipboard would otherwise lock it twice.
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    hook = on_close_;
  }
  if (hook) hook();
}

void MemoryClipboard::on_close(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_close_ = std::move(hook);
}

ClipboardStatus MemoryClipboard::empty() {
  std::lock_guard lock(mutex_);
  if (!open_ || fails(Step::kEmpty)) return std::unexpected(ClipboardFailure{"empty"});
  if (text_) wipe_units(*text_);
  text_.reset();
  format_data_.clear();
  return {};
}

ClipboardStatus MemoryClipboard::set_unicode_text(std::span<const char16_t> units_with_zero) {
  std::lock_guard lock(mutex_);
  if (!open_ || fails(Step::kSetText)) return std::unexpected(ClipboardFailure{"set text"});
  text_.emplace(units_with_zero.begin(), units_with_zero.end());
  return {};
}

std::optional<std::uint32_t> MemoryClipboard::register_format(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (fails(Step::kRegister)) return std::nullopt;
  const auto it = format_ids_.find(name);
  if (it != format_ids_.end()) return it->second;
  // Names are never removed, so the map's size gives the next free id: the first name gets 0xC000,
  // the second 0xC001.
  const auto id = static_cast<std::uint32_t>(0xC000 + format_ids_.size());
  format_ids_.emplace(std::string(name), id);
  return id;
}

ClipboardStatus MemoryClipboard::set_format_u32(std::uint32_t format, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  if (!open_ || fails(Step::kSetFormat)) return std::unexpected(ClipboardFailure{"set format"});
  format_data_[format] = value;
  return {};
}

bool MemoryClipboard::has_unicode_text() {
  std::lock_guard lock(mutex_);
  return open_ && text_.has_value();
}

ClipboardStatus MemoryClipboard::read_unicode_text(SecretU16& out) {
  std::lock_guard lock(mutex_);
  if (!open_ || !text_ || fails(Step::kRead)) return std::unexpected(ClipboardFailure{"read"});
  out = *text_;
  return {};
}

void MemoryClipboard::hold(bool held) {
  std::lock_guard lock(mutex_);
  held_ = held;
}

void MemoryClipboard::copy_from_elsewhere(std::u16string_view text) {
  std::lock_guard lock(mutex_);
  text_.emplace(text.begin(), text.end());
  text_->push_back(u'\0');
  format_data_.clear();
}

void MemoryClipboard::fail_step(Step step) {
  std::lock_guard lock(mutex_);
  failing_ = step;
}

std::optional<std::u16string> MemoryClipboard::text() const {
  std::lock_guard lock(mutex_);
  if (!text_) return std::nullopt;
  std::u16string units(text_->begin(), text_->end());
  // Drops one trailing zero at most: a, b, 0 comes back as a, b.
  if (!units.empty() && units.back() == u'\0') units.pop_back();
  return units;
}

std::optional<std::uint32_t> MemoryClipboard::format_value(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto id = format_ids_.find(name);
  if (id == format_ids_.end()) return std::nullopt;
  const auto data = format_data_.find(id->second);
  if (data == format_data_.end()) return std::nullopt;
  return data->second;
}

bool MemoryClipboard::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

int MemoryClipboard::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

}  // namespace tessary::platform
