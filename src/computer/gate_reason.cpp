/*
 * Turns a gate's refusal into the sentence shown for it. computer_gate_message picks the wording
 * by kind and fills in the texts the reason carries; for an approval it also calls
 * approval_entry_phrase on the card's entries and joins the results. Both functions depend on
 * their argument alone and keep no state.
 */
#include "computer/gate_reason.hpp"

#include <fmt/format.h>

namespace tessary::computer {

// Reads the kind, and the name for "outward" entries; the role has no effect on the phrase. A kind
// not matched here falls through to the last line, so a new kind needs its own branch to get its
// own wording.
std::string approval_entry_phrase(const ApprovalEntry& entry) {
  if (entry.kind == "secret") return "it uses a password field";
  if (entry.kind == "payment") return "it uses a payment field";
  if (entry.kind == "outward") {
    // Without a name there is nothing to quote, so the phrase turns general. With the name Send it
    // becomes: it presses "Send".
    if (entry.name.empty()) return "it sends, deletes or pays";
    return fmt::format("it presses \"{}\"", entry.name);
  }
  return "this device cannot see what it types into";
}

std::string computer_gate_message(const GateReason& reason) {
  // A view into `reason`, used while formatting and not kept afterwards. For kKeysBlocked it holds
  // the key text rather than an app name.
  const std::string_view app = reason.text;
  // There is no default label, so compilers that check enum switches can point out a kind added
  // without a message.
  switch (reason.kind) {
    case GateKind::kComputerOff:
      return fmt::format("Computer use is off on this device. The person can turn it on in {}.",
                         kSettingsPlace);
    case GateKind::kAgentOff:
      return fmt::format(
          "This agent has no computer use on this device. The person can turn it on in {}.",
          kSettingsPlace);
    case GateKind::kUnidentified:
      return fmt::format("{} could not be identified on this device, so it cannot be used.", app);
    case GateKind::kProtected:
      return fmt::format("{} is always blocked on this device. No setting can allow it.", app);
    case GateKind::kNotAllowed:
      return fmt::format(
          "{} is not allowed for this agent on this device. The person can allow it in {}. With "
          "nobody attending, only its Always-allowed apps can be used.",
          app, kSettingsPlace);
    case GateKind::kRunsAnyCommand:
      // Numbered fields let the app name appear twice from one argument. fmt does not allow
      // numbered and automatic fields in the same string, so {1} has to be numbered too.
      return fmt::format(
          "{0} can run any command, so Any app does not cover it. The person must enable {0} by "
          "name in {1}.",
          app, kSettingsPlace);
    case GateKind::kKeysBlocked:
      return fmt::format(
          "The keys {} are blocked on this device: they reach outside the target app.", app);
    case GateKind::kBadKeyCombination:
      return "That is not a key combination this device accepts. Use a form like cmd+s or "
             "return.";
    case GateKind::kUnconfirmedOrigin:
      return "This device could not confirm this request came through Tessary, so nothing ran.";
    case GateKind::kNeedsAttendance:
      return fmt::format(
          "{} is not allowed for this agent with nobody attending. The person can approve this "
          "call, or mark the app Always-allowed in {}.",
          app, kSettingsPlace);
    case GateKind::kNotEnabled:
      return fmt::format(
          "{} is not enabled for this agent on this device. The person can allow it now or in {}.",
          app, kSettingsPlace);
    // The braces keep `phrases` in its own scope; without them the later case labels would jump
    // past its initialisation, which does not compile.
    case GateKind::kNeedsApproval: {
      std::string phrases;
      // A "secret" entry followed by an "outward" one named Send gives: it uses a password field;
      // it presses "Send". The separator goes in before each phrase except the first, and the
      // card's headline is not used.
      for (const ApprovalEntry& entry : reason.card.entries) {
        if (!phrases.empty()) phrases += "; ";
        phrases += approval_entry_phrase(entry);
      }
      return fmt::format("This action waits for the person's approval: {}. Nothing ran.", phrases);
    }
    case GateKind::kIdentityChanged:
      return "Who this device acts for changed while this call waited, so it did not run.";
    case GateKind::kAlreadySent:
      return "This action was already sent to the computer. Take a fresh snapshot to see whether "
             "it happened before trying again.";
    case GateKind::kTooMany:
      return "Too many calls reached this device in a few minutes, so this one did not run. Try "
             "again shortly.";
    case GateKind::kRestarted:
      return "Tessary restarted on this computer; ask again.";
    case GateKind::kCouldNotRecord:
      return "This device could not record the action before running it, so nothing ran.";
    case GateKind::kCouldNotCheck:
      return "This device could not check earlier actions, so nothing ran. Restart Tessary if "
             "this continues.";
    case GateKind::kOwnerAbsent:
      return "Computer use here belongs to someone who is not signed in on this device right "
             "now, so nothing ran.";
    case GateKind::kBadWebAddress:
      return "That is not a web address this device opens. Pass a full http:// or https:// "
             "address with no spaces, user name or password.";
  }
  // Reached just for a value outside the enumerators, which gives an empty string.
  return {};
}

}  // namespace tessary::computer
