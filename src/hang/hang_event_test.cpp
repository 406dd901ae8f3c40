/*
 * Checks that hang events past the limit are still logged but no longer sent, using a local fake
 * ingest service. The events are raised in a child process, and the parent then inspects what the
 * service received.
 */
#include "hang/hang_event.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "crash_reporting/crash_reporting.hpp"
#include "support/death_test_threads.hpp"
#include "support/fake_service/fake_service.hpp"
#include "support/fake_service/sentry_ingest.hpp"
#include "support/log_capture.hpp"

namespace tessary::hang {
namespace {

TEST(HangLogEvent, LogsEveryEventAndReportsTheFirstTwenty) {
  auto service = test::FakeService::start();
  ASSERT_TRUE(service.has_value()) << service.error();
  const std::size_t route = test::add_sentry_envelope_route(**service, "3");
  const std::string dsn = test::sentry_dsn(**service, "0123456789abcdef0123456789abcdef", "3");
  // The child exits with 2 when crash reporting does not start and with 1 when the log is wrong.
  // It must flush first, because _exit runs no cleanup that could still send waiting reports.
  EXPECT_EXIT(
      {
        if (!crash_reporting::crash_reporting_start({.dsn = dsn})) ::_exit(2);
        test::LogCapture log;
        for (int i = 0; i < 21; ++i) hang_log_event("app_hang", {{"remote_session", "false"}});
        crash_reporting::crash_flush(std::chrono::seconds(10));
        const auto lines = log.lines();
        const bool ok = lines.size() == 21 &&
                        lines[20] ==
                            "WARN app_lib::webview_health: webview health: app_hang area=hang "
                            "remote_session=false";
        ::_exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // Twenty requests are awaited although 21 events were logged; the exact size below would show an
  // extra one that had arrived.
  ASSERT_TRUE((*service)->wait_for_completed(20, std::chrono::seconds(10)));
  const auto envelopes = test::sentry_envelopes(**service, route);
  ASSERT_EQ(envelopes.size(), 20u);
  EXPECT_NE(envelopes[0].find(R"("message":"app_hang")"), std::string::npos);
  EXPECT_NE(envelopes[0].find(R"("tags":{"area":"hang","remote_session":"false","os":"windows")"),
            std::string::npos)
      << envelopes[0];
}

}  // namespace
}  // namespace tessary::hang
