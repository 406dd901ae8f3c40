/*
 * Runs the guarded clipboard against an in-memory port and a hand-moved clock, so that a 60 s
 * clear can be seen at once. A copy made through the fixture goes to the port, leaves a mark in
 * the board's slot and puts a timer to sleep on the clock; moving the clock wakes it, and the
 * clear runs on the runtime's blocking pool. Tests that expect a clear poll for it, while those
 * that expect text to stay give the pool a moment first. The port can also be held, made to fail
 * at one step or changed as if by another program.
 */
#include "agent_vault/clipboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/async/manual_clock.hpp"
#include "base/async/runtime.hpp"
#include "platform/memory_clipboard.hpp"

namespace tessary::agent_vault {
namespace {

using namespace std::chrono_literals;
using platform::MemoryClipboard;

// Polls in real time, because the clear finishes on another thread. The limit of 5 s is reached
// only when the condition stays false.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class GuardedClipboardTest : public ::testing::Test {
 protected:
  // Moves the clock and lets the woken clears finish their work on the blocking pool.
  void advance(async::Clock::Duration duration) {
    clock_.advance(duration);
    clock_.wait_woken();
    // Tests that expect nothing to change have no condition to poll for, so a short real pause
    // gives a wrong clear the time to show.
    std::this_thread::sleep_for(20ms);
  }
  // A copy, and for a successful one the wait until its timer sleeps on the clock.
  platform::ClipboardStatus copy(std::string_view text) {
    // Counted before the copy, since timers of earlier copies may still be asleep. The new one
    // starts its sleep on the runtime's thread; moving the clock before that would leave its 60 s
    // still to run.
    const std::size_t sleeping = clock_.pending_sleeps();
    auto status = place_secret_on_clipboard(board_, SecretString(text));
    if (status) {
      EXPECT_TRUE(eventually([&] { return clock_.pending_sleeps() > sleeping; }));
    }
    return status;
  }
  std::optional<std::u16string> text() const { return port_->text(); }
  bool slot_empty() {
    // The blocking pool also changes the slot, so it is read under its lock.
    auto lock = board_->clipboard_lock();
    return !board_->slot(lock).has_value();
  }

