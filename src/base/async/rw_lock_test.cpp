/*
 * Checks the fairness of the lock and the exclusion it gives. RwLockScript turns each request into
 * a named coroutine on an io_context, which logs its name when granted and holds the lock until
 * release() fires its signal. Running the context until idle after each step makes the order of
 * grants deterministic, so tests compare whole lists of names. The remaining tests use the try
 * functions directly, the value wrapper on several threads, and the wrapper on a single
 * io_context.
 */
#include "base/async/rw_lock.hpp"

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/cancel.hpp"
#include "base/async/run_until_idle.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"

namespace tessary::async {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using testing::start;

// Each request takes the lock, records its name and holds the lock until released by name.
class RwLockScript : public ::testing::Test {
 public:
  // Public because the alias after the class names it from outside the fixture.
  enum class Kind { kRead, kWrite };

 protected:
  void request(const std::string& name, Kind kind) { request_impl(name, kind, std::nullopt); }

  // A request that gives up when `abandon` fires.
  void request_abandonable(const std::string& name, Kind kind, CancelReceiver abandon) {
    request_impl(name, kind, std::move(abandon));
  }

  // On return the lock has been passed on and the waiters it admits have logged their names. An
  // unknown name makes at() throw.
  void release(const std::string& name) {
    releases_.at(name).cancel();
    run_until_idle(io_);
  }

  boost::asio::io_context io_;
  // Declared after io_ and so destroyed before it: aborted waiters are resumed by posting to that
  // context.
  AsyncRwLock lock_;
  std::vector<std::string> granted_;

 private:
  void request_impl(const std::string& name, Kind kind, std::optional<CancelReceiver> abandon) {
    auto [release, on_release] = make_cancel_signal();
    // Names must be unique within a test: emplace() keeps an existing entry, and release() would
    // then signal the earlier request.
    releases_.emplace(name, std::move(release));
    start(io_, [this, name, kind, on_release, abandon]() -> awaitable<void> {
      if (kind == Kind::kRead) {
        AsyncRwLock::ReadGuard guard;
        if (abandon) {
          auto result = co_await (lock_.read() || abandon->wait());
          // Index 1 is the second operand, so the abandon signal won and `||` has cancelled the
          // lock request. Leaving here keeps the name out of granted_.
          if (result.index() == 1) co_return;
          guard = std::get<0>(std::move(result));
        } else {
          guard = co_await lock_.read();
        }
        granted_.push_back(name);
        // The guard lives in the coroutine frame, so the lock is held across this wait and
        // released when the coroutine ends.
        co_await on_release.wait();
      } else {
        AsyncRwLock::WriteGuard guard;
        if (abandon) {
          auto result = co_await (lock_.write() || abandon->wait());
          if (result.index() == 1) co_return;
          guard = std::get<0>(std::move(result));
        } else {
          guard = co_await lock_.write();
        }
        granted_.push_back(name);
        co_await on_release.wait();
      }
    });
    // Lets this request be granted or queued before the next one starts, so arrival order is the
    // order of the calls.
    run_until_idle(io_);
  }

