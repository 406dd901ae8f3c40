#include "base/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessary::log {
namespace {

class CaptureSink : public Sink {
 public:
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(level_name(record.level)) + " " + std::string(record.target) +
                     " " + std::string(record.message));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class LogTest : public testing::Test {
 protected:
  void TearDown() override { set_filter({}); }
};

TEST_F(LogTest, FilterPassesLevelsUpToTheLongestMatchingPrefix) {
  set_filter({.default_level = Level::kInfo,
              .targets = {{"hyper", Level::kWarn}, {"hyper::pool", Level::kDebug}}});
  struct Case {
    Level level;
    std::string_view target;
    bool passes;
  } cases[] = {
      {Level::kInfo, "tessary::chat", true},  {Level::kDebug, "tessary::chat", false},
      {Level::kInfo, "hyper", false},         {Level::kWarn, "hyper::client", true},
      {Level::kInfo, "hyper::client", false}, {Level::kDebug, "hyper::pool", true},
      {Level::kInfo, "hyperx", true},         {Level::kError, "hyper", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enabled(c.level, c.target), c.passes) << level_name(c.level) << " " << c.target;
  }
}

TEST_F(LogTest, SinksReceiveFormattedRecordsWhileInstalled) {
  auto sink = std::make_shared<CaptureSink>();
  {
    SinkHandle handle = add_sink(sink);
    info("tessary::gateway", "gateway: {} of {}", 1, 2);
    debug("tessary::gateway", "hidden {}", 3);
  }
  warn("tessary::gateway", "after removal");
  EXPECT_EQ(sink->lines(), std::vector<std::string>{"INFO tessary::gateway gateway: 1 of 2"});
}

TEST_F(LogTest, ConcurrentWritersLoseNothing) {
  auto sink = std::make_shared<CaptureSink>();
  SinkHandle handle = add_sink(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 250; ++i) info("t", "line {}", i);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink->lines().size(), 1000u);
}

}  // namespace
}  // namespace tessary::log
