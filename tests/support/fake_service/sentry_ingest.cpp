/*
 * Stands in for a crash-report ingest on a FakeService: a route with a fixed reply, the DSN that
 * leads a client to it, and a filter that picks that route's bodies out of all recorded requests.
 */
#include "support/fake_service/sentry_ingest.hpp"

namespace tessary::test {

std::size_t add_sentry_envelope_route(FakeService& service, std::string_view project) {
  return service.add_route(
      RouteMatch::exact("POST", "/api/" + std::string(project) + "/envelope/"),
      Reply::text(200, R"({"id":"00000000000000000000000000000000"})", "application/json"));
}

std::string sentry_dsn(const FakeService& service, std::string_view key, std::string_view project) {
  return std::string(service.tls() ? "https" : "http") + "://" + std::string(key) +
         "@127.0.0.1:" + std::to_string(service.port()) + "/" + std::string(project);
}

std::vector<std::string> sentry_envelopes(const FakeService& service, std::size_t route) {
  std::vector<std::string> bodies;
  for (const RequestRecord& record : service.requests()) {
    // A request whose body is not marked complete is skipped, so the result can be shorter than
    // the number of requests the route had.
    if (record.route == static_cast<int>(route) && record.body_complete) {
      bodies.push_back(record.body);
    }
  }
  return bodies;
}

}  // namespace tessary::test
