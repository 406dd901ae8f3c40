#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::computer {

// The product name, shown when the label has no agent name.
inline constexpr std::string_view kCursorLabelDefault = "Tessary";

// Control and invisible format characters become spaces; then at most `max_words` words split
// at Unicode white space, joined by single spaces; then at most `max_chars` scalar values,
// trimmed. `text` is valid UTF-8.
std::string label_text_clean(std::string_view text, std::size_t max_chars, std::size_t max_words);

// The name (40 characters, 8 words; "Tessary" when absent or empty), then " · " and the intent
// (60 characters, 6 words) when it cleans to something.
std::string cursor_label_text(const std::optional<std::string>& agent,
                              const std::optional<std::string>& intent);

}  // namespace tessary::computer
