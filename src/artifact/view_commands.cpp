/*
 * Registers and releases the HTML views of three kinds: artifacts, emails and MCP apps, each with
 * its own registry and id prefix. A register command checks the id, prepares the HTML and stores
 * the result, so what the registry holds is already in its final form. Artifact HTML is stored as
 * given, email and app HTML is rewritten first, and an app is also wrapped in a document with the
 * prelude and gets a derived content security policy. The print window uses the artifact insert
 * and remove functions directly.
 */
#include "artifact/view_commands.hpp"

#include <utility>
#include <vector>

#include "artifact/html_rewrite.hpp"
#include "artifact/prelude.hpp"
#include "base/json/value.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"

namespace tessary::artifact {
namespace {

// The piece up to its first white space character.
std::string_view first_word(std::string_view piece) {
  std::size_t pos = 0;
  while (pos < piece.size()) {
    const std::size_t at = pos;
    // Decoding moves pos past the character, so its start is kept in `at` to cut before the white
    // space: "frame-src https:" gives "frame-src".
    if (text::is_white_space(text::utf8_decode_at(piece, pos))) return piece.substr(0, at);
  }
  return piece;
}

shell::Outcome id_error() { return std::unexpected(shell::error_sentence(kIdError)); }

}  // namespace

std::expected<void, std::string> artifact_view_insert(ArtifactRegistry& registry, std::string id,
                                                      std::string html) {
  // The bare text goes back to the caller, which wraps it as a command error:
  // artifact_view_register through id_error, the print commands through their own helper.
  if (!view_id_valid(id, kArtifactPrefix)) return std::unexpected(std::string(kIdError));
  registry.insert(std::move(id), ArtifactView{std::move(html)});
  return {};
}

void artifact_view_remove(ArtifactRegistry& registry, std::string_view id) { registry.remove(id); }

namespace {

// Calls `piece` with each ';'-separated piece of `policy` that is not empty, trimmed.
template <class Piece>
void for_each_piece(std::string_view policy, Piece piece) {
  std::size_t start = 0;
  // The bound includes the size, so an empty policy still gets one pass. After the last piece
  // start is size + 1, which ends the loop. "a; ;b" yields "a" and "b".
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view trimmed = text::trim_white_space(policy.substr(start, end - start));
    start = end + 1;
    if (!trimmed.empty()) piece(trimmed);
  }
}

// One policy of the list: the caller's directives without the three it may not set, then those
// three as 'none'.
void derive_policy(std::string_view policy, std::string& out) {
  for_each_piece(policy, [&](std::string_view piece) {
    const std::string_view name = first_word(piece);
    // The caller's versions have to go, not just be followed by new ones: within a policy the
    // first directive of a name counts and later duplicates are ignored. Directive names are
    // case-insensitive, hence the comparison.
    if (text::ascii_iequal(name, "frame-src") || text::ascii_iequal(name, "object-src") ||
        text::ascii_iequal(name, "base-uri")) {
      return;
    }
    out += piece;
    out += "; ";
  });
  // The kept pieces each end in "; ", so this joins on directly: "img-src *; frame-src *" becomes
  // "img-src *; frame-src 'none'; object-src 'none'; base-uri 'none'".
  out += "frame-src 'none'; object-src 'none'; base-uri 'none'";
}

}  // namespace

std::string app_csp_derive(std::string_view csp) {
  // Commas in a header separate policies, each enforced on its own, so each gets the forced
  // directives. Policies without a directive are dropped, as long as one policy remains.
  std::string out;
  std::size_t start = 0;
  while (start <= csp.size()) {
    std::size_t end = csp.find(',', start);
    if (end == std::string_view::npos) end = csp.size();
    const std::string_view policy = csp.substr(start, end - start);
    start = end + 1;
    bool empty = true;
    // Emptiness is judged on the caller's pieces before any are dropped, so a policy holding only
    // "frame-src *" still counts and comes out as the three forced directives.
    for_each_piece(policy, [&](std::string_view) { empty = false; });
    if (empty) continue;
    // The separator depends on what was written, not on the position, so a skipped first policy
    // leaves no leading comma.
    if (!out.empty()) out += ", ";
    derive_policy(policy, out);
  }
  // With no directive anywhere, the result is still one policy made of the three forced
  // directives.
  if (out.empty()) derive_policy({}, out);
  return out;
}

std::string mcp_app_document(std::string_view rewritten_html) {
  const std::string_view prelude = connection_neuter_prelude();
  std::string out;
  out.reserve(prelude.size() + rewritten_html.size() + 64);
  out += "<!DOCTYPE html><html><head><script>";
  // Placed in the head ahead of the caller's HTML, so it runs before any script in the body. It
  // goes in unescaped, which relies on its holding no script end tag.
  out += prelude;
  out += "</script></head><body>";
  out += rewritten_html;
  out += "</body></html>";
  return out;
}

shell::Outcome artifact_view_register(std::string id, std::string html,
                                      std::shared_ptr<ArtifactRegistry> registry) {
  if (auto stored = artifact_view_insert(*registry, std::move(id), std::move(html)); !stored) {
    return id_error();
  }
  return shell::Answer::null();
}

shell::Outcome artifact_view_release(std::string id, std::shared_ptr<ArtifactRegistry> registry) {
  // Gives the same null answer whatever the registry did with the id.
  artifact_view_remove(*registry, id);
  return shell::Answer::null();
}

shell::Outcome artifact_strip_hint_links(std::string html) {
  // Returns the rewritten HTML to the caller and stores nothing.
  return shell::Answer::json(json::Value(rewrite_untrusted_html(html, false)));
}

shell::Outcome email_view_register(std::string id, std::string html, bool remote_images,
                                   std::shared_ptr<EmailRegistry> registry) {
  if (!view_id_valid(id, kEmailPrefix)) return id_error();
  // The rewriting happens once, at registration; remote_images is kept beside the HTML and does
  // not influence the rewrite.
  registry->insert(std::move(id), EmailView{rewrite_untrusted_html(html, true), remote_images});
  return shell::Answer::null();
}

shell::Outcome email_view_release(std::string id, std::shared_ptr<EmailRegistry> registry) {
  registry->remove(id);
  return shell::Answer::null();
}

shell::Outcome mcp_app_register(std::string id, std::string html, std::string csp,
                                std::shared_ptr<AppRegistry> registry) {
  if (!view_id_valid(id, kAppPrefix)) return id_error();
  // A missing policy is an error for the caller to see, although app_csp_derive could make one
  // from nothing.
  if (text::trim_white_space(csp).empty()) {
    return std::unexpected(shell::error_sentence(kCspRequired));
  }
  // The rewrite covers the caller's HTML alone; the prelude is added afterwards and so reaches the
  // document unaltered.
  std::string document = mcp_app_document(rewrite_untrusted_html(html, false));
  registry->insert(std::move(id), McpAppView{std::move(document), app_csp_derive(csp)});
  return shell::Answer::null();
}

shell::Outcome mcp_app_release(std::string id, std::shared_ptr<AppRegistry> registry) {
  registry->remove(id);
  return shell::Answer::null();
}

}  // namespace tessary::artifact
