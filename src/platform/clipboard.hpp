#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/zeroize.hpp"

// The system clipboard as the vault's guarded copy needs it: one opener at a time, Unicode text
// and small blocks of data under registered format names.
namespace tessary::platform {

// A clipboard operation that did not succeed; the text is for tests and logs.
struct ClipboardFailure {
  std::string_view what;
};

using ClipboardStatus = std::expected<void, ClipboardFailure>;

// UTF-16 text whose heap blocks are zeroed when released; callers zero the inline buffer with
// wipe_units.
using SecretU16 =
    std::basic_string<char16_t, std::char_traits<char16_t>, ZeroizingAllocator<char16_t>>;

// Zeroes the units over the whole capacity and leaves the text empty.
inline void wipe_units(SecretU16& units) {
  units.resize(units.capacity());
  secure_zero(units.data(), units.size() * sizeof(char16_t));
  units.clear();
}

// All the units as UTF-8 (an unpaired surrogate becomes U+FFFD), cut at the first zero unit.
void units_to_utf8(std::span<const char16_t> units, SecretString& out);

class ClipboardPort {
 public:
  virtual ~ClipboardPort() = default;

  // Opens the clipboard for this process exclusively; fails at once when another owner holds
  // it. Every other call needs the clipboard open.
  virtual ClipboardStatus open() = 0;
  virtual void close() = 0;
  // Removes every format's data.
  virtual ClipboardStatus empty() = 0;
  // Sets the Unicode text: the UTF-16 code units followed by one zero unit.
  virtual ClipboardStatus set_unicode_text(std::span<const char16_t> units_with_zero) = 0;
  // The id of the named format, registering it on first use; none when it cannot be had.
  virtual std::optional<std::uint32_t> register_format(std::string_view name) = 0;
  // Sets a 4-byte block holding `value` under a registered format.
  virtual ClipboardStatus set_format_u32(std::uint32_t format, std::uint32_t value) = 0;
  virtual bool has_unicode_text() = 0;
  // Every UTF-16 unit of the Unicode text block (its terminating zero included) into `out`.
  virtual ClipboardStatus read_unicode_text(SecretU16& out) = 0;
};

// The clipboard is open while this lives.
class ClipboardOpening {
 public:
  explicit ClipboardOpening(ClipboardPort& port) : port_(&port) {}
  ClipboardOpening(ClipboardOpening&& other) noexcept : port_(other.port_) {
    other.port_ = nullptr;
  }
  ClipboardOpening(const ClipboardOpening&) = delete;
  ClipboardOpening& operator=(const ClipboardOpening&) = delete;
  ClipboardOpening& operator=(ClipboardOpening&&) = delete;
  ~ClipboardOpening() {
    if (port_ != nullptr) port_->close();
  }
  ClipboardPort& port() const { return *port_; }

 private:
  ClipboardPort* port_;
};

}  // namespace tessary::platform
