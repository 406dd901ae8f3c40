/*
 * Derives the user's preferred languages from the desktop's environment variables. Raw entries are
 * gathered in order of preference, and each is then normalised to a tag; those that give none, or
 * repeat an earlier tag, are dropped. The environment is read through a passed-in function.
 */
#include "menubar_window/locales.hpp"

#include <algorithm>

#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::menubar_window {

std::optional<std::string> locale_tag_normalise(std::string_view entry) {
  // Bad bytes are replaced, not refused here; the letters-and-digits check below rejects the
  // replacements unless they fell in the part that is cut off.
  const std::string decoded =
      text::utf8_validate(entry) ? std::string(entry) : text::utf8_lossy(entry);
  std::string_view trimmed = text::trim_white_space(decoded);
  if (auto cut = trimmed.find_first_of(".@"); cut != std::string_view::npos) {
    trimmed = trimmed.substr(0, cut);
  }
  std::string tag(trimmed);
  std::ranges::replace(tag, '_', '-');
  // Tested after the cut, so "C.UTF-8" gives none as well.
  if (tag.empty() || tag == "POSIX" || tag == "C") return std::nullopt;

  std::string out;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = std::min(tag.find('-', start), tag.size());
    const std::string_view subtag = std::string_view(tag).substr(start, end - start);
    if (subtag.empty() || !std::ranges::all_of(subtag, text::is_ascii_alnum)) return std::nullopt;
    if (!first) out += '-';
    for (char c : subtag) {
      // For example "TR_tr.UTF-8" becomes "tr-TR", and "zh_Hant_tw" becomes "zh-Hant-TW".
      out += first ? text::ascii_lower(c) : subtag.size() == 2 ? text::ascii_upper(c) : c;
    }
    if (end == tag.size()) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> locale_tags(const std::vector<std::string>& entries) {
  std::vector<std::string> tags;
  for (const std::string& entry : entries) {
    auto tag = locale_tag_normalise(entry);
    // Compared after normalising, so "tr_TR.UTF-8" and "tr_TR" count as one.
    if (tag && std::ranges::find(tags, *tag) == tags.end()) tags.push_back(std::move(*tag));
  }
  return tags;
}

std::vector<std::string> desktop_locale_entries(
    const std::function<std::optional<std::string>(const char*)>& env) {
  std::vector<std::string> entries;
  if (auto language = env("LANGUAGE")) {
    std::string_view rest = *language;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) entries.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env(name);
    if (value && !value->empty()) {
      entries.push_back(std::move(*value));
      // Only the first non-empty variable counts; a later one is overridden, not added.
      break;
    }
  }
  return entries;
}

}  // namespace tessary::menubar_window
