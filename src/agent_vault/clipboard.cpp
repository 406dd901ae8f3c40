#include "agent_vault/clipboard.hpp"

#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "base/async/blocking.hpp"
#include "base/async/clock_sleep.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"

namespace tessary::agent_vault {
namespace {

using platform::ClipboardFailure;
using platform::ClipboardOpening;
using platform::ClipboardStatus;
using platform::SecretU16;
using platform::units_to_utf8;
using platform::wipe_units;

// Strict UTF-8 to UTF-16 units; false for bytes that are not UTF-8.
bool utf8_to_units(std::string_view text, SecretU16& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t scalar = 0;
    std::size_t length = 0;
    if (b0 < 0x80) {
      scalar = b0;
      length = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      scalar = b0 & 0x1F;
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      scalar = b0 & 0x0F;
      length = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      scalar = b0 & 0x07;
      length = 4;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      scalar = (scalar << 6) | (b & 0x3F);
    }
    const bool overlong = (length == 3 && scalar < 0x800) || (length == 4 && scalar < 0x10000);
    if (overlong || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
    if (scalar >= 0x10000) {
      scalar -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(scalar));
    }
    i += length;
  }
  return true;
}

// Sets a 4-byte 0 under the named format; a name that cannot be registered is skipped.
ClipboardStatus mark_format(platform::ClipboardPort& port, std::string_view name) {
  const auto format = port.register_format(name);
  if (!format) return {};
  return port.set_format_u32(*format, 0);
}

// Steps 4 to 7 of a copy, with the clipboard open. Once the text is set, any failure empties
// the clipboard again, so the secret never stays there unmarked and without a timer.
ClipboardStatus write_marked_text(platform::ClipboardPort& port, std::string_view text) {
  SecretU16 units;
  units.reserve(text.size() + 1);
  const bool converted = utf8_to_units(text, units);
  if (!converted && !text.empty()) {
    wipe_units(units);
    return std::unexpected(ClipboardFailure{"not UTF-8"});
  }
  units.push_back(u'\0');
  (void)port.empty();  // a failure to empty is no failure of the copy
  auto status = port.set_unicode_text(units);
  wipe_units(units);
  if (!status) return status;
  status = mark_format(port, kCloudClipboardFormat);
  if (status) status = mark_format(port, kClipboardHistoryFormat);
  if (!status) (void)port.empty();
  return status;
}

}  // namespace

GuardedClipboard::GuardedClipboard(std::shared_ptr<platform::ClipboardPort> port,
                                   async::Clock& clock, boost::asio::any_io_executor executor)
    : port_(std::move(port)), clock_(clock), executor_(std::move(executor)) {}

crypto::Bytes<32> clipboard_text_digest(crypto::ByteView salt, std::string_view text) {
  SecretBytes input(salt.size() + text.size());
  std::copy(salt.begin(), salt.end(), input.begin());
  std::copy(text.begin(), text.end(), input.begin() + salt.size());
  return crypto::sha256(crypto::ByteView(input.data(), input.size()));
}

ClipboardStatus open_clipboard_with_retry(platform::ClipboardPort& port) {
  for (int attempt = 1;; ++attempt) {
    auto opened = port.open();
    if (opened || attempt == kClipboardOpenTries) return opened;
    std::this_thread::sleep_for(kClipboardOpenPause);
  }
}

ClipboardStatus place_secret_on_clipboard(const std::shared_ptr<GuardedClipboard>& board,
                                          SecretString text) {
  ClipboardMark mark;
  if (!crypto::random_bytes(mark.salt)) return std::unexpected(ClipboardFailure{"random"});
  // A reader of the clipboard's text stops at its first zero unit, and so does the clear: the
  // mark is of the text as it will be read back.
  const std::string_view read_back = text.view().substr(0, text.view().find('\0'));
  mark.digest = clipboard_text_digest(mark.salt, read_back);
  platform::ClipboardPort& port = board->port();
  if (auto opened = open_clipboard_with_retry(port); !opened) return opened;
  ClipboardStatus written;
  {
    ClipboardOpening opening(port);
    written = write_marked_text(port, text.view());
  }
  text.clear();
  if (!written) return written;
  {
    auto lock = board->clipboard_lock();
    board->slot(lock) = mark;
  }
  schedule_clipboard_clear(board, mark);
  return {};
}

void schedule_clipboard_clear(std::shared_ptr<GuardedClipboard> board, ClipboardMark mark) {
  auto executor = board->executor();
  auto task = [](std::shared_ptr<GuardedClipboard> board,
                 ClipboardMark mark) -> boost::asio::awaitable<void> {
    co_await async::sleep_for(board->clock(), kClipboardClearDelay);
    auto job = [board, mark] {
      {
        auto lock = board->clipboard_lock();
        auto& slot = board->slot(lock);
        if (!slot || !crypto::ct_equal(slot->salt, mark.salt) ||
            !crypto::ct_equal(slot->digest, mark.digest)) {
          return;  // a later copy has its own timer, or the mark was taken at quit
        }
        slot.reset();
      }
      clear_clipboard_if_ours(board->port(), mark);
    };
    co_await async::run_blocking(std::move(job));
  };
  // A sleep aborted because its clock or runtime went away ends the task quietly.
  boost::asio::co_spawn(executor, task(std::move(board), mark), [](std::exception_ptr) {});
}

void clear_clipboard_if_ours(platform::ClipboardPort& port, const ClipboardMark& mark) {
  if (!open_clipboard_with_retry(port)) return;
  ClipboardOpening opening(port);
  if (!port.has_unicode_text()) return;
  SecretU16 units;
  if (!port.read_unicode_text(units)) {
    wipe_units(units);
    return;
  }
  SecretString text;
  units_to_utf8(units, text);
  wipe_units(units);
  const auto digest = clipboard_text_digest(mark.salt, text.view());
  text.clear();
  if (crypto::ct_equal(digest, mark.digest)) (void)port.empty();
}

void clipboard_clear_at_exit(GuardedClipboard& board) {
  std::optional<ClipboardMark> mark;
  {
    auto lock = board.clipboard_lock();
    mark = std::exchange(board.slot(lock), std::nullopt);
  }
  if (mark) clear_clipboard_if_ours(board.port(), *mark);
}

}  // namespace tessary::agent_vault
