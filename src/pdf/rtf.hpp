#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tessary::pdf {

inline constexpr char kNotRtf[] = "not an RTF document";

// The readable text of an RTF document in one pass: body characters, line feeds for \par,
// \pard, \line, \sect and \row, tabs for \tab and \cell, \'hh through Windows-1254, \uN as
// its character (then `uc` fallback units skipped), \~ as U+00A0; the font table, colour
// table, style sheet, information, pictures, headers, footers and every \* destination are
// skipped. Fails only with `kNotRtf` when the text (after white space) does not begin "{\rtf".
std::expected<std::string, std::string> rtf_to_text(std::string_view bytes);

}  // namespace tessary::pdf
