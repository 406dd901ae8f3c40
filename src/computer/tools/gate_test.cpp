/*
 * Runs the functions declared in gate.hpp against a prepared device state and compares their
 * refusals, sentences and JSON with exact expected values. The attendance tests sign calls with
 * shared support code and then alter them before checking. The gate tests share one call context
 * that points at the fixture's claim and target, so a change to either reaches the function under
 * test. Several tests are a sequence, where a refusal, a reset or a clock step sets up the next
 * expectation, so their statements cannot be reordered freely.
 */
#include "computer/tools/gate.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "computer/tools/tools_test_support.hpp"
#include "support/log_capture.hpp"

namespace tessary::computer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Takes the value without a check, so pass only literals that are valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

class AttendanceTest : public ToolsFixture {};

// Each case can change a call at two points. A change in `sign` is covered by the signature, so a
// refusal there comes from a rule about the contents or the key. A change in `send` happens after
// signing, so it tests what the check does when the arriving data or the server differs from what
// was signed.
TEST_F(AttendanceTest, VerifiesTheServiceSignature) {
  struct Case {
    std::string what;
    std::function<void(SignedCall&)> sign;  // changes what is signed
    std::function<void(json::Value& record, json::Value& arguments, ToolCallContext& server)>
        send;  // changes what arrives
    // No value means the check must succeed.
    std::optional<GateKind> refusal;
  };
  const auto keep = [](SignedCall&) {};
  const auto as_is = [](json::Value&, json::Value&, ToolCallContext&) {};
  // The time cases pin both edges of kAttendanceSkewSecs: a stamp 120 s away passes and one 121 s
  // away is refused, in either direction. The call id with a dot is correctly signed and still
  // refused, because the signed text joins its fields with "." and a dot inside one would blur
  // where it ends.
  const std::vector<Case> cases = {
      {"valid", keep, as_is, std::nullopt},
      {"approved", [](SignedCall& c) { c.att = "approved"; }, as_is, std::nullopt},
      {"changed argument", keep,
       [](json::Value&, json::Value& a, ToolCallContext&) { a["root"] = "@s:e2"; },
       GateKind::kUnconfirmedOrigin},
      {"look added after signing", keep,
       [](json::Value&, json::Value& a, ToolCallContext&) {
         // The digest leaves "_look" out, so adding it after signing does not disturb the
         // signature, unlike the changed "root" in the case above.
         a["_look"] = json::Value{{"outward", {"Send"}}};
       },
       std::nullopt},
      {"t 120 s ago", [](SignedCall& c) { c.t -= 120; }, as_is, std::nullopt},
      {"t 120 s ahead", [](SignedCall& c) { c.t += 120; }, as_is, std::nullopt},
      {"t 121 s ago", [](SignedCall& c) { c.t -= 121; }, as_is, GateKind::kUnconfirmedOrigin},
      {"t 121 s ahead", [](SignedCall& c) { c.t += 121; }, as_is, GateKind::kUnconfirmedOrigin},
      {"upper-case sig", keep,
       [](json::Value& r, json::Value&, ToolCallContext&) {
         // Upper-casing keeps the hexadecimal value the same, so the refusal shows that the
         // spelling of the signature matters too.
         std::string sig = r["sig"].get<std::string>();
         // std::toupper is undefined for negative values other than EOF, hence the cast to
         // unsigned char first.
         for (char& ch : sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         r["sig"] = sig;
       },
       GateKind::kUnconfirmedOrigin},
      {"63-digit sig", keep,
       [](json::Value& r, json::Value&, ToolCallContext&) {
         // Drops the first digit, which leaves 63.
         r["sig"] = r["sig"].get<std::string>().substr(1);
       },
       GateKind::kUnconfirmedOrigin},
      {"Attended", [](SignedCall& c) { c.att = "Attended"; }, as_is, GateKind::kUnconfirmedOrigin},
      {"t as text", keep,
       [](json::Value& r, json::Value&, ToolCallContext&) {
         // The digits stay the same and would give the same signed text, so only the JSON type of
         // "t" can cause the refusal.
         r["t"] = std::to_string(r["t"].get<std::uint64_t>());
       },
       GateKind::kUnconfirmedOrigin},
      {"t as a float", keep,
       [](json::Value& r, json::Value&, ToolCallContext&) {
         // The number is equal to the signed one, but a float is not accepted in place of an
         // integer.
         r["t"] = static_cast<double>(r["t"].get<std::uint64_t>());
       },
       GateKind::kUnconfirmedOrigin},
      {"call id with a dot", [](SignedCall& c) { c.call = "call.1"; }, as_is,
       GateKind::kUnconfirmedOrigin},
      {"empty agent", [](SignedCall& c) { c.agent = ""; }, as_is, GateKind::kUnconfirmedOrigin},
      {"another key", [](SignedCall& c) { c.key = "dr1.other"; }, as_is,
       GateKind::kUnconfirmedOrigin},
      {"signed with the empty relay token", [](SignedCall& c) { c.key = ""; },
       [](json::Value&, json::Value&, ToolCallContext& s) { s.connection_ids->relay_token = ""; },
       GateKind::kUnconfirmedOrigin},
      {"no server identity", keep,
       [](json::Value&, json::Value&, ToolCallContext& s) { s.connection_ids.reset(); },
       GateKind::kUnconfirmedOrigin},
      {"another owner", keep,
       [](json::Value&, json::Value&, ToolCallContext& s) { s.person_id = "person-2"; },
       GateKind::kOwnerAbsent},
      {"signed out", keep,
       [](json::Value&, json::Value&, ToolCallContext& s) { s.person_id.reset(); },
       GateKind::kOwnerAbsent},
  };
  std::vector<SignedCall> calls;
  for (const Case& c : cases) {
    // Every case starts from the same fresh call, so its own change is the only difference.
    SignedCall signed_call = call("find", parse(R"({"app":"C:\\w\\n.exe","name":"Save","n":3})"));
    c.sign(signed_call);
    calls.push_back(signed_call);
  }
  // All calls are signed in one go, so sigs, calls and cases must keep the same order: index i
  // means the same case in all three.
  const std::vector<std::string> sigs = sign_calls(calls);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json::Value meta = meta_of(calls[i], sigs.at(i));
    json::Value arguments = calls[i].arguments;
    // A copy for each case, so that one which clears person_id does not affect those after it.
    ToolCallContext server = server_;
    // The indexing yields a reference into `meta`, so the edit changes the record that
    // attendance_check reads below.
    cases[i].send(meta[std::string(config::kAttendanceMetaKey)], arguments, server);
    auto checked = attendance_check(server, meta, calls[i].name, arguments, now());
    if (!cases[i].refusal) {
      // The assertion has to come before `checked` is dereferenced. It also leaves the test at
      // once, so the cases after a failed one do not run.
      ASSERT_TRUE(checked) << cases[i].what;
      EXPECT_EQ(checked->agent, calls[i].agent);
      EXPECT_EQ(checked->call, calls[i].call);
      EXPECT_EQ(checked->t, calls[i].t);
    } else {
      ASSERT_FALSE(checked) << cases[i].what;
      EXPECT_EQ(checked.error().kind, *cases[i].refusal) << cases[i].what;
    }
  }
}

