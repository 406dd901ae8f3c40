#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/view_registry.hpp"
#include "shell/uri_scheme.hpp"

namespace tessary::artifact {

// What the scheme answers from. A missing registry answers its views as not found.
struct ArtifactSite {
  std::shared_ptr<const AppRegistry> apps;
  std::shared_ptr<const EmailRegistry> emails;
  std::shared_ptr<const ArtifactRegistry> artifacts;
  std::string view_origin;               // the scheme's own origin
  std::vector<std::string> app_origins;  // the origins of the application's own pages
  std::string app_csp;                   // the application's policy; empty when it has none
};

// The policy of the fixed site and of the answers that carry no view.
std::string shell_csp(std::string_view view_origin, const std::vector<std::string>& app_origins);
// The artifact policy; `rendition_sources` are the attachment-rendition image sources.
std::string artifact_csp(const std::vector<std::string>& rendition_sources,
                         const std::vector<std::string>& app_origins);
// The e-mail policy.
std::string view_csp_build(bool remote_images, const std::vector<std::string>& app_origins);
// The sources of the first "img-src " directive of `app_csp` that start with "https://" and end
// with "/v2/attachment-renditions/", in order.
std::vector<std::string> rendition_sources(std::string_view app_csp);

// An answer with no body: `status` with the policy, a plain-text type and no-sniff.
shell::UriSchemeResponse artifact_protocol_error(std::string policy, int status);

// Answers one request of the scheme, at once, from memory.
shell::UriSchemeResponse artifact_protocol_handle(const ArtifactSite& site,
                                                  const shell::UriSchemeRequest& request);

// The fixed site's files as served (the shell document with its versioned script source).
std::string_view view_shell_document();
std::string_view view_runtime_script();
std::string_view charting_library_script();

}  // namespace tessary::artifact
