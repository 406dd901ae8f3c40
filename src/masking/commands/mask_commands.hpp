#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "masking/commands/mask_in_vault.hpp"
#include "masking/vault/vault_store.hpp"
#include "shell/command_result.hpp"

// The two masking commands and the JSON form of their result.
namespace tessary::masking {

// The result as one compact JSON object, keys in their fixed order; the receipt's counts in byte
// order.
std::string mask_result_json(const MaskResult& result);

// Masks a text with the person's promotions and the page's mentions (both none when absent).
boost::asio::awaitable<shell::Outcome> mask_text(std::string text,
                                                 std::optional<std::string> vault_id,
                                                 std::optional<std::vector<Promotion>> promote,
                                                 std::uint64_t unmasked_attachments,
                                                 std::optional<std::vector<MentionSpan>> mentions,
                                                 std::shared_ptr<VaultStore> store);

// Masks a document's extracted text; a blank or too long text is refused before any vault or
// lease is touched.
boost::asio::awaitable<shell::Outcome> mask_extracted_document(
    std::string text, std::optional<std::string> vault_id,
    std::optional<std::vector<MentionSpan>> mentions, std::shared_ptr<VaultStore> store);

// The refusals of mask_extracted_document; none for a text it masks.
std::optional<std::string> extracted_document_check(std::string_view text);

}  // namespace tessary::masking

// Read from the fifteen kind names; anything else is refused naming all of them.
template <>
struct tessary::json::EnumTraits<tessary::masking::SpanKind> {
  static constexpr std::string_view kName = "SpanKind";
  static constexpr std::array kVariants = {
      std::string_view("tckn"),        std::string_view("vkn"),
      std::string_view("iban"),        std::string_view("credit_card"),
      std::string_view("phone"),       std::string_view("email"),
      std::string_view("case_number"), std::string_view("court"),
      std::string_view("person"),      std::string_view("organization"),
      std::string_view("address"),     std::string_view("date_of_birth"),
      std::string_view("plate"),       std::string_view("national_id"),
      std::string_view("tax_number")};
};

// An object (other keys ignored) or the array [start, end, kind].
template <>
struct tessary::json::RecordTraits<tessary::masking::Promotion> {
  using P = tessary::masking::Promotion;
  static constexpr std::string_view kName = "Promotion";
  static constexpr auto kFields =
      std::make_tuple(field("start", &P::start), field("end", &P::end), field("kind", &P::kind));
};

// An object (other keys ignored) or the array [start, end, id].
template <>
struct tessary::json::RecordTraits<tessary::masking::MentionSpan> {
  using M = tessary::masking::MentionSpan;
  static constexpr std::string_view kName = "MentionSpan";
  static constexpr auto kFields =
      std::make_tuple(field("start", &M::start), field("end", &M::end), field("id", &M::id));
};