TEST(AttendanceName, KeepsTwoHundredCharactersOfANonBlankName) {
  auto meta = [](json::Value name) {
    return json::Value{{std::string(config::kAttendanceMetaKey), {{"name", std::move(name)}}}};
  };
  // The surrounding spaces stay: blankness is tested, but the name is not trimmed.
  EXPECT_EQ(attendance_name_read(meta(" Ada ")), " Ada ");
  EXPECT_EQ(attendance_name_read(meta(" \t")), std::nullopt);
  EXPECT_EQ(attendance_name_read(meta(5)), std::nullopt);
  // Metadata that is not an object gives no name instead of an error.
  EXPECT_EQ(attendance_name_read(json::Value(nullptr)), std::nullopt);
  std::string long_name;
  for (int i = 0; i < 250; ++i) long_name += "ş";
  // The character takes two bytes in UTF-8, so 250 of them are cut to 200 characters, or 400
  // bytes. A limit counted in bytes would give 200 here.
  EXPECT_EQ(attendance_name_read(meta(long_name))->size(), 400u);
}

// A call's context after attendance: agent, claim and target cell.
class GateTest : public ToolsFixture {
 protected:
  GateTest() {
    claim_.attended = true;
    // This copy must come first, since it would overwrite the fields set after it.
    context_ = server_;
    context_.agent_id = std::string(kAgent);
    // The context holds pointers, so tests can edit claim_ and target_ directly, and copies of the
    // context still refer to the same two objects.
    context_.claim = &claim_;
    context_.target = &target_;
  }
  CallClaim claim_;
  TargetCell target_;
  ToolCallContext context_;
};

