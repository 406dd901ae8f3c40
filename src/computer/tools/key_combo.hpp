#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "computer/gate_reason.hpp"

namespace tessary::computer {

// The canonical key combination of an agent's free text: up to four modifiers (cmd, ctrl, alt,
// shift; repeats dropped, written order kept) and one key, all lower case, joined by "+".
// Refusals: bad-key-combination for what is no combination, keys-blocked (carrying the
// canonical text) for a combination reaching outside the target app. `windows` picks the
// blocked table. `text` is valid UTF-8, as the JSON string it comes from is.
std::expected<std::string, GateReason> key_combo_parse(bool windows, std::string_view text);

enum class ReturnPress { kNone, kPlain, kModified };

// Whether the canonical `combination` presses Return or Enter: plain alone or with shift only,
// modified with any other modifier.
ReturnPress return_press_kind(std::string_view combination);

}  // namespace tessary::computer
