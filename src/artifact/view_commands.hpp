#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "artifact/view_registry.hpp"
#include "shell/command_result.hpp"

namespace tessary::artifact {

inline constexpr std::string_view kCspRequired = "csp is required";

// Stores `html` unchanged under `id`, replacing any view there; the id error stores nothing.
std::expected<void, std::string> artifact_view_insert(ArtifactRegistry& registry, std::string id,
                                                      std::string html);
void artifact_view_remove(ArtifactRegistry& registry, std::string_view id);

// The policy an app view is served with: for each of the caller's comma-separated policies
// that holds a directive, its pieces, trimmed, without empty ones and without frame-src,
// object-src and base-uri, then those three as 'none', joined by "; "; the policies joined by
// ", " (the three alone when no policy holds a directive).
std::string app_csp_derive(std::string_view csp);
// The app document: the prelude alone in the head, then the rewritten app markup in the body.
std::string mcp_app_document(std::string_view rewritten_html);

// Command bodies; each answers null on success.
shell::Outcome artifact_view_register(std::string id, std::string html,
                                      std::shared_ptr<ArtifactRegistry> registry);
shell::Outcome artifact_view_release(std::string id, std::shared_ptr<ArtifactRegistry> registry);
// The whole rewrite (hint links, frames, noscript, declarative shadow roots), as a string.
shell::Outcome artifact_strip_hint_links(std::string html);
shell::Outcome email_view_register(std::string id, std::string html, bool remote_images,
                                   std::shared_ptr<EmailRegistry> registry);
shell::Outcome email_view_release(std::string id, std::shared_ptr<EmailRegistry> registry);
shell::Outcome mcp_app_register(std::string id, std::string html, std::string csp,
                                std::shared_ptr<AppRegistry> registry);
shell::Outcome mcp_app_release(std::string id, std::shared_ptr<AppRegistry> registry);

}  // namespace tessary::artifact