TEST_F(GateTest, PolicyGateAndTargetCheck) {
  // target_ has no app yet, so the target check has only the policy gate to pass.
  EXPECT_TRUE(tool_app_gate(context_));
  EXPECT_TRUE(tool_target_check(context_));
  target_.target = CallTarget{"C:\\Windows\\System32\\cmd.exe", "C:\\Windows\\System32\\cmd.exe",
                              "Command Prompt"};
  auto terminal = tool_target_check(context_);
  ASSERT_FALSE(terminal);
  EXPECT_EQ(terminal.error().kind, GateKind::kRunsAnyCommand);
  agent_enabled(false);
  EXPECT_EQ(tool_app_gate(context_).error().kind, GateKind::kAgentOff);
  computer_approvals_reset(state_);
  // The context still carries the epoch from before the reset. The target is still the terminal,
  // yet the result is identity-changed, because the policy gate is asked before the verdict on the
  // app.
  EXPECT_EQ(tool_target_check(context_).error().kind, GateKind::kIdentityChanged);
  // With the current epoch the identity check no longer refuses, and the gate gets as far as
  // computer-off.
  context_.reset_epoch = state_.reset_epoch.load();
  context_.person_id = "person-2";
  EXPECT_EQ(tool_app_gate(context_).error().kind, GateKind::kComputerOff);
}

TEST_F(GateTest, RefusalsAndPlainFailures) {
  // The capture must exist before the refusals below, which write the lines compared later.
  test::LogCapture log({std::string("app_lib::computer::tools")});
  auto refused = tool_refusal_result("snapshot", GateReason::plain(GateKind::kOwnerAbsent));
  // A tool name that is not known is logged as "unknown", so text chosen by the caller stays out
  // of the log.
  tool_refusal_result("made_up", GateReason::plain(GateKind::kUnconfirmedOrigin));
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(result_text(refused),
            "Computer use here belongs to someone who is not signed in on this device right now, "
            "so nothing ran.");
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "INFO app_lib::computer::tools: computer: tool=snapshot app=- outcome=refused ms=0",
          "INFO app_lib::computer::tools: computer: tool=unknown app=- outcome=refused ms=0"}));
  // The marker introduces approval requests, so plain failure text must not contain it. Both
  // occurrences are replaced, including the one at the very end, and the colon goes as well.
  EXPECT_EQ(
      result_text(tool_error_result_plain("a computer_needs_approval: b computer_needs_approval:")),
      "a computer needs approval b computer needs approval");
}

TEST_F(GateTest, ApprovalRequestsAskThePerson) {
  const auto needs_attendance = GateReason::with_text(GateKind::kNeedsAttendance, "Notepad");
  EXPECT_EQ(result_text(tool_approval_request(context_, needs_attendance)),
            "computer_needs_approval: " + computer_gate_message(needs_attendance));

  const auto not_enabled =
      GateReason::not_enabled("Notepad", "C:\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe");
  // The sentence comes from the same function the code uses, so these expectations pin the marker
  // and the JSON before it, not the wording.
  const std::string sentence = computer_gate_message(not_enabled);
  EXPECT_EQ(
      result_text(tool_approval_request(context_, not_enabled)),
      R"(computer_needs_approval: {"app":{"id":"C:\\Windows\\notepad.exe","name":"Notepad","path":"C:\\Windows\\notepad.exe"},"attended":true} )" +
          sentence);
  // The "device" member appears only once a name is set; the request above has none.
  ASSERT_TRUE(state_.device_name_set("Ada's PC"));
  EXPECT_EQ(
      result_text(tool_approval_request(context_, not_enabled)),
      R"(computer_needs_approval: {"app":{"id":"C:\\Windows\\notepad.exe","name":"Notepad","path":"C:\\Windows\\notepad.exe"},"attended":true,"device":"Ada's PC"} )" +
          sentence);
  // The two refusals left one ask for the app.
  ASSERT_EQ(state_.asks.lock()->size(), 1u);
  EXPECT_EQ((*state_.asks.lock())[0].app.id, "C:\\Windows\\notepad.exe");
  // The clock does not move in this test, so the expiry is exactly 600 s from now whichever
  // refusal set it.
  EXPECT_EQ((*state_.asks.lock())[0].expires_at, clock_.steady_now() + 600s);

  // Turning computer use on is not asked for through this request, so the message comes without
  // the marker.
  const auto off = GateReason::plain(GateKind::kComputerOff);
  EXPECT_EQ(result_text(tool_approval_request(context_, off)), computer_gate_message(off));
}

