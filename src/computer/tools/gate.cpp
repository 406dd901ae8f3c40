/*
 * Decides whether a tool call may go on and words the answer when it may not. attendance_check
 * verifies the signed record that comes with a call, tool_app_gate and tool_target_check apply the
 * policy as it stands, and approval_cards_prepare compares a call with the card stored for its
 * agent. A card starts in the claim's pending slot, moves to the state's carded map when
 * tool_approval_request answers, and is taken out again by an approved call. The other functions
 * mostly build the texts for refusals and failures.
 */
#include "computer/tools/gate.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "base/text/percent.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "computer/app_verdict.hpp"
#include "computer/canonical.hpp"
#include "computer/computer_state.hpp"
#include "computer/tools/tool_names.hpp"
#include "computer/tools/tool_result.hpp"
#include "config/deployment.hpp"
#include "crypto/bytes.hpp"
#include "crypto/hash.hpp"

namespace tessary::computer {
namespace {

constexpr std::string_view kApprovalPrefix = "computer_needs_approval: ";
// kApprovalPlain has neither the underscores nor the colon, so a replaced text no longer contains
// the marker.
constexpr std::string_view kApprovalMarker = "computer_needs_approval:";
constexpr std::string_view kApprovalPlain = "computer needs approval";

const auto member = tool_arg_member;

// Null stands for a missing record and for one that is not an object, so callers need a single
// test.
const json::Value* attendance_object(const json::Value& meta) {
  const json::Value* record = member(meta, config::kAttendanceMetaKey);
  return record != nullptr && record->is_object() ? record : nullptr;
}

// A non-empty string of the id rule.
std::optional<std::string> id_member(const json::Value& record, std::string_view key) {
  const json::Value* value = member(record, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty() || !text::stream_id_is_valid(text)) return std::nullopt;
  return text;
}

// Upper-case digits are refused, so a tag has exactly one accepted spelling.
bool lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The search resumes behind the inserted text, so the loop ends even if `to` contains `from`.
// `from` must not be empty, because an empty text is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string plain_message(const GateReason& reason) {
  return replace_all(computer_gate_message(reason), kApprovalMarker, kApprovalPlain);
}

json::Value entry_json(const ApprovalEntry& entry) {
  return json::Value{{"kind", entry.kind}, {"name", entry.name}, {"role", entry.role}};
}

// The shape follows the kind: kNotEnabled carries a single "app", and any other kind is read as a
// card, with its headline in "target" and its entries in "targets". A missing device name leaves
// "device" out.
json::Value approval_ask(const GateReason& reason, const std::optional<std::string>& device) {
  json::Value ask = json::Value::object();
  ask["attended"] = true;
  if (device) ask["device"] = *device;
  if (reason.kind == GateKind::kNotEnabled) {
    ask["app"] =
        json::Value{{"id", reason.asked_app}, {"name", reason.text}, {"path", reason.asked_path}};
  } else {
    ask["target"] = entry_json(reason.card.headline);
    json::Value targets = json::Value::array();
    for (const ApprovalEntry& entry : reason.card.entries) targets.push_back(entry_json(entry));
    ask["targets"] = std::move(targets);
  }
  return ask;
}

// Ranks the kinds for a card's headline, where the highest decides. The last return serves a value
// outside the enumerators.
int verdict_precedence(LookVerdictKind kind) {
  switch (kind) {
    case LookVerdictKind::kPayment:
      return 3;
    case LookVerdictKind::kOutward:
      return 2;
    case LookVerdictKind::kSecret:
    case LookVerdictKind::kUnreadable:
      return 1;
  }
  return 1;
}

// `verdicts` must not be empty: `deciding` is set by the first pass of the loop and used without a
// test after it. approval_cards_prepare returns before this point when there are none.
ApprovalCard card_of(const std::vector<LookVerdict>& verdicts) {
  ApprovalCard card;
  const LookVerdict* deciding = nullptr;
  for (const LookVerdict& verdict : verdicts) {
    ApprovalEntry entry = approval_entry_of(verdict);
    // An entry without a label is shown under the text of its kind.
    entry.name =
        verdict.label.empty() ? std::string(look_verdict_kind_text(verdict.kind)) : verdict.label;
    card.entries.push_back(std::move(entry));
    // Strictly greater, so the first verdict of the highest rank wins. For outward, payment,
    // payment the ranks are 2, 3, 3 and the second verdict gives the headline its kind and role.
    if (deciding == nullptr ||
        verdict_precedence(verdict.kind) > verdict_precedence(deciding->kind)) {
      deciding = &verdict;
    }
  }
  card.headline.kind = std::string(look_verdict_kind_name(deciding->kind));
  card.headline.role = deciding->role;
  // A single verdict keeps its own label in the headline, even an empty one. Several are joined in
  // call order from the entry names, as in "Pay, Send".
  if (verdicts.size() == 1) {
    card.headline.name = deciding->label;
  } else {
    for (const ApprovalEntry& entry : card.entries) {
      if (!card.headline.name.empty()) card.headline.name += ", ";
      card.headline.name += entry.name;
    }
  }
  return card;
}

// Accepts 1 to 40 lower-case letters and underscores. The word is placed inside a sentence, so
// anything freer in form is replaced by the caller.
bool delivery_word(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// "_look" is left out of the digest, so two calls that differ only in that member share one. The
// arguments are copied only when the member is present.
std::optional<std::string> tool_call_digest_of_call(std::string_view name,
                                                    const json::Value& arguments) {
  if (arguments.is_object() && arguments.contains("_look")) {
    json::Value signed_part = arguments;
    signed_part.erase("_look");
    return tool_call_digest(name, signed_part);
  }
  return tool_call_digest(name, arguments);
}

// The order of the fields and the dots between them are part of what is signed, so the signing
// side must build the same bytes. For example, t 5, connection c, owner o, agent a, "attended",
// call k and digest d give "5.c.o.a.attended.k.d".
std::string attendance_signed_text(std::uint64_t t, const ConnectionIds& ids,
                                   std::string_view agent, std::string_view att,
                                   std::string_view call, std::string_view digest) {
  return fmt::format("{}.{}.{}.{}.{}.{}.{}", t, ids.connection_id, ids.owner_id, agent, att, call,
                     digest);
}

// Tests the form of the record first and computes the HMAC last. Any fault in the record gives the
// same unconfirmed reason, which does not tell the caller which part failed. Only a person who is
// missing or is not the owner gets a reason of its own.
std::expected<AttendanceRecord, GateReason> attendance_check(const ToolCallContext& server,
                                                             const json::Value& meta,
                                                             std::string_view name,
                                                             const json::Value& arguments,
                                                             std::uint64_t now) {
  const auto unconfirmed = std::unexpected(GateReason::plain(GateKind::kUnconfirmedOrigin));
  if (!server.connection_ids) return unconfirmed;
  const ConnectionIds& ids = *server.connection_ids;
  if (!server.person_id || *server.person_id != ids.owner_id) {
    return std::unexpected(GateReason::plain(GateKind::kOwnerAbsent));
  }
  const json::Value* record = attendance_object(meta);
  if (record == nullptr) return unconfirmed;

  const json::Value* att = member(*record, "att");
  if (att == nullptr || !att->is_string()) return unconfirmed;
  // The text itself is kept besides the enum, because it goes into the signed text further down.
  const std::string& att_text = att->get_ref<const std::string&>();
  AttendanceKind kind;
  if (att_text == "attended") {
    kind = AttendanceKind::kAttended;
  } else if (att_text == "approved") {
    kind = AttendanceKind::kApproved;
  } else if (att_text == "unattended") {
    kind = AttendanceKind::kUnattended;
  } else {
    return unconfirmed;
  }

  const json::Value* t_value = member(*record, "t");
  const std::optional<std::uint64_t> t = tool_arg_whole(t_value);
  if (!t) return unconfirmed;
  const std::optional<std::string> call = id_member(*record, "call");
  const std::optional<std::string> agent = id_member(*record, "agent");
  if (!call || !agent) return unconfirmed;

  const json::Value* sig = member(*record, "sig");
  if (sig == nullptr || !sig->is_string() || !lower_hex_64(sig->get_ref<const std::string&>())) {
    return unconfirmed;
  }
  const auto tag = crypto::hex_decode(sig->get_ref<const std::string&>());
  // The 64 hex digits must decode to 32 bytes, the size of a SHA-256 tag.
  if (!tag || tag->size() != 32) return unconfirmed;

  // Takes the smaller from the larger, since an unsigned difference would wrap. The limit thus
  // applies in both directions: now 100 with t 130 gives 30, just as now 130 with t 100 does.
  const std::uint64_t skew = now > *t ? now - *t : *t - now;
  if (skew > kAttendanceSkewSecs) return unconfirmed;

  // Without a digest there is nothing to bind the record to this call, so the call is refused.
  const std::optional<std::string> digest = tool_call_digest_of_call(name, arguments);
  if (!digest) return unconfirmed;
  // Anyone can sign with an empty key.
  if (ids.relay_token.empty()) return unconfirmed;
  const std::string text = attendance_signed_text(*t, ids, *agent, att_text, *call, *digest);
  const auto expected =
      crypto::hmac_sha256(crypto::as_bytes(ids.relay_token), crypto::as_bytes(text));
  // An ordinary comparison that stops at the first difference could reveal through its timing how
  // much of the tag was right.
  if (!crypto::constant_time_eq(expected, *tag)) return unconfirmed;
  return AttendanceRecord{*agent, *call, *t, kind};
}

// The name is not among the signed fields, so it proves nothing about which agent is calling; the
// signed "agent" id does that.
std::optional<std::string> attendance_name_read(const json::Value& meta) {
  const json::Value* record = attendance_object(meta);
  if (record == nullptr) return std::nullopt;
  const json::Value* name = member(*record, "name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  const std::string& text = name->get_ref<const std::string&>();
  // Trimming only decides whether the name is blank. The text that is kept retains its outer
  // spaces.
  if (text::trim_white_space(text).empty()) return std::nullopt;
  std::string out;
  text::string_take_chars(out, text, kAgentNameMaxChars);
  return out;
}

// The first test that fails gives the reason, in the order identity, person, agent. When several
// fail, the caller therefore hears of the earliest one.
std::expected<void, GateReason> tool_app_gate(const ToolCallContext& context) {
  ComputerState& state = *context.state;
  // A call that carries another epoch than the current one is refused even if the policy would now
  // allow it.
  if (state.reset_epoch.load(std::memory_order_acquire) != context.reset_epoch) {
    return std::unexpected(GateReason::plain(GateKind::kIdentityChanged));
  }
  if (!policy_book_person_enabled(state, context.person_id)) {
    return std::unexpected(GateReason::plain(GateKind::kComputerOff));
  }
  const AppPermission permission = computer_app_permission(
      state, context.person_id, context.agent_id, context.unattended, state.clock().steady_now());
  if (!permission.agent_enabled) return std::unexpected(GateReason::plain(GateKind::kAgentOff));
  return {};
}

// Repeats the gate and then judges the app the call is aimed at. A call without a target passes
// after the gate, as there is no app to judge.
std::expected<void, GateReason> tool_target_check(const ToolCallContext& context) {
  if (auto gate = tool_app_gate(context); !gate) return gate;
  const std::optional<CallTarget> target = call_target_copy(context.target);
  if (!target) return {};
  ComputerState& state = *context.state;
  const AppPermission permission = computer_app_permission(
      state, context.person_id, context.agent_id, context.unattended, state.clock().steady_now());
  VerdictIdentity app{target->id, std::nullopt};
  // An empty path is handed on as no path at all, not as a path that happens to be empty.
  if (!target->path.empty()) app.path = target->path;
  return computer_app_verdict(context.windows, permission, app, target->name, state.own_exe);
}

// For errors that do not ask for approval: a marker inside the text is replaced, so the answer
// cannot be mistaken for a request.
json::Value tool_error_result_plain(std::string_view text) {
  return tool_error_text_result(replace_all(std::string(text), kApprovalMarker, kApprovalPlain));
}

json::Value tool_refusal_result(std::string_view name, const GateReason& reason) {
  log::info(kToolsLogTarget, "computer: tool={} app=- outcome=refused ms=0", tool_log_name(name));
  return tool_error_result_plain(computer_gate_message(reason));
}

// Only kNotEnabled and kNeedsApproval reach the end, where the ask is added as JSON between the
// prefix and the message. kNeedsAttendance gets the prefix and the message alone, and other kinds
// become a plain error.
json::Value tool_approval_request(const ToolCallContext& context, const GateReason& reason) {
  const std::string text = plain_message(reason);
  ComputerState& state = *context.state;
  switch (reason.kind) {
    case GateKind::kNeedsAttendance:
      return tool_error_text_result(std::string(kApprovalPrefix) + text);
    case GateKind::kNotEnabled: {
      // Recording the ask needs both a person and an agent. Without them the answer is still
      // built, but nothing is stored.
      if (context.person_id && !context.agent_id.empty()) {
        ask_record(state, *context.person_id, context.agent_id,
                   AllowedApp{reason.asked_app, reason.text, reason.asked_path, false},
                   state.clock().steady_now());
      }
      break;
    }
    case GateKind::kNeedsApproval: {
      CallClaim* claim = context.claim;
      // Only an attended call with a digest and an agent turns its pending card into the one an
      // approval can later be matched with.
      if (!context.agent_id.empty() && claim != nullptr && claim->attended && claim->digest()) {
        // The carded lock is taken inside this mutex. approval_cards_prepare lets go of its carded
        // lock before it takes the mutex, so the two are never nested the other way round there;
        // keep it so, or the functions could deadlock.
        std::lock_guard pending(claim->pending_mutex);
        if (claim->pending) {
          (*state.carded.lock())[context.agent_id] =
              CardedCard{std::move(*claim->pending), state.clock().steady_now()};
        }
        // Moving out of an optional leaves it engaged. Without the reset, a second request would
        // store the emptied card over the good one.
        claim->pending.reset();
      }
      break;
    }
    default:
      return tool_error_result_plain(text);
  }
  const std::string ask = tool_json_text(approval_ask(reason, state.device_name()));
  return tool_error_text_result(fmt::format("{}{} {}", kApprovalPrefix, ask, text));
}

// The app id comes first, so the same target text in two apps gives two keys. Without a call
// target the key begins with "|".
std::string approval_target_key(const ToolCallContext& context, std::string_view target) {
  const std::optional<CallTarget> call_target = call_target_copy(context.target);
  return fmt::format("{}|{}", call_target ? call_target->id : std::string(), target);
}

// Success means that the call may run without asking again. Otherwise the call is refused with a
// card and leaves it pending on its claim; an approved repeat then has to agree with the stored
// card in key, verdicts and digest while the card is fresh.
std::expected<void, ToolError> approval_cards_prepare(const ToolCallContext& context,
                                                      const std::vector<LookVerdict>& verdicts,
                                                      std::string_view key) {
  if (verdicts.empty()) return {};
  // Comes before the stored card is touched, so an oversized call does not use up an approval.
  if (verdicts.size() > kCardVerdictLimit) {
    return std::unexpected(ToolError::invalid(fmt::format(
        "This call has {} acts that each wait for the person's approval, more than one card can "
        "show ({}). Nothing ran. Split it into smaller calls.",
        verdicts.size(), kCardVerdictLimit)));
  }
  ComputerState& state = *context.state;
  CallClaim* claim = context.claim;
  const std::optional<std::string> digest =
      claim != nullptr ? claim->digest() : std::optional<std::string>();
  if (claim != nullptr && claim->approved && !context.agent_id.empty() && digest) {
    const auto carded = state.carded.lock();
    auto found = carded->find(context.agent_id);
    if (found != carded->end()) {
      // The card leaves the map before it is judged, so one approval serves one call. A card that
      // is stale or belongs to another action is dropped here as well.
      CardedCard card = std::move(found->second);
      carded->erase(found);
      const auto now = state.clock().steady_now();
      // A card dated after `now` is not fresh, and one exactly kCardLifetime old still is.
      const bool fresh = now >= card.carded_at && now - card.carded_at <= kCardLifetime;
      const bool same_action = card.card.key == key && card.card.verdicts == verdicts;
      if (fresh && same_action) {
        if (card.card.digest == *digest) return {};
        // The same action under another digest puts the card back unused. It keeps its first
        // carded_at, so its lifetime is not extended, and the present call still has to be
        // approved.
        carded->emplace(context.agent_id, std::move(card));
      }
    }
  }
  // Without a digest nothing is stored, as a later call could not be compared with it. A new
  // pending card replaces an earlier one on the same claim.
  if (claim != nullptr && digest) {
    std::lock_guard pending(claim->pending_mutex);
    claim->pending = PendingCard{*digest, std::string(key), verdicts};
  }
  return std::unexpected(ToolError::refused(GateReason::needs_approval(card_of(verdicts))));
}

// Role "button" with text "Save" gives "button:Save", the role alone "button" and the text alone
// ":Save". The leading colon shows that a text was meant, not a role.
std::string format_with_detail(const std::optional<std::string>& first,
                               const std::optional<std::string>& second) {
  if (first && second) return fmt::format("{}:{}", *first, *second);
  if (first) return *first;
  if (second) return ":" + *second;
  return {};
}

// `windows` changes only the advice for a denied permission. The other texts depend on the error
// alone, and each failure that may have reached the app tells the agent to read the state before
// acting again.
std::string tool_failure_text(const ToolError& error, bool windows) {
  switch (error.kind) {
    case ToolErrorKind::kRefused:
      return computer_gate_message(error.reason);
    case ToolErrorKind::kInvalid:
      return error.sentence;
    case ToolErrorKind::kHelperError: {
      const HelperError& helper = error.helper;
      if (helper.code == "PERM_DENIED") {
        if (windows) {
          return "Windows blocks Tessary from acting on that app because it runs as "
                 "administrator. The person must reopen it without administrator rights. Ask "
                 "them; do not retry.";
        }
        return "The person must allow Tessary in System Settings > Privacy & Security > "
               "Accessibility (Screen Recording for screenshots), or open Tessary > the agent > "
               "Use my computer > Permissions, which opens the right pane with a guide. Ask "
               "them; do not retry.";
      }
      std::string text = fmt::format("{} ({})", helper.message, helper.code);
      if (helper.suggestion) text += " " + *helper.suggestion;
      // Either sign is enough to allow another try. Unknown or empty values fall to the cautious
      // text, so a new helper code does not lead to a repeated action.
      if (helper.retry == "safe" || helper.delivery == "not_delivered") {
        text += " Nothing reached the app, so this is safe to try again.";
      } else {
        text += " This may have reached the app. Do not repeat it: read the current state first.";
      }
      if (helper.details) text += " Details: " + *helper.details;
      return text;
    }
    case ToolErrorKind::kAfterCheck: {
      const HelperError& helper = error.helper;
      // A missing word, or one that delivery_word rejects, is shown as "unknown" instead of being
      // quoted.
      const std::string delivery =
          helper.after_action_delivery && delivery_word(*helper.after_action_delivery)
              ? *helper.after_action_delivery
              : std::string("unknown");
      // With role "button", text "Save", `gone` false and 2000 ms this reads "but button:Save did
      // not appear within 2000 ms". With `gone` true it says "was still there after".
      std::string text = fmt::format(
          "The action was delivered ({}) but {} {} {} ms. Do not repeat it: read the state "
          "(snapshot or find).",
          delivery, format_with_detail(error.condition.role, error.condition.text),
          error.condition.gone ? "was still there after" : "did not appear within",
          error.condition.timeout_ms);
      if (helper.details) text += " Details: " + *helper.details;
      return text;
    }
    case ToolErrorKind::kHelperFailed:
      switch (error.failure) {
        case RunFailureKind::kMissing:
          return "This Tessary install has no computer use component.";
        case RunFailureKind::kNotStarted:
          return "The computer use component could not start on this device.";
        case RunFailureKind::kTimedOut:
          return "The device did not finish in time. The action may have reached the app: read "
                 "the current state before doing anything else.";
        // Leaves the inner switch for the return below it, which also serves a value outside the
        // enumerators.
        case RunFailureKind::kUnreadable:
          break;
      }
      return "The device returned an answer that could not be read. The action may have "
             "reached the app: read the current state before doing anything else.";
  }
  // Reached only by a kind that none of the cases names, since each case returns.
  return error.sentence;
}

}  // namespace tessary::computer
