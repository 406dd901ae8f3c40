#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tessary::config {

// The policy of the application's pages, without script digests: directives joined by "; ",
// sources by one space.
std::string content_security_policy();

// `policy` with `global_digests`, then `page_digests`, appended to its script-src directive after
// the fixed sources. A policy without script-src comes back unchanged.
std::string with_script_digests(std::string_view policy,
                                std::span<const std::string_view> global_digests,
                                std::span<const std::string_view> page_digests);

}  // namespace tessary::config
