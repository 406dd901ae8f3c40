/*
 * Checks the app verdict from its parts up to the texts people read. The verdict tests build
 * permissions by hand and go through the order of refusals for Windows paths and for bundle
 * identifiers. The permission tests fill a ComputerState with one policy and four grants and ask
 * for the answer at a fixed time. Other tests hold the protected table against the matching lists,
 * compare each gate message word for word, and follow look verdicts into an approval card.
 */
#include "computer/app_verdict.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "computer/look_verdict.hpp"

namespace tessary::computer {
namespace {

using namespace std::chrono_literals;

// The file name is in capitals so that a match with the lower-case lists depends on folding.
constexpr std::string_view kCmd = "C:\\Windows\\System32\\CMD.EXE";
// Renamed: its name is in no list, so only the path comparison protects it.
const std::optional<std::string> kOwnExe = "C:\\Program Files\\Tessary\\Renamed.exe";

// On Windows the id is the executable path, so both fields get the same text.
VerdictIdentity app(std::string_view path) { return {std::string(path), std::string(path)}; }

// Judges by the Windows rules and gives the refusal as people would read it, or "allowed".
std::string verdict_text(const AppPermission& permission, std::optional<VerdictIdentity> identity,
                         std::string_view name = "App") {
  const auto verdict = computer_app_verdict(true, permission, identity, name, kOwnExe);
  return verdict ? "allowed" : computer_gate_message(verdict.error());
}

TEST(AppVerdict, DecidesInOrder) {
  // The fields are given by position: the allowed entries, agent enabled, any-app.
  const AppPermission any_app{{}, true, true};
  const AppPermission none{{}, true, false};
  // The entry's first text is the id and its third the path; the verdict compares both and does
  // not read the second. The last value marks an always-allowed app.
  const AppPermission cmd_allowed{
      {{std::string(kCmd), "Cmd", std::string(kCmd), false}}, true, false};
  // The id fits but the path does not, so the entry is passed over. Any-app is on, which leads to
  // the terminal refusal and not to not-allowed.
  const AppPermission cmd_other_path{
      {{std::string(kCmd), "Cmd", "D:\\cmd.exe", false}}, true, true};
  // As generous as a permission can be, with an always-allowed entry and any-app, and still
  // refused because the program is protected.
  const AppPermission keepass_allowed{
      {{"C:\\Apps\\KeePassXC.exe", "K", "C:\\Apps\\KeePassXC.exe", true}}, true, true};
  struct Case {
    std::string what;
    AppPermission permission;
    std::optional<VerdictIdentity> identity;
    GateKind kind;  // ignored when allowed
    bool allowed;
  };
  // Each case meets one step of the verdict, and some meet two to show which comes first. A
  // protected app with the agent off is reported as off, and cmd without any-app as not allowed
  // rather than as a terminal. The renamed executable is in no list, so only its path gives it
  // away, with case ignored. REGEDT32.exe is found after a forward slash.
  const std::vector<Case> cases = {
      {"cmd, any app", any_app, app(kCmd), GateKind::kRunsAnyCommand, false},
      {"cmd, no any app", none, app(kCmd), GateKind::kNotAllowed, false},
      {"cmd, allowed by entry (case ignored)",
       cmd_allowed,
       app("c:\\windows\\system32\\cmd.exe"),
       {},
       true},
      {"right id, wrong path", cmd_other_path, app(kCmd), GateKind::kRunsAnyCommand, false},
      {"password manager allowed by entry", keepass_allowed, app("C:\\Apps\\KeePassXC.exe"),
       GateKind::kProtected, false},
      {"own executable renamed, other case", any_app,
       app("c:\\program files\\tessary\\RENAMED.EXE"), GateKind::kProtected, false},
      {"registry editor by forward slash", any_app, app("C:/Windows/REGEDT32.exe"),
       GateKind::kProtected, false},
      {"plain app, any app", any_app, app("C:\\Apps\\notepad.exe"), {}, true},
      {"agent off beats everything", AppPermission{}, app("C:\\Apps\\KeePassXC.exe"),
       GateKind::kComputerOff, false},
      {"unidentified", any_app, std::nullopt, GateKind::kUnidentified, false},
  };
  for (const Case& c : cases) {
    const auto verdict = computer_app_verdict(true, c.permission, c.identity, "App", kOwnExe);
    EXPECT_EQ(verdict.has_value(), c.allowed) << c.what;
    // The reason exists only on a refusal; reading it from an allowed verdict would be undefined.
    if (!verdict) {
      EXPECT_EQ(verdict.error().kind, c.kind) << c.what;
    }
  }
  // The message carries the display name and not the executable path it was judged by.
  EXPECT_EQ(verdict_text(any_app, app(kCmd), "Command Prompt"),
            "Command Prompt can run any command, so Any app does not cover it. The person must "
            "enable Command Prompt by name in this agent's settings > Use my computer.");
}

TEST(AppVerdict, BundleIdentifiers) {
  const AppPermission any_app{{}, true, true};
  // Gives the refusal's kind, or no value when allowed. The identity has no path and there is no
  // own executable, so the lists alone decide.
  const auto verdict = [&](std::string_view id) {
    const auto v = computer_app_verdict(false, any_app, VerdictIdentity{std::string(id), {}}, "A",
                                        std::nullopt);
    return v ? std::optional<GateKind>() : std::optional<GateKind>(v.error().kind);
  };
  EXPECT_EQ(verdict("com.1Password.1password"), GateKind::kProtected);  // prefix entry
  EXPECT_EQ(verdict("com.callpod.keeper"), GateKind::kProtected);
  EXPECT_EQ(verdict("com.callpod.keeper.helper"), std::nullopt);  // not a prefix entry
  // Covered by the configured prefix for this program's own bundles, not by an entry spelled out
  // in the list.
  EXPECT_EQ(verdict("app.tessary.desktop"), GateKind::kProtected);
  EXPECT_EQ(verdict("dev.warp.Warp-Stable"), GateKind::kRunsAnyCommand);
  // In none of the lists, so any-app is enough.
  EXPECT_EQ(verdict("com.apple.Safari"), std::nullopt);
}

TEST(AppNameInList, PathAndBundleForms) {
  EXPECT_TRUE(app_name_in_list(true, kWindowsTerminalApps, "CMD.EXE"));
  // Both separators count, whichever comes last: the name starts after the backslash.
  EXPECT_TRUE(app_name_in_list(true, kWindowsTerminalApps, "x/y\\pwsh.exe"));
  // The trailing separator leaves an empty name, even though a folder in the path looks like an
  // entry.
  EXPECT_FALSE(app_name_in_list(true, kWindowsTerminalApps, "C:\\cmd.exe\\"));
  // The whole name must be equal; ending in "cmd.exe" is not enough.
  EXPECT_FALSE(app_name_in_list(true, kWindowsTerminalApps, "notcmd.exe"));
  // Only ASCII letters fold: a dotted capital I stays itself.
  EXPECT_FALSE(app_name_in_list(true, kWindowsPasswordApps, "K\u0130EPASS.exe"));
  // Folded to lower case first, the text begins with the entry "com.agilebits.".
  EXPECT_TRUE(app_name_in_list(false, kBundlePasswordApps, "COM.AGILEBITS.onepassword7"));
  // Without the final dot the text is shorter than the prefix entry, so it does not match.
  EXPECT_FALSE(app_name_in_list(false, kBundlePasswordApps, "com.agilebits"));
}

TEST(ProtectedApps, TheListsAreTheTableSplitByPurpose) {
  // Joins the names of all rows in table order, to be held against the two lists placed one after
  // the other.
  std::vector<std::string_view> table;
  for (const ProtectedApp& row : kProtectedApps)
    table.insert(table.end(), row.ids.begin(), row.ids.end());
  std::vector<std::string_view> lists(kWindowsPasswordApps.begin(), kWindowsPasswordApps.end());
  lists.insert(lists.end(), kWindowsSystemApps.begin(), kWindowsSystemApps.end());
  // Order counts as well as content: a name moved or added on one side only fails here.
  EXPECT_EQ(table, lists);

  const auto rows = json::Value::parse(computer_use_blocked_apps()->json_text);
  ASSERT_EQ(rows.size(), 16u);
  // Dumping a parsed value puts "ids" before "name", so this line proves the content but not the
  // order the command writes.
  EXPECT_EQ(rows[12].dump(), R"({"ids":["regedit.exe","regedt32.exe"],"name":"Registry Editor"})");
  // Looks in the raw text instead, where "name" has to come first.
  EXPECT_NE(computer_use_blocked_apps()->json_text.find(
                R"({"name":"Registry Editor","ids":["regedit.exe","regedt32.exe"]})"),
            std::string::npos);
  EXPECT_EQ(rows[15]["name"], "Tessary");
}

// Holds one person "p" with an enabled agent "g" and a disabled agent "off". Of the four grants
// one fits p and g and is still running, one fits them but ends exactly now, and two belong to
// another agent or another person.
class AppPermissionTest : public ::testing::Test {
 protected:
  AppPermissionTest() : state_(ComputerEnvironment{}) {
    // Given by position: enabled, any-app, then the allowed apps, of which only a.exe is always
    // allowed.
    AgentPolicy agent{
        true, true, {{"a.exe", "A", "C:\\a.exe", true}, {"b.exe", "B", "C:\\b.exe", false}}};
    // The lock is a temporary that ends with the statement, so it is free again before a test
    // calls code that takes it.
    state_.book.lock()->people["p"] = PersonPolicy{true, {{"g", agent}, {"off", AgentPolicy{}}}};
    *state_.allowed_now.lock() = {
        {"p", "g", {"c.exe", "C", "C:\\c.exe", false}, now_ + 10s},
        {"p", "g", {"d.exe", "D", "C:\\d.exe", false}, now_},  // expires now
        {"p", "other", {"e.exe", "E", "C:\\e.exe", false}, now_ + 10s},
        {"q", "g", {"f.exe", "F", "C:\\f.exe", false}, now_ + 10s},
    };
  }

