/*
 * Counts the process's hang events and logs each one, asking for a report only for the first ones.
 */
#include "hang/hang_event.hpp"

namespace tessary::hang {

std::atomic<std::uint64_t>& hang_event_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

void hang_log_event(std::string_view name, const webview_health::HealthFields& fields) {
  // The count before this event: the twentieth sees 19 and is still reported, the twenty-first
  // sees 20.
  const std::uint64_t earlier = hang_event_count().fetch_add(1);
  webview_health::HealthFields all = {{"area", "hang"}};
  all.insert(all.end(), fields.begin(), fields.end());
  webview_health::webview_health_log(name, all, earlier < kHangEventsReported);
}

}  // namespace tessary::hang
