#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessary::pdf {

inline constexpr char kNotRtf[] = "not an RTF document";
// Groups open at once past this fail the document: each keeps state, and a file of nothing but
// '{' must not turn its size into memory many times over.
inline constexpr std::int32_t kMaxRtfGroups = 1024;

// The readable text of an RTF document in one pass: body characters, line feeds for \par,
// \pard, \line, \sect and \row, tabs for \tab and \cell, \'hh through Windows-1254, \uN as
// its character (then `uc` fallback units skipped), \~ as U+00A0; the font table, colour
// table, style sheet, information, pictures, headers, footers and every \* destination are
// skipped. Fails with `kNotRtf` when the text (after white space) does not begin "{\rtf", and
// with "groups nested deeper than 1024" past kMaxRtfGroups open groups.
std::expected<std::string, std::string> rtf_to_text(std::string_view bytes);

}  // namespace tessary::pdf