TEST_F(GateTest, CardsAreReusedWithinTenMinutesByAnApprovedRepeat) {
  // A card is kept only for a call with a digest, which an approved repeat must match later.
  claim_.digest_set("d1");
  const std::vector<LookVerdict> verdicts = {{LookVerdictKind::kOutward, "button", "Send"},
                                             {LookVerdictKind::kPayment, "textfield", ""}};
  // No call target is set, so the part before "|" is empty.
  const std::string key = approval_target_key(context_, "Button(Send)");
  EXPECT_EQ(key, "|Button(Send)");

  // The attended call gets a card, shown through the approval request.
  auto first = approval_cards_prepare(context_, verdicts, key);
  ASSERT_FALSE(first);
  ASSERT_EQ(first.error().kind, ToolErrorKind::kRefused);
  // Refers into `first`, which must outlive it.
  const GateReason& reason = first.error().reason;
  // This call is more than a check: it moves the pending card into state_.carded, which the rest
  // of the test needs. In the JSON, "target" joins the names of both verdicts but takes its kind
  // and role from the payment one.
  EXPECT_EQ(
      result_text(tool_approval_request(context_, reason)),
      R"(computer_needs_approval: {"attended":true,"target":{"kind":"payment","name":"Send, payment field","role":"textfield"},"targets":[{"kind":"outward","name":"Send","role":"button"},{"kind":"payment","name":"payment field","role":"textfield"}]} )" +
          computer_gate_message(reason));
  ASSERT_EQ(state_.carded.lock()->count(std::string(kAgent)), 1u);

  // The approved repeat: another digest puts the card back; 600 s later the same call goes on.
  CallClaim approved;
  approved.approved = true;
  approved.digest_set("d2");
  ToolCallContext repeat = context_;
  repeat.claim = &approved;
  EXPECT_FALSE(approval_cards_prepare(repeat, verdicts, key));
  // The mismatch was refused without using up the card, so the right call can still claim it.
  ASSERT_EQ(state_.carded.lock()->count(std::string(kAgent)), 1u);
  CallClaim same;
  same.approved = true;
  same.digest_set("d1");
  repeat.claim = &same;
  // Exactly 600 s is still within kCardLifetime; the limit is inclusive.
  clock_.advance(600s);
  EXPECT_TRUE(approval_cards_prepare(repeat, verdicts, key));
  // The card is used up by the call it let through, so one approval covers one repeat.
  EXPECT_EQ(state_.carded.lock()->count(std::string(kAgent)), 0u);

  // Carded again, it is too old one second past the ten minutes.
  auto again = approval_cards_prepare(context_, verdicts, key);
  // Called for its effect, not its result: it cards the action anew and starts a new ten minutes.
  tool_approval_request(context_, again.error().reason);
  clock_.advance(601s);
  CallClaim late;
  late.approved = true;
  late.digest_set("d1");
  repeat.claim = &late;
  EXPECT_FALSE(approval_cards_prepare(repeat, verdicts, key));
  // The expired approval leaves a new pending card on this claim, so the person can be asked
  // again.
  EXPECT_TRUE(late.pending);
}

TEST_F(GateTest, CardLimitsAndHeadlines) {
  // With no verdicts there is nothing to approve, and the call goes on although it is not
  // approved.
  EXPECT_TRUE(approval_cards_prepare(context_, {}, "k"));
  // One more than kCardVerdictLimit, which is 8.
  std::vector<LookVerdict> nine(9, LookVerdict{LookVerdictKind::kSecret, "edit", "PIN"});
  auto many = approval_cards_prepare(context_, nine, "k");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().sentence,
            "This call has 9 acts that each wait for the person's approval, more than one card can "
            "show (8). Nothing ran. Split it into smaller calls.");
  auto one = approval_cards_prepare(
      context_,
      {{LookVerdictKind::kUnreadable, "pane", ""}, {LookVerdictKind::kSecret, "edit", "PIN"}}, "k");
  // The unreadable verdict gives kind and role here although it comes first, while payment did so
  // from second place in the test above, so position alone does not decide. The names are joined
  // in order.
  EXPECT_EQ(one.error().reason.card.headline,
            (ApprovalEntry{"unreadable", "pane", "a spot this device cannot read, PIN"}));
  // Without a digest nothing is kept for the person.
  EXPECT_FALSE(claim_.pending);
}

