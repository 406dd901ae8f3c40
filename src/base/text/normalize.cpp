/*
 * Normalises text by converting UTF-8 to UTF-16, running an ICU normalizer and converting back.
 * The public forms differ only in the ICU getter they hand to one shared helper, which calls it
 * and turns an ICU failure into nullopt.
 */
#include "base/text/normalize.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tessary::text {
namespace {

using Instance = const icu::Normalizer2* (*)(UErrorCode&);

std::optional<std::string> normalize(Instance instance, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it must not be deleted.
  const icu::Normalizer2* normalizer = instance(status);
  if (U_FAILURE(status) || normalizer == nullptr) return std::nullopt;
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  const icu::UnicodeString result = normalizer->normalize(source, status);
  // The status is checked before the conversion, so a failed result is not returned as text.
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::string> nfc(std::string_view text) {
  return normalize(&icu::Normalizer2::getNFCInstance, text);
}
std::optional<std::string> nfd(std::string_view text) {
  return normalize(&icu::Normalizer2::getNFDInstance, text);
}
std::optional<std::string> nfkc(std::string_view text) {
  return normalize(&icu::Normalizer2::getNFKCInstance, text);
}

bool is_lowercase_letter(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_LOWERCASE_LETTER;
}

}  // namespace tessary::text
