#include "shell/uri_scheme.hpp"

#include <utility>

namespace tessary::shell {
namespace {

UriSchemeResponse dropped_response() { return {.status = 500, .headers = {}, .body = {}}; }

}  // namespace

UriSchemeResponder::UriSchemeResponder(Deliver deliver)
    : once_(std::move(deliver), dropped_response, "a URI scheme response") {}

}  // namespace tessary::shell