  async::Runtime runtime_{1, 1};
  async::ManualClock clock_;
  std::shared_ptr<MemoryClipboard> port_ = std::make_shared<MemoryClipboard>();
  // Built from the three members above, so it has to be declared after them.
  std::shared_ptr<GuardedClipboard> board_ =
      std::make_shared<GuardedClipboard>(port_, clock_, runtime_.executor());
};

TEST_F(GuardedClipboardTest, CopyIsMarkedForNeitherHistoryNorCloudAndClearedSixtySecondsLater) {
  // Covers a two-byte and a four-byte sequence: C3 A9 gives the unit 00E9, and F0 9F 98 80 gives
  // U+1F600, stored as the surrogate pair D83D DE00.
  ASSERT_TRUE(copy("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_EQ(text(), u"h\u00e9llo \U0001F600");
  EXPECT_EQ(port_->format_value("CanUploadToCloudClipboard"), 0u);
  EXPECT_EQ(port_->format_value("CanIncludeInClipboardHistory"), 0u);
  EXPECT_FALSE(port_->is_open());
  advance(59s);
  EXPECT_TRUE(text());
  clock_.advance(1s);
  EXPECT_TRUE(eventually([&] { return !text(); }));
  // Needs no polling: the timed clear resets the slot before it touches the clipboard.
  EXPECT_TRUE(slot_empty());
}

TEST_F(GuardedClipboardTest, OnlyTheLastCopysTimerClears) {
  ASSERT_TRUE(copy("first"));
  advance(30s);
  ASSERT_TRUE(copy("second"));
  advance(30s);  // 60 s after the first copy
  // The first timer woke, but the slot holds the second copy's mark with another salt, so it left
  // without opening the clipboard. The second clear is due at 90 s.
  EXPECT_EQ(text(), u"second");
  clock_.advance(30s);
  EXPECT_TRUE(eventually([&] { return !text(); }));
}

TEST_F(GuardedClipboardTest, AnotherProgramsTextIsNeverErased) {
  ASSERT_TRUE(copy("secret"));
  port_->copy_from_elsewhere(u"theirs");
  advance(60s);
  EXPECT_EQ(text(), u"theirs");

  ASSERT_TRUE(copy("secret"));
  port_->copy_from_elsewhere(u"theirs again");
  clipboard_clear_at_exit(*board_);
  EXPECT_EQ(text(), u"theirs again");
}

// What counts is the text, not who put it there: the same text under the mark's salt gives the
// same digest.
TEST_F(GuardedClipboardTest, TheSameTextCopiedElsewhereIsStillCleared) {
  ASSERT_TRUE(copy("same"));
  port_->copy_from_elsewhere(u"same");
  clock_.advance(60s);
  EXPECT_TRUE(eventually([&] { return !text(); }));
}

TEST_F(GuardedClipboardTest, ATextWithAZeroCharacterIsClearedLikeAnyOther) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length; a plain literal would end at its first zero. The marks are of
  // "ab", "" and "end", which is what reading back yields.
  for (const std::string_view secret : {"ab\0cd"sv, "\0tail"sv, "end\0"sv}) {
    ASSERT_TRUE(copy(secret));
    clock_.advance(60s);
    EXPECT_TRUE(eventually([&] { return !text(); })) << secret.size();

    ASSERT_TRUE(copy(secret));
    // This copy's timer stays asleep and wakes in the next round, where it finds another mark and
    // does nothing.
    clipboard_clear_at_exit(*board_);
    EXPECT_FALSE(text()) << secret.size();
  }
}

TEST_F(GuardedClipboardTest, QuitClearsOursAndLeavesTheTimerNothingToDo) {
  ASSERT_TRUE(copy("secret"));
  clipboard_clear_at_exit(*board_);
  EXPECT_FALSE(text());
  EXPECT_TRUE(slot_empty());
  // The same text on purpose: its digest would match, so only the empty slot keeps it from being
  // erased.
  port_->copy_from_elsewhere(u"secret");
  advance(60s);
  EXPECT_EQ(text(), u"secret");  // the slot was emptied at quit: the timer finds no mark
}

TEST_F(GuardedClipboardTest, ACopyInTheGapBeforeTheClearIsKept) {
  ASSERT_TRUE(copy("secret"));
  // Another program copies the moment the clear lets go of the clipboard after reading it.
  bool copied = false;
  // Set after the copy, so that the copy's own close does not trigger it. The flag limits it to
  // one close; otherwise a second opening that erased the text would have it put back and go
  // unnoticed.
  port_->on_close([&] {
    if (!copied) {
      copied = true;
      port_->copy_from_elsewhere(u"theirs");
    }
  });
  clipboard_clear_at_exit(*board_);
  EXPECT_EQ(text(), u"theirs");
}

TEST_F(GuardedClipboardTest, AHeldClipboardFailsTheCopyAndLeavesEverythingAsItWas) {
  ASSERT_TRUE(copy("earlier"));
  port_->copy_from_elsewhere(u"theirs");
  port_->hold(true);
  const int opens = port_->opens();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(copy("secret"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 25ms);  // five pauses of 5 ms
  EXPECT_EQ(port_->opens(), opens);
  port_->hold(false);
  EXPECT_EQ(text(), u"theirs");
  // A mark is stored only after the text was written, so a copy that never opened the clipboard
  // cannot replace it.
  EXPECT_FALSE(slot_empty());  // the earlier copy's mark stays
}

TEST_F(GuardedClipboardTest, AFailureAfterTheTextWasSetLeavesTheClipboardEmpty) {
  // With kSetFormat the text is already set and is emptied again; with kSetText the earlier
  // content went when the copy emptied the clipboard before setting its own.
  for (auto step : {MemoryClipboard::Step::kSetFormat, MemoryClipboard::Step::kSetText}) {
    port_->copy_from_elsewhere(u"theirs");
    port_->fail_step(step);
    EXPECT_FALSE(copy("secret"));
    port_->fail_step(MemoryClipboard::Step::kNone);
    EXPECT_FALSE(text());
    EXPECT_FALSE(port_->is_open());
    EXPECT_TRUE(slot_empty());
  }
}

TEST_F(GuardedClipboardTest, AFormatThatCannotBeRegisteredIsSkipped) {
  port_->fail_step(MemoryClipboard::Step::kRegister);
  ASSERT_TRUE(copy("secret"));
  EXPECT_EQ(text(), u"secret");
}

TEST(ClipboardTextDigest, IsSha256OfSaltThenText) {
  const crypto::Bytes<32> salt{};
  const auto digest = clipboard_text_digest(salt, "abc");
  EXPECT_EQ(crypto::hex_encode(digest),
            "365aa7d8f7f9402c4b9434502b4cc89ddb09fe50d7cd95b493b834c62d5a5370");
  // One changed letter or one changed salt byte must each give another digest.
  EXPECT_NE(digest, clipboard_text_digest(salt, "abd"));
  crypto::Bytes<32> other{};
  other[0] = 1;
  EXPECT_NE(digest, clipboard_text_digest(other, "abc"));
}

}  // namespace
}  // namespace tessary::agent_vault