// Sets only the code and message; tests fill in the other fields they need.
HelperError helper_error(std::string code, std::string message) {
  HelperError error;
  error.code = std::move(code);
  error.message = std::move(message);
  return error;
}

TEST(FailureText, OneSentencePerKind) {
  HelperError busy = helper_error("BUSY", "The app is busy");
  busy.retry = "safe";
  busy.suggestion = "Wait a moment.";
  busy.details = "{\"x\":1}";
  HelperError sent = helper_error("TIMEOUT", "Took too long");
  sent.delivery = "delivered";
  // Copied from `sent`, so the two differ only in delivery and the changed advice can come from
  // nothing else.
  HelperError not_delivered = sent;
  not_delivered.delivery = "not_delivered";
  HelperError after = sent;
  after.after_action_delivery = "clicked";
  after.details = "d";
  HelperError odd_after = sent;
  // Not a plain lower-case word like "clicked", so the sentence says "unknown" instead of
  // repeating it.
  odd_after.after_action_delivery = "Clicked!";
  // For PERM_DENIED the helper's own message "m" is dropped in favour of a fixed sentence. In the
  // after-check cases the first WaitOptions field picks the wording: false waits for something to
  // appear, true for it to go. Without a role the label is ":Saving", with one it is "button:OK".
  const std::vector<std::pair<ToolError, std::string>> cases = {
      {ToolError::refused(GateReason::plain(GateKind::kAlreadySent)),
       "This action was already sent to the computer. Take a fresh snapshot to see whether it "
       "happened before trying again."},
      {ToolError::invalid("`app` is required."), "`app` is required."},
      {ToolError::helper_error(helper_error("PERM_DENIED", "m")),
       "Windows blocks Tessary from acting on that app because it runs as administrator. The "
       "person must reopen it without administrator rights. Ask them; do not retry."},
      {ToolError::helper_error(busy),
       "The app is busy (BUSY) Wait a moment. Nothing reached the app, so this is safe to try "
       "again. Details: {\"x\":1}"},
      {ToolError::helper_error(sent),
       "Took too long (TIMEOUT) This may have reached the app. Do not repeat it: read the current "
       "state first."},
      {ToolError::helper_error(not_delivered),
       "Took too long (TIMEOUT) Nothing reached the app, so this is safe to try again."},
      {ToolError::after_check(after, WaitOptions{false, "button", "OK", 2500}),
       "The action was delivered (clicked) but button:OK did not appear within 2500 ms. Do not "
       "repeat it: read the state (snapshot or find). Details: d"},
      {ToolError::after_check(odd_after, WaitOptions{true, std::nullopt, "Saving", 10000}),
       "The action was delivered (unknown) but :Saving was still there after 10000 ms. Do not "
       "repeat it: read the state (snapshot or find)."},
      {ToolError::helper_failed(RunFailureKind::kMissing),
       "This Tessary install has no computer use component."},
      {ToolError::helper_failed(RunFailureKind::kNotStarted),
       "The computer use component could not start on this device."},
      {ToolError::helper_failed(RunFailureKind::kTimedOut),
       "The device did not finish in time. The action may have reached the app: read the current "
       "state before doing anything else."},
      {ToolError::helper_failed(RunFailureKind::kUnreadable),
       "The device returned an answer that could not be read. The action may have reached the "
       "app: read the current state before doing anything else."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(tool_failure_text(error, true), text);
  // The same error off Windows points to System Settings instead; only the start of the sentence
  // is pinned.
  EXPECT_TRUE(tool_failure_text(ToolError::helper_error(helper_error("PERM_DENIED", "m")), false)
                  .starts_with("The person must allow Tessary in System Settings"));
  // The other two forms, ":second" and "first:second", show up in the after-check sentences above.
  EXPECT_EQ(format_with_detail(std::nullopt, std::nullopt), "");
  EXPECT_EQ(format_with_detail("a", std::nullopt), "a");
}

}  // namespace
}  // namespace tessary::computer