  std::map<std::string, CancelSender> releases_;
};

using Kind = RwLockScript::Kind;
using Names = std::vector<std::string>;

TEST_F(RwLockScript, WriterWaitingBehindAReaderHoldsBackLaterReaders) {
  request("R1", Kind::kRead);
  request("W", Kind::kWrite);
  // R2 could share with R1 but has to queue behind W, which makes two waiters.
  request("R2", Kind::kRead);
  EXPECT_EQ(granted_, Names{"R1"});
  EXPECT_EQ(lock_.waiter_count(), 2u);
  EXPECT_FALSE(lock_.try_read());  // would overtake W

  release("R1");
  EXPECT_EQ(granted_, (Names{"R1", "W"}));
  release("W");
  EXPECT_EQ(granted_, (Names{"R1", "W", "R2"}));
}

TEST_F(RwLockScript, ReadersAtTheHeadAreAdmittedTogether) {
  request("W1", Kind::kWrite);
  request("R1", Kind::kRead);
  request("R2", Kind::kRead);
  request("W2", Kind::kWrite);
  request("R3", Kind::kRead);
  EXPECT_EQ(granted_, Names{"W1"});

  // The queue is R1, R2, W2, R3. Both leading readers get in, W2 stops the run, and R3 waits
  // although it too is a reader.
  release("W1");
  EXPECT_EQ(granted_, (Names{"W1", "R1", "R2"}));
  EXPECT_EQ(lock_.reader_count(), 2u);
  // One reader is left, so W2 still has to wait.
  release("R1");
  EXPECT_EQ(granted_, (Names{"W1", "R1", "R2"}));
  release("R2");
  EXPECT_EQ(granted_, (Names{"W1", "R1", "R2", "W2"}));
  release("W2");
  EXPECT_EQ(granted_, (Names{"W1", "R1", "R2", "W2", "R3"}));
  release("R3");
  EXPECT_EQ(lock_.reader_count(), 0u);
  EXPECT_FALSE(lock_.is_write_locked());
}

TEST_F(RwLockScript, CancelledWriterLetsTheReadersBehindItIn) {
  auto [abandon, on_abandon] = make_cancel_signal();
  request("R1", Kind::kRead);
  request_abandonable("W", Kind::kWrite, on_abandon);
  request("R2", Kind::kRead);
  EXPECT_EQ(granted_, Names{"R1"});

  // R1 still holds the lock and nothing is released, so R2 can only get in through the withdrawal
  // of W.
  abandon.cancel();
  run_until_idle(io_);
  EXPECT_EQ(granted_, (Names{"R1", "R2"}));
  EXPECT_EQ(lock_.reader_count(), 2u);
  EXPECT_EQ(lock_.waiter_count(), 0u);
  release("R1");
  release("R2");
  EXPECT_TRUE(lock_.try_write());
}

TEST(AsyncRwLock, TryLocks) {
  AsyncRwLock lock;
  auto read1 = lock.try_read();
  auto read2 = lock.try_read();
  ASSERT_TRUE(read1 && read2);
  EXPECT_FALSE(lock.try_write());
  // Two ways to give up a hold: unlock() leaves an empty guard in the optional, reset() destroys
  // the guard. The writer needs both readers gone.
  read1->unlock();
  read2.reset();
  auto write = lock.try_write();
  ASSERT_TRUE(write);
  EXPECT_TRUE(lock.is_write_locked());
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
}

// Writers keep `first == second` only while they hold the lock; readers must never see them
// apart, even though both sides suspend while holding it.
TEST(AsyncRw, GuardsGiveConsistentAccessAcrossThreads) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kIterations = 200;
  AsyncRw<std::pair<int, int>> slot(std::in_place, 0, 0);
  std::atomic<int> torn_reads{0};
  std::atomic<int> finished{0};
  // Declared after the slot and the counters, so its destructor joins the workers before the
  // objects the tasks refer to go away.
  Runtime runtime(4, 1);
  for (int i = 0; i < kWriters; ++i) {
    runtime.spawn([](AsyncRw<std::pair<int, int>>& s, std::atomic<int>& done) -> awaitable<void> {
      for (int n = 0; n < kIterations; ++n) {
        auto value = co_await s.write();
        ++value->first;
        // Suspends with the pair uneven, for example 5 and 4, to give a reader the chance to see
        // it if exclusion failed.
        co_await testing::yield();
        ++value->second;
      }
      done.fetch_add(1);
    }(slot, finished));
  }
  for (int i = 0; i < kReaders; ++i) {
    runtime.spawn([](AsyncRw<std::pair<int, int>>& s, std::atomic<int>& torn,
                     std::atomic<int>& done) -> awaitable<void> {
      for (int n = 0; n < kIterations; ++n) {
        auto value = co_await s.read();
        const int first = value->first;
        co_await testing::yield();
        // `first` was read before the suspension and `second` after it, so a writer let in between
        // would show as well.
        if (first != value->second) torn.fetch_add(1);
      }
      done.fetch_add(1);
    }(slot, torn_reads, finished));
  }
  // Each task counts itself after its loop, when its last guard is gone, so the try_read() below
  // finds no writer.
  ASSERT_TRUE(testing::eventually([&] { return finished.load() == kWriters + kReaders; }));
  EXPECT_EQ(torn_reads.load(), 0);
  auto value = slot.try_read();
  ASSERT_TRUE(value);
  // 4 writers times 200 rounds: 800, with no increment lost.
  EXPECT_EQ((*value)->first, kWriters * kIterations);
  EXPECT_EQ((*value)->second, kWriters * kIterations);
}

TEST(AsyncRw, WriteGuardMutatesTheValue) {
  boost::asio::io_context io;
  AsyncRw<std::vector<int>> slot;
  auto outcome = start(io, [&]() -> awaitable<void> {
    {
      // The inner scope ends the write hold before the read; otherwise the coroutine would queue
      // behind itself and never finish.
      auto value = co_await slot.write();
      value->push_back(7);
    }
    auto value = co_await slot.read();
    EXPECT_EQ(*value, std::vector<int>{7});
  });
  run_until_idle(io);
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_TRUE(slot.try_write());
}

}  // namespace
}  // namespace tessary::async