  // Keeps the order of the entries, so the tests also see that the book's apps come before the
  // grants.
  std::vector<std::string> ids(const AppPermission& permission) {
    std::vector<std::string> out;
    for (const auto& app : permission.allowed) out.push_back(app.id);
    return out;
  }

  // A fixed time handed to each call, so expiry does not depend on how long a test runs.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
  ComputerState state_;
};

TEST_F(AppPermissionTest, AttendedAddsLiveGrantsOfThisPersonAndAgent) {
  const auto permission = computer_app_permission(state_, "p", "g", false, now_);
  EXPECT_TRUE(permission.agent_enabled);
  EXPECT_TRUE(permission.any_app);
  // a.exe and b.exe come from the book and c.exe from the running grant. d.exe ends at exactly
  // this time and already counts as expired.
  EXPECT_EQ(ids(permission), (std::vector<std::string>{"a.exe", "b.exe", "c.exe"}));
  // The grant expiring now is gone from the state; the others stay.
  EXPECT_EQ(state_.allowed_now.lock()->size(), 3u);
}

TEST_F(AppPermissionTest, UnattendedKeepsOnlyAlwaysAppsAndIgnoresGrants) {
  const auto permission = computer_app_permission(state_, "p", "g", true, now_);
  EXPECT_TRUE(permission.agent_enabled);
  // The policy has any-app on, but it is dropped when nobody attends.
  EXPECT_FALSE(permission.any_app);
  EXPECT_EQ(ids(permission), (std::vector<std::string>{"a.exe"}));
  // All four grants remain, the expired one too, because an unattended call returns before it
  // reads them.
  EXPECT_EQ(state_.allowed_now.lock()->size(), 4u);
  // b.exe is in the book with this very path but is not always allowed, so it never reached the
  // permission and the verdict finds no entry for it.
  EXPECT_EQ(verdict_text(permission, VerdictIdentity{"b.exe", "C:\\b.exe"}, "B"),
            "B is not allowed for this agent on this device. The person can allow it in this "
            "agent's settings > Use my computer. With nobody attending, only its Always-allowed "
            "apps can be used.");
}

TEST_F(AppPermissionTest, MissingOrDisabledGiveTheEmptyAnswer) {
  // A default permission, with the agent off and nothing allowed.
  const AppPermission empty;
  EXPECT_EQ(computer_app_permission(state_, std::nullopt, "g", false, now_), empty);
  EXPECT_EQ(computer_app_permission(state_, "p", std::nullopt, false, now_), empty);
  EXPECT_EQ(computer_app_permission(state_, "nobody", "g", false, now_), empty);
  // This agent is in the book but switched off; the next one is not there at all. Both give the
  // same answer.
  EXPECT_EQ(computer_app_permission(state_, "p", "off", false, now_), empty);
  EXPECT_EQ(computer_app_permission(state_, "p", "missing", false, now_), empty);
  // The person's switch outranks the agent's, which is still on.
  state_.book.lock()->people["p"].enabled = false;
  EXPECT_EQ(computer_app_permission(state_, "p", "g", false, now_), empty);
}

TEST(GateMessage, EveryTextWithItsCarriedParts) {
  // The approval cards show what the text is made from: the entries after the first item, in their
  // order. The label "pw" of the password field is left out, while the button's label "Send" is
  // quoted; with an empty label the text falls back to "it sends, deletes or pays".
  const std::vector<std::pair<GateReason, std::string>> cases = {
      {GateReason::plain(GateKind::kComputerOff),
       "Computer use is off on this device. The person can turn it on in this agent's settings > "
       "Use my computer."},
      {GateReason::plain(GateKind::kAgentOff),
       "This agent has no computer use on this device. The person can turn it on in this "
       "agent's settings > Use my computer."},
      {GateReason::with_text(GateKind::kUnidentified, "X"),
       "X could not be identified on this device, so it cannot be used."},
      {GateReason::with_text(GateKind::kProtected, "X"),
       "X is always blocked on this device. No setting can allow it."},
      {GateReason::with_text(GateKind::kNotAllowed, "X"),
       "X is not allowed for this agent on this device. The person can allow it in this agent's "
       "settings > Use my computer. With nobody attending, only its Always-allowed apps can be "
       "used."},
      {GateReason::with_text(GateKind::kRunsAnyCommand, "X"),
       "X can run any command, so Any app does not cover it. The person must enable X by name "
       "in this agent's settings > Use my computer."},
      {GateReason::with_text(GateKind::kKeysBlocked, "alt+f4"),
       "The keys alt+f4 are blocked on this device: they reach outside the target app."},
      {GateReason::plain(GateKind::kBadKeyCombination),
       "That is not a key combination this device accepts. Use a form like cmd+s or return."},
      {GateReason::plain(GateKind::kUnconfirmedOrigin),
       "This device could not confirm this request came through Tessary, so nothing ran."},
      {GateReason::with_text(GateKind::kNeedsAttendance, "X"),
       "X is not allowed for this agent with nobody attending. The person can approve this "
       "call, or mark the app Always-allowed in this agent's settings > Use my computer."},
      {GateReason::not_enabled("X", "Y"),
       "X is not enabled for this agent on this device. The person can allow it now or in this "
       "agent's settings > Use my computer."},
      {GateReason::needs_approval(
           {{"secret", "edit", "h"}, {{"secret", "edit", "pw"}, {"outward", "button", "Send"}}}),
       "This action waits for the person's approval: it uses a password field; it presses "
       "\"Send\". Nothing ran."},
      {GateReason::needs_approval(
           {{"payment", "edit", "h"},
            {{"payment", "edit", ""}, {"outward", "link", ""}, {"unreadable", "", ""}}}),
       "This action waits for the person's approval: it uses a payment field; it sends, deletes "
       "or pays; this device cannot see what it types into. Nothing ran."},
      {GateReason::plain(GateKind::kIdentityChanged),
       "Who this device acts for changed while this call waited, so it did not run."},
      {GateReason::plain(GateKind::kAlreadySent),
       "This action was already sent to the computer. Take a fresh snapshot to see whether it "
       "happened before trying again."},
      {GateReason::plain(GateKind::kTooMany),
       "Too many calls reached this device in a few minutes, so this one did not run. Try again "
       "shortly."},
      {GateReason::plain(GateKind::kRestarted), "Tessary restarted on this computer; ask again."},
      {GateReason::plain(GateKind::kCouldNotRecord),
       "This device could not record the action before running it, so nothing ran."},
      {GateReason::plain(GateKind::kCouldNotCheck),
       "This device could not check earlier actions, so nothing ran. Restart Tessary if this "
       "continues."},
      {GateReason::plain(GateKind::kOwnerAbsent),
       "Computer use here belongs to someone who is not signed in on this device right now, so "
       "nothing ran."},
      {GateReason::plain(GateKind::kBadWebAddress),
       "That is not a web address this device opens. Pass a full http:// or https:// address "
       "with no spaces, user name or password."},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(computer_gate_message(reason), text);
  // Ties the last kind to the count, so a kind added after it fails here until this line is
  // brought up to date. The table above is not counted, so the new kind also needs its own row
  // there.
  EXPECT_EQ(static_cast<std::size_t>(GateKind::kBadWebAddress) + 1, kGateKindCount);
}

TEST(LookVerdicts, EqualityListsAndTheirApprovalText) {
  const LookVerdict secret{LookVerdictKind::kSecret, "edit", "Password"};
  const LookVerdict send{LookVerdictKind::kOutward, "button", "Send"};
  std::vector<LookVerdict> list;
  // An empty verdict adds nothing, as the final list shows.
  verdict_push(std::nullopt, list);
  verdict_push(secret, list);
  // Equality goes by content, so a separately built verdict with the same three values is found
  // and no second copy is pushed.
  if (!verdict_list_contains(LookVerdict{LookVerdictKind::kSecret, "edit", "Password"}, list)) {
    verdict_push(secret, list);
  }
  verdict_push(send, list);
  EXPECT_EQ(list, (std::vector<LookVerdict>{secret, send}));
  // The same kind and role with another label is a different verdict.
  EXPECT_FALSE(verdict_list_contains({LookVerdictKind::kSecret, "edit", "Pin"}, list));

  ApprovalCard card{{"secret", "edit", "h"}, {}};
  // Entries follow the order of the list, which is the order the approval text names them in.
  for (const LookVerdict& verdict : list) card.entries.push_back(approval_entry_of(verdict));
  EXPECT_EQ(computer_gate_message(GateReason::needs_approval(card)),
            "This action waits for the person's approval: it uses a password field; it presses "
            "\"Send\". Nothing ran.");
  // This form is wording for people, while the name checked below is the short key that approval
  // entries carry.
  EXPECT_EQ(look_verdict_kind_text(LookVerdictKind::kUnreadable), "a spot this device cannot read");
  EXPECT_EQ(look_verdict_kind_name(LookVerdictKind::kPayment), "payment");
}

}  // namespace
}  // namespace tessary::computer
