/*
 * Drives the queue with hand-written times and a sink that records what it receives. Filling the
 * window with two frames is the usual first step, since a third frame then waits and later items
 * queue behind it.
 */
#include "computer_browser_ws/browser_frame_queue.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessary::computer_browser_ws {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Time = async::Clock::SteadyTime;

// The front end: raw frames show as "raw:<bytes>", JSON messages as their text.
class QueueTest : public ::testing::Test {
 protected:
  // start_ is passed to the queue's constructor, so it must stay declared before queue_.
  QueueTest()
      : queue_(
            [this](BrowserFrameItem item) {
              if (channel_gone_) return false;
              seen_.push_back(item.raw ? "raw:" + std::string(item.bytes.begin(), item.bytes.end())
                                       : item.json_text);
              return true;
            },
            start_) {}

  static shell::Bytes frame(const std::string& name) { return {name.begin(), name.end()}; }
  // Returns what was sent since the last call and clears it, so each check sees only its own step.
  std::vector<std::string> take() { return std::exchange(seen_, {}); }

  const Time start_{};
  bool channel_gone_ = false;
  std::vector<std::string> seen_;
  BrowserFrameQueue queue_;
};

const std::string kSkipped = R"({"type":"jpeg_skipped","data":null})";

TEST_F(QueueTest, ANewerFrameReplacesAWaitingOneUntilACredit) {
  ASSERT_TRUE(queue_.push_frame(frame("1"), start_));
  ASSERT_TRUE(queue_.push_frame(frame("2"), start_));
  EXPECT_THAT(take(), ElementsAre("raw:1", "raw:2"));
  // The window is full, so "3" waits, and "4" and "5" each turn the frame before them into a
  // skipped message: three items, one of them raw.
  for (const char* name : {"3", "4", "5"}) ASSERT_TRUE(queue_.push_frame(frame(name), start_));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(queue_.size(), 3u);
  ASSERT_TRUE(queue_.credit(1, start_ + 100ms));
  EXPECT_THAT(take(), ElementsAre(kSkipped, kSkipped, "raw:5"));
  // The credit lowers the count from 2 to 1, and sending "5" raises it to 2 again.
  EXPECT_EQ(queue_.in_flight(), 2u);
}

TEST_F(QueueTest, TheCreditTimerIsDueOneSecondAfterTheQueueFilled) {
  queue_.push_frame(frame("1"), start_);
  queue_.push_frame(frame("2"), start_);
  queue_.push_frame(frame("3"), start_ + 2s);  // the queue fills: the credit time moves
  queue_.push_frame(frame("4"), start_ + 3s);  // the queue was not empty: the time stays
  EXPECT_EQ(queue_.credit_due(), start_ + 3s);
  take();
  // A credit given at the due time, 3 s, lowers the count to 1; the flush sends frame "4" and
  // fills the window again, so "5" has to wait.
  ASSERT_TRUE(queue_.credit(1, queue_.credit_due()));
  EXPECT_THAT(take(), ElementsAre(kSkipped, "raw:4"));
  queue_.push_frame(frame("5"), start_ + 3500ms);
  EXPECT_EQ(queue_.credit_due(), start_ + 4500ms);  // the queue filled again
}

TEST_F(QueueTest, TextWaitsBehindFramesButAStateMessageFlushes) {
  queue_.push_frame(frame("1"), start_);
  queue_.push_frame(frame("2"), start_);
  queue_.push_frame(frame("3"), start_);
  queue_.push_json("text-a", false, start_);
  EXPECT_THAT(take(), ElementsAre("raw:1", "raw:2"));
  ASSERT_TRUE(queue_.push_json("state", true, start_));
  EXPECT_THAT(take(), ElementsAre("raw:3", "text-a", "state"));
  // A state message flushes without regard to the window, so the count can pass kWindow.
  EXPECT_EQ(queue_.in_flight(), 3u);
  ASSERT_TRUE(queue_.push_json("text-b", false, start_));  // empty queue: at once
  EXPECT_THAT(take(), ElementsAre("text-b"));
}

TEST_F(QueueTest, The257thItemFlushesTheQueue) {
  queue_.push_frame(frame("1"), start_);
  queue_.push_frame(frame("2"), start_);
  queue_.push_frame(frame("3"), start_);
  take();
  // Frame "3" and 255 texts make exactly 256 items, which is still allowed; the next one triggers
  // the flush.
  for (int i = 0; i < 255; ++i) queue_.push_json("t" + std::to_string(i), false, start_);
  EXPECT_EQ(queue_.size(), 256u);
  EXPECT_TRUE(take().empty());
  queue_.push_json("last", false, start_);
  const auto sent = take();
  ASSERT_EQ(sent.size(), 257u);
  EXPECT_EQ(sent.front(), "raw:3");
  EXPECT_EQ(sent.back(), "last");
  EXPECT_TRUE(queue_.empty());
}

TEST_F(QueueTest, AConnectSendsTheWaitingItemsAndEmptiesTheWindow) {
  queue_.push_frame(frame("1"), start_);
  queue_.push_frame(frame("2"), start_);
  queue_.push_frame(frame("3"), start_);
  take();
  ASSERT_TRUE(queue_.flush_for_connect());
  EXPECT_THAT(take(), ElementsAre("raw:3"));
  // The count is 0 although "raw:3" was just sent, because a connect does not count the frames it
  // flushes.
  EXPECT_EQ(queue_.in_flight(), 0u);
}

// The queue is empty for both calls, so each goes directly to the sink and returns its failure.
TEST_F(QueueTest, AGoneChannelFailsTheSend) {
  channel_gone_ = true;
  EXPECT_FALSE(queue_.push_frame(frame("1"), start_));
  EXPECT_FALSE(queue_.push_json("x", false, start_));
}

}  // namespace
}  // namespace tessary::computer_browser_ws
