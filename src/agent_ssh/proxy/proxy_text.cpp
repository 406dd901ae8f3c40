/*
 * Turns the end of a proxy session into the line and exit code for the person. The kind of outcome
 * is decided first, then the close code, then for some codes the reason text. Reasons are matched
 * without regard to ASCII case, and far-end text goes into a line only after its escape sequences,
 * controls and extra white space are gone. Nothing is kept between calls.
 */
#include "agent_ssh/proxy/proxy_text.hpp"

#include <vector>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::agent_ssh {
namespace {

// Counts code points kept, not bytes: 300 two-byte letters give 600 bytes.
constexpr std::size_t kServerTextLimit = 300;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_dropped_format_character(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The white space that becomes one space.
bool is_spacing(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `[` (0x5B) is itself in this range, so callers step past the introducer before they look for the
// final character.
bool is_control_sequence_final(char32_t c) { return c >= 0x40 && c <= 0x7E; }

}  // namespace

std::string sanitize_server_text(std::string_view input) {
  const std::string valid = text::utf8_lossy(input);
  std::vector<char32_t> points;
  for (std::size_t pos = 0; pos < valid.size();) points.push_back(text::utf8_decode_at(valid, pos));

  std::string out;
  std::size_t kept = 0;
  bool space_pending = false;
  const std::size_t n = points.size();
  for (std::size_t i = 0; i < n && kept < kServerTextLimit; ++i) {
    const char32_t c = points[i];
    if (is_dropped_format_character(c)) continue;
    if (c == 0x1B) {
      if (i + 1 == n) break;
      const char32_t next = points[i + 1];
      i += 1;
      if (next == U'[') {
        ++i;
        while (i < n && !is_control_sequence_final(points[i])) ++i;
      } else if (next == U']') {
        ++i;
        while (i < n) {
          if (points[i] == 0x07) break;
          if (points[i] == 0x1B && i + 1 < n && points[i + 1] == U'\\') {
            ++i;
            break;
          }
          ++i;
        }
      }
      continue;
    }
    // Must come before the control check: dropping this code point alone would leave its
    // parameters, such as `2J`, as visible text.
    if (c == 0x9B) {
      ++i;
      while (i < n && !is_control_sequence_final(points[i])) ++i;
      continue;
    }
    // Tab and line feed are control characters too, so they are caught here first; otherwise `a`,
    // tab, `b` would become `ab`.
    if (is_spacing(c)) {
      space_pending = true;
      continue;
    }
    if (text::is_control(c) || c == 0xFEFF) continue;
    // The space is written only once a later character is kept, so none appears at either end.
    if (space_pending && kept > 0) {
      out += ' ';
      ++kept;
    }
    text::utf8_append(out, c);
    ++kept;
    space_pending = false;
  }
  return out;
}

bool close_reason_is(std::string_view reason, std::string_view word) {
  const std::string_view trimmed = text::trim_white_space(reason);
  // Also keeps the index below in range for both strings.
  if (trimmed.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(trimmed[i]) != ascii_lower(word[i])) return false;
  }
  return true;
}

ProxyReport proxy_outcome_report(const ProxyOutcome& outcome) {
  switch (outcome.kind) {
    case ProxyOutcome::Kind::kCleanEnd:
      return {std::nullopt, 0};
    case ProxyOutcome::Kind::kFailed:
      return {"Tessary: couldn't reach the agent's computer: " + sanitize_server_text(outcome.text),
              6};
    case ProxyOutcome::Kind::kClosed:
      break;
  }
  const std::string_view reason = outcome.text;
  switch (outcome.code) {
    case 4401:
      // A substring match, unlike the whole-word tests below: any other 4401 reason, an empty one
      // too, gets the removed-or-expired line.
      if (ascii_lowercase(reason).find("too many") != std::string::npos) {
        return {"Tessary: too many failed attempts to connect. Wait a few minutes, then try again.",
                2};
      }
      return {
          "Tessary: this computer's SSH access was removed or has expired. Set it up again in "
          "the agent's settings in Tessary.",
          2};
    case 4403:
      if (close_reason_is(reason, "revoked")) {
        return {
            "Tessary: This computer's SSH access was removed. Set it up again in the agent's "
            "settings in Tessary.",
            3};
      }
      return {"Tessary: only this agent's owner can connect to its computer.", 3};
    case 4409:
      if (close_reason_is(reason, "unverified") || close_reason_is(reason, "overflow")) {
        return {"Tessary: The connection to the agent's computer was closed. Try again.", 4};
      }
      // Without this case a blank reason would end the line at the colon.
      if (text::trim_white_space(reason).empty()) {
        return {"Tessary: the agent's computer isn't available right now. Try again in a minute.",
                4};
      }
      return {"Tessary: the agent's computer isn't available right now: " +
                  sanitize_server_text(reason),
              4};
    // Also takes 4500, the code for a refused upgrade whose HTTP status has no mapping.
    default:
      return {"Tessary: the connection to the agent's computer ended unexpectedly (code " +
                  std::to_string(outcome.code) + "). Try again.",
              5};
  }
}

}  // namespace tessary::agent_ssh
