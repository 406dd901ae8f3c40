#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "computer/look/look_result.hpp"
#include "computer/look_verdict.hpp"
#include "computer/tools/element_node.hpp"
#include "computer/tools/text_match.hpp"

namespace tessary::computer {

// How a pressable node is judged.
enum class PressKind : std::uint8_t { kPlainButton, kPopupOpener, kLink };

// At most one verdict on what an action would touch: secret, payment, outward or unreadable.
std::optional<LookVerdict> look_verdict(std::span<const OutwardPhrase> phrases, LookAction action,
                                        const LookResult& look);

// A password field, a secure text field, or a one-time-code text input.
bool is_secret_node(const LookNode& node);
// "edit", "textarea", "combobox", "textfield" or "searchfield" once normalised.
bool is_text_input_role(std::string_view role);
// Lower case without a leading "ax".
std::string role_normalise(std::string_view role);
// Without control characters (below U+0020, U+007F to U+009F), at most 80 characters, trimmed.
std::string display_clean(std::string_view text);
// The verdict on `node` as the person's card shows it: the role normalised, role and label
// cleaned for display. Every verdict is made so, whichever look found the node.
LookVerdict look_verdict_of(LookVerdictKind kind, const LookNode& node, std::string_view label);
// Whether `text` names a payment field (card number, CVC, IBAN, expiry ...), case ignored.
bool payment_field_match(std::string_view text);

// How the node is judged when pressed; none for roles that are not examined.
std::optional<PressKind> node_press_kind(const LookNode& node);
// The first name of the first examined node (at most 3) that reads as outward; the button part
// of a split button right after its popup opener is skipped.
std::optional<LookVerdict> outward_label_match(std::span<const OutwardPhrase> phrases,
                                               std::span<const LookNode> nodes);
// The rule of `kind` on `name`, then on its folded form.
bool outward_name_match(std::span<const OutwardPhrase> phrases, PressKind kind,
                        std::string_view name);

// The composed label when it may be examined: at most 256 characters, and its words joined by
// single spaces at most 60.
std::optional<std::string> label_limit(std::string_view label);
// Accents dropped and the letters decomposition leaves alone mapped to their base letters.
std::string label_fold(std::string_view label);
// A whole commit phrase, or an English or Turkish cancel/close pair close together.
bool hard_commit(std::string_view label);
// "Do not send"-like: a negation and exactly one commit verb that is a one-word phrase.
bool negated(std::string_view label, std::span<const std::string> words,
             std::span<const OutwardPhrase> phrases);

}  // namespace tessary::computer
