/*
 * Checks the Warn line a health note writes and the tags built for its crash report.
 */
#include "webview_health/webview_health_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace tessary::webview_health {
namespace {

TEST(WebviewHealthLog, WritesOneWarnLineWithTheFieldsInOrder) {
  test::LogCapture log;
  webview_health_log("renderer_hang", {{"area", "hang"}, {"silent_for", "10-30s"}}, false);
  webview_health_log("mounted late", {}, true);  // reporting is not active: only the line
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARN app_lib::webview_health: webview health: renderer_hang area=hang "
                             "silent_for=10-30s",
                             "WARN app_lib::webview_health: webview health: mounted late ",
                         }));
}

TEST(WebviewHealthLog, TagsStartWithTheAreaAndARepeatedKeyReplaces) {
  EXPECT_EQ(health_note_tags({}), (HealthFields{{"area", "webview_health"}}));
  // The default area goes in first, so area=hang replaces its value in place; kind is appended as
  // x and then replaced by y. Two tags remain of four writes, in order of first appearance.
  EXPECT_EQ(health_note_tags({{"kind", "x"}, {"area", "hang"}, {"kind", "y"}}),
            (HealthFields{{"area", "hang"}, {"kind", "y"}}));
}

}  // namespace
}  // namespace tessary::webview_health
