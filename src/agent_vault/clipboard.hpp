#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/async/clock.hpp"
#include "base/zeroize.hpp"
#include "crypto/bytes.hpp"
#include "platform/clipboard.hpp"

// The guarded clipboard: a vault copy is marked to stay out of the clipboard history and the
// cloud clipboard, and is cleared 60 s later or at quit if the clipboard still holds that very
// text. Only a salted digest of the text is remembered.
namespace tessary::agent_vault {

inline constexpr auto kClipboardClearDelay = std::chrono::seconds(60);
inline constexpr int kClipboardOpenTries = 6;
inline constexpr auto kClipboardOpenPause = std::chrono::milliseconds(5);
inline constexpr std::string_view kCloudClipboardFormat = "CanUploadToCloudClipboard";
inline constexpr std::string_view kClipboardHistoryFormat = "CanIncludeInClipboardHistory";

// What is remembered of the last copy.
struct ClipboardMark {
  crypto::Bytes<32> salt{};
  crypto::Bytes<32> digest{};
  friend bool operator==(const ClipboardMark&, const ClipboardMark&) = default;
};

// The application's clipboard and its mark slot. The slot's lock guards only the slot: it is
// never held across clipboard operations.
class GuardedClipboard {
 public:
  // The timed clears run on `executor` (a runtime's, so that they reach its blocking pool) and
  // sleep on `clock`, which must outlive them.
  GuardedClipboard(std::shared_ptr<platform::ClipboardPort> port, async::Clock& clock,
                   boost::asio::any_io_executor executor);

  platform::ClipboardPort& port() const { return *port_; }
  async::Clock& clock() const { return clock_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Exclusive access to the mark slot until released.
  std::unique_lock<std::mutex> clipboard_lock() { return std::unique_lock(mutex_); }
  // The slot; the caller holds clipboard_lock().
  std::optional<ClipboardMark>& slot(const std::unique_lock<std::mutex>& held) {
    (void)held;
    return slot_;
  }

 private:
  std::shared_ptr<platform::ClipboardPort> port_;
  async::Clock& clock_;
  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  std::optional<ClipboardMark> slot_;
};

// SHA-256 of the 32 salt bytes followed by the text's UTF-8 bytes.
crypto::Bytes<32> clipboard_text_digest(crypto::ByteView salt, std::string_view text);

// Opens the clipboard: 6 tries, a 5 ms pause after each of the first 5 failures.
platform::ClipboardStatus open_clipboard_with_retry(platform::ClipboardPort& port);

// Puts the text on the clipboard marked for neither history nor cloud, remembers its mark and
// starts its 60 s clear. Owns the text and wipes it on every path. Once the text was set, a
// later failure empties the clipboard again before it is closed. Blocks the calling thread for
// the clipboard work.
platform::ClipboardStatus place_secret_on_clipboard(const std::shared_ptr<GuardedClipboard>& board,
                                                    SecretString text);

// After 60 s, on the blocking pool: when the slot still holds this mark, empties the slot and
// clears the clipboard if it is still ours. Never cancelled; reports nothing.
void schedule_clipboard_clear(std::shared_ptr<GuardedClipboard> board, ClipboardMark mark);

// Empties the clipboard when it holds the marked text, comparing and emptying within one opening
// so that another program's copy is never erased. Reports nothing.
void clear_clipboard_if_ours(platform::ClipboardPort& port, const ClipboardMark& mark);

// At exit: takes the mark out of the slot and clears the clipboard if it is still ours.
void clipboard_clear_at_exit(GuardedClipboard& board);

}  // namespace tessary::agent_vault
