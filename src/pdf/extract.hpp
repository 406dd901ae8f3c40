#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tessary::pdf {

// Largest document the mode accepts, and the most read of one archive entry.
inline constexpr std::size_t kMaxInput = 67'108'864;
// Largest text the mode writes: three times the input limit, the most a plain text at the
// limit can grow to when every byte is decoded through Windows-1254.
inline constexpr std::size_t kMaxText = 3 * kMaxInput;

// An extraction message (written after "extract failed: ").
using ExtractResult = std::expected<std::string, std::string>;

// Recognises the format of `bytes` from its first bytes and returns its text.
ExtractResult extract_text(std::string_view bytes);

// The readers of each format; `bytes` is the whole input.
ExtractResult extract_pdf_text(std::string_view bytes);
ExtractResult extract_udf_text(std::string_view bytes);
ExtractResult extract_docx_text(std::string_view bytes);
ExtractResult extract_xlsx_text(std::string_view bytes);

// True when the first element of `head` (decoded lossily) has the local name "template".
bool extract_is_uyap_template(std::string_view head);

// Drops one final line feed and every U+200B and U+FFFC.
std::string extract_clean_udf_text(std::string_view text);

}  // namespace tessary::pdf
