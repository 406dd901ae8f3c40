#include "webview_health/webview_health_log.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tessary::webview_health {
namespace {

class RecordingSink final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(log::level_name(record.level)) + " " + std::string(record.target) +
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

TEST(WebviewHealthLog, WritesOneWarnLineWithTheFieldsInOrder) {
  auto sink = std::make_shared<RecordingSink>();
  log::SinkHandle handle = log::add_sink(sink);
  webview_health_log("renderer_hang", {{"area", "hang"}, {"silent_for", "10-30s"}}, false);
  webview_health_log("mounted late", {}, true);  // reporting is not active: only the line
  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{
                "WARN app_lib::webview_health webview health: renderer_hang area=hang "
                "silent_for=10-30s",
                "WARN app_lib::webview_health webview health: mounted late ",
            }));
}

TEST(WebviewHealthLog, TagsStartWithTheAreaAndARepeatedKeyReplaces) {
  EXPECT_EQ(health_note_tags({}), (HealthFields{{"area", "webview_health"}}));
  EXPECT_EQ(health_note_tags({{"kind", "x"}, {"area", "hang"}, {"kind", "y"}}),
            (HealthFields{{"area", "hang"}, {"kind", "y"}}));
}

}  // namespace
}  // namespace tessary::webview_health
