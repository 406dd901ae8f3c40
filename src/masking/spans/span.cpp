/*
 * Turns a SpanKind or a Certainty into its fixed strings by using the enumerator's number as a
 * table index. The rows must therefore follow the order of the enums in span.hpp. The returned
 * views point at string literals and stay valid for the whole run.
 */
#include "masking/spans/span.hpp"

#include <array>

namespace tessary::masking {

namespace {

struct KindRow {
  std::string_view name;
  std::string_view label;
  std::string_view prefix;
};

// A surplus row fails to compile, but a missing one leaves an empty row at the end, so a new kind
// needs its row here too.
constexpr std::array<KindRow, kSpanKindCount> kKinds = {{
    {"tckn", "T.C. kimlik numarası", "TCKN"},
    {"vkn", "vergi kimlik numarası", "VKN"},
    {"iban", "IBAN", "IBAN"},
    {"credit_card", "kart numarası", "KART"},
    {"phone", "telefon numarası", "TELEFON"},
    {"email", "e-posta adresi", "EPOSTA"},
    {"case_number", "esas/karar numarası", "ESAS"},
    {"court", "mahkeme adı", "MAHKEME"},
    {"person", "kişi adı", "KISI"},
    {"organization", "şirket adı", "KURUM"},
    {"address", "adres", "ADRES"},
    {"date_of_birth", "doğum tarihi", "DOGUMTARIHI"},
    {"plate", "araç plakası", "PLAKA"},
    {"national_id", "kimlik numarası", "NATIONALID"},
    {"tax_number", "vergi numarası", "TAXNO"},
}};

constexpr std::array<std::string_view, 5> kCertainties = {"weak", "heuristic", "strong",
                                                          "validated", "human"};

}  // namespace

// The index is not range-checked, so `kind` must be one of the declared enumerators.
std::string_view kind_name(SpanKind kind) { return kKinds[static_cast<int>(kind)].name; }
std::string_view kind_label(SpanKind kind) { return kKinds[static_cast<int>(kind)].label; }
std::string_view kind_placeholder_prefix(SpanKind kind) {
  return kKinds[static_cast<int>(kind)].prefix;
}
std::string_view certainty_name(Certainty certainty) {
  return kCertainties[static_cast<int>(certainty)];
}

}  // namespace tessary::masking
