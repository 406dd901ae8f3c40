#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tessary::masking {

extern const std::array<std::string_view, 6> kTcknCues;
extern const std::array<std::string_view, 4> kVknCues;
extern const std::array<std::string_view, 4> kIbanCues;
extern const std::array<std::string_view, 8> kCardCues;
extern const std::array<std::string_view, 9> kPlateCues;

struct IbanLength {
  std::string_view country;
  int length;
};
extern const std::array<IbanLength, 111> kIbanLengths;
// The length of the first row with this two-letter code.
std::optional<int> iban_length(std::string_view country);

// Capitalised, in table order.
extern const std::array<std::string_view, 29> kRoleWords;
// In table order, which is also their order in the street alternation.
extern const std::array<std::string_view, 20> kStreetTypes;
extern const std::array<std::string_view, 27> kInstitutionStems;
extern const std::array<std::string_view, 192> kGivenNameGazetteer;

// Whether turkish_lowercase(word) is one of the given names.
bool gazetteer_contains(std::string_view word);

}  // namespace tessary::masking
