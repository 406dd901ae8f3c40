#pragma once

#include <string_view>

#include "base/async/clock.hpp"

namespace tessary::masking {

// The checksums of the country detectors, each over the matched text; false for anything they
// cannot read (wrong length, foreign characters, overflow). Digits are ASCII 0-9 only.
// Some rules are deliberately laxer than the official ones: fi_hetu_valid accepts every
// individual number, de_tax_id_valid only bounds repeats at three, it_vat_code_valid checks no
// office code, kr_rrn_valid needs a region below 96 and no date, au_tfn_valid needs 9 digits,
// pl_pesel_valid and se_personnummer_valid check no full date.
bool au_abn_valid(std::string_view text);
bool au_acn_valid(std::string_view text);
bool au_tfn_valid(std::string_view text);
bool au_medicare_valid(std::string_view text);
bool ca_sin_valid(std::string_view text);
bool fi_hetu_valid(std::string_view text);
bool de_tax_id_valid(std::string_view text);
bool in_aadhaar_valid(std::string_view text);
bool it_fiscal_code_valid(std::string_view text);
bool it_vat_code_valid(std::string_view text);
bool kr_rrn_valid(std::string_view text);
bool kr_frn_valid(std::string_view text);
bool kr_brn_valid(std::string_view text);
bool ph_tin_valid(std::string_view text);
bool pl_pesel_valid(std::string_view text);
bool es_nif_valid(std::string_view text);
bool es_nie_valid(std::string_view text);
bool se_personnummer_valid(std::string_view text);
bool se_orgnr_valid(std::string_view text);
bool th_tnin_valid(std::string_view text);
bool uk_nhs_valid(std::string_view text);
// These two read today's UTC date from `clock`.
bool sg_uen_valid(std::string_view text, const async::Clock& clock = async::system_clock());
bool za_id_valid(std::string_view text, const async::Clock& clock = async::system_clock());

// 13 digits after removing "-", a region value below 96, but a check digit that fails.
bool kr_rrn_shape_without_check(std::string_view text);
bool kr_frn_shape_without_check(std::string_view text);

// ISO/IEC 7812-1: from the right, every second digit doubled (less 9 above 9); sum % 10 == 0.
// `digits` holds ASCII digits only.
bool luhn_digits_valid(std::string_view digits);

}  // namespace tessary::masking
