#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_service/fake_service.hpp"

namespace tessary::test {

// The crash-report ingest: "POST /api/<project>/envelope/" answered 200 with an event id, as the
// real endpoint does. Returns the route's index.
std::size_t add_sentry_envelope_route(FakeService& service, std::string_view project);

// A DSN that names the service's envelope endpoint: "<scheme>://<key>@127.0.0.1:<port>/<project>".
std::string sentry_dsn(const FakeService& service, std::string_view key, std::string_view project);

// The bodies of the envelopes the route received, in order of arrival.
std::vector<std::string> sentry_envelopes(const FakeService& service, std::size_t route);

}  // namespace tessary::test
