/*
 * Tests the browser tools in layers: argument checks and result shaping on literal JSON, single
 * script calls against a ScriptedRunner, the look before an act, and whole tool calls through the
 * body table. BrowserScriptTest owns the scripted runner and a context pointing at it;
 * BrowserLookTest adds a claim, which decides whether a look runs and whether its findings need a
 * card. Each coroutine is driven to its end on a local io_context, so the tests read as plain
 * synchronous code. An answer must be queued before the call that consumes it, and the runner's
 * recorded requests show which scripts were sent.
 */
#include "computer/browser/browser.hpp"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "computer/gate_reason.hpp"
#include "computer/office/script_test_support.hpp"
#include "computer/tools/gate.hpp"
#include "computer/tools/tools_test_support.hpp"

namespace tessary::computer {
namespace {

using testing::ScriptedRunner;

// Comparing whole sentences means that a changed wording, and not only a changed error kind, fails
// these tests.
std::string sentence_of(const ToolError& error) { return tool_failure_text(error, true); }

TEST(BrowserChecks, BundleIdsAndAddresses) {
  // Lookup ignores case but returns the canonical spelling. An unsupported browser gives an empty
  // string, which browser_tool_gate turns into its refusal.
  EXPECT_EQ(browser_bundle_id("COM.GOOGLE.CHROME"), "com.google.Chrome");
  EXPECT_EQ(browser_bundle_id("company.thebrowser.browser"), "company.thebrowser.Browser");
  EXPECT_EQ(browser_bundle_id("org.mozilla.firefox"), "");

  // The two long rows pin the length limit: the scheme takes 8 characters, so 4088 more make 4096
  // and pass, while 4089 make 4097 and are refused. The later rows cover a space, a no-break
  // space, a C1 control, DEL and a backslash, each inside an otherwise good address.
  const std::vector<std::tuple<std::string, bool>> urls = {
      {"https://example.com/a?b=c", true},
      {"HTTP://x", true},
      {"https://" + std::string(4088, 'a'), true},
      {"https://" + std::string(4089, 'a'), false},
      {"https://", false},
      {"ftp://example.com", false},
      {"example.com", false},
      {"https://exa mple.com", false},
      {"https://example.com/\u00a0", false},
      {"https://example.com/\u0085", false},
      {"https://example.com/\x7f", false},
      {"https://example.com\\path", false},
  };
  for (const auto& [url, good] : urls) {
    const std::optional<ToolError> refused = browser_url_check(url);
    // An empty optional means no objection, so `!refused` is the accepted case.
    EXPECT_EQ(!refused, good) << url;
    if (refused) {
      EXPECT_EQ(sentence_of(*refused),
                "`url` must be the http or https address browser_read returned for this tab.");
    }
  }
}

TEST(BrowserChecks, CardNumbersNeedThirteenToNineteenDigitsAndLuhn) {
  // Spaces and hyphens may split a number, but a comma or a letter ends the run: the row with `x`
  // leaves twelve digits and then four, both too short. For the first row the Luhn sum is 8 for
  // the doubled 4, 14 for the seven doubled ones and 8 for the rest, 30 in all and divisible by
  // ten; ending in 2 makes it 31. The escaped row spells the same number in Arabic-Indic digits.
  const std::vector<std::tuple<std::string, bool>> cases = {
      {"4111 1111 1111 1111", true},
      {"4111-1111-1111-1111", true},
      {"card: 4111111111111111.", true},
      {"\u0664\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661"
       "\u0661\u0661",
       true},
      {"4111 1111 1111 1112", false},
      {"4111,1111,1111,1111", false},
      {"4111 1111 1111 x1111", false},
      {"411111111111", false},
      {"41111111111111111111111", false},
      {"378282246310005", true},
  };
  for (const auto& [text, card] : cases) EXPECT_EQ(card_number_in_text(text), card) << text;
}

TEST(BrowserChecks, ActionsAreValidatedInOrder) {
  // Eleven well-formed actions, so nothing but the count can be the cause of the refusal.
  const std::string eleven = "[" + [] {
    std::string out;
    // The first pass, with `i` at zero, adds no comma, which keeps the array valid JSON.
    for (int i = 0; i < 11; ++i) out += std::string(i ? "," : "") + R"({"sel":"#a","do":"click"})";
    return out;
  }() + "]";
  // Long enough to be refused as a selector; the value below is likewise one character past the
  // 4000 its message names.
  const std::string long_sel = std::string(1001, 's');
  const std::string long_value(4001, 'v');
  // Each row breaks one rule, so the sentence shows which check spoke. A missing and an empty
  // `sel` share one answer, while an overlong one or one with a line break gets another. Actions
  // are numbered from 1: the fourth row's fault sits at index 1 and is reported as Action 2. A
  // card number refuses the call without naming an action.
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {R"([])", "`actions` must be a list of 1 to 10 actions."},
      {R"({"sel":"#a"})", "`actions` must be a list of 1 to 10 actions."},
      {eleven,
       "At most 10 actions per call. Split the rest into another call after reading the page."},
      {R"([{"sel":"#a","do":"click"},{"do":"click"}])",
       "Action 2 needs `sel`, a selector from browser_read."},
      {R"([{"sel":"","do":"click"}])", "Action 1 needs `sel`, a selector from browser_read."},
      {R"([{"sel":")" + long_sel + R"(","do":"click"}])",
       "Action 1: `sel` must be a selector from browser_read."},
      {R"([{"sel":"a\nb","do":"click"}])", "Action 1: `sel` must be a selector from browser_read."},
      {R"([{"sel":"#a","do":"tap"}])",
       "Action 1: `do` must be set, click, select, check or uncheck."},
      {R"([{"sel":"#a","do":"select","value":3}])", "Action 1: select needs `value`, a string."},
      {R"([{"sel":"#a","do":"set","value":")" + long_value + R"("}])",
       "Action 1: keep `value` under 4000 characters."},
      {R"([{"sel":"#a","do":"set","value":"4111 1111 1111 1111"}])",
       "This device never fills password, card or one-time-code fields; ask the person to type "
       "it."},
      {R"([{"sel":"#a","do":"set","value":"a\u0007b"}])",
       "Action 1: `value` may not carry control characters."},
  };
  for (const auto& [text, refusal] : cases) {
    // Rows must be valid JSON, because the parse result is dereferenced without a check.
    auto checked = browser_actions_validate(*json::parse(text));
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(sentence_of(checked.error()), refusal) << text;
  }
  // Accepted actions come back normalised: `extra` is dropped, and so is the `value` of a check,
  // which has no use for one. Line feed and tab are allowed in a value although the bell character
  // above is not, and sixteen digits that fail Luhn are ordinary text.
  auto checked = browser_actions_validate(*json::parse(
      R"([{"sel":"#a","do":"set","value":"line\n\tnext","extra":1},{"sel":"#b","do":"check","value":"x"},)"
      R"({"sel":"#c","do":"set","value":"4111 1111 1111 1112"}])"));
  ASSERT_TRUE(checked) << sentence_of(checked.error());
  EXPECT_EQ(json::to_json(*checked),
            R"([{"do":"set","sel":"#a","value":"line\n\tnext"},{"do":"check","sel":"#b"},)"
            R"({"do":"set","sel":"#c","value":"4111 1111 1111 1112"}])");
}

TEST(BrowserResults, ReadResultKeepsThePageKeysAndMasksSecretFields) {
  // Each secret field gives itself away by a different clue: an autocomplete token, a word in the
  // label, the type, the id, the explicit flag or part of the name, in upper or lower case. The
  // passenger field is the counterexample: it starts with the letters of `pass` and must stay
  // readable.
  const json::Value page = *json::parse(R"({
    "url":"https://shop.example/","title":"Shop","text":"Hello","extra":"dropped",
    "clickable":[{"sel":"#buy","text":"Buy"}],"frames_unreachable":1,
    "fields":[
      {"sel":"#cc","autocomplete":"shipping cc-number","value":"4111"},
      {"sel":"#p","name":"passenger","value":"Ada"},
      {"sel":"#u","label":"User pass","value":"hunter2"},
      {"sel":"#t","type":"Password","value":"x"},
      {"sel":"#c","id":"card-CVV","value":"123"},
      {"sel":"#s","secret":true,"value":"s"},
      {"sel":"#o","autocomplete":"one-time-code","value":"9"},
      {"sel":"#q","name":"pwd_field","value":"q"},
      "not an object"
    ]})");
  const json::Value result = browser_page_result(page);
  // The page sent no `truncated`, and the result reads null there, while a key the result does not
  // know, such as `extra`, is left out.
  EXPECT_EQ(result["truncated"], nullptr);
  EXPECT_FALSE(result.contains("extra"));
  EXPECT_EQ(result["url"], "https://shop.example/");
  // Eight flags for nine entries: the last entry is a bare string without keys to look up, so it
  // is compared whole after the loop.
  const std::vector<bool> secret = {true, false, true, true, true, true, true, true};
  ASSERT_EQ(result["fields"].size(), 9u);
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const json::Value& field = result["fields"][i];
    // The mask is three bullets whatever the value was, so `x` and `hunter2` look alike and the
    // length is not given away.
    EXPECT_EQ(field["value"] == "\u2022\u2022\u2022", secret[i]) << field;
    // Masked fields carry `secret` set to true even where the page did not flag them.
    EXPECT_EQ(field.contains("secret") && field["secret"] == true, secret[i]) << field;
    // The selector survives masking, so a reader can still tell which field is meant.
    EXPECT_EQ(field["sel"], page["fields"][i]["sel"]);
  }
  EXPECT_EQ(result["fields"][8], "not an object");
  // Without `fields` the result holds an empty array and not null, so a consumer can iterate
  // without a check.
  EXPECT_EQ(browser_page_result(json::Value::object())["fields"], json::Value::array());
}

TEST(BrowserResults, LookItemsBecomeNodesOnlyWhenFound) {
  // A `looks` of the wrong type gives no list at all, which differs from a list with empty slots:
  // browser_act_look treats the first as unavailable and the second as read but not found.
  EXPECT_FALSE(browser_look_result(*json::parse(R"({"looks":"none"})")));
  // Three entries: one not found, one that is no object and one complete. All keep their position,
  // because entry i is later matched with action i.
  const auto looks = browser_look_result(
      *json::parse(R"({"looks":[{"found":false,"role":"button"},7,)"
                   R"({"found":true,"role":")" +
                   std::string(50, 'r') + R"(","names":[1,"Pay",")" + std::string(300, 'n') +
                   R"("],"hints":["Enter the one-time code"],"popup":true}]})"));
  ASSERT_TRUE(looks);
  ASSERT_EQ(looks->size(), 3u);
  EXPECT_FALSE((*looks)[0]);
  EXPECT_FALSE((*looks)[1]);
  ASSERT_TRUE((*looks)[2]);
  const LookNode& node = *(*looks)[2];
  // Page text is cut to fixed lengths: the role from 50 to 40 characters and the name from 300 to
  // 256. The number among the names is skipped and not converted.
  EXPECT_EQ(node.role, std::string(40, 'r'));
  EXPECT_EQ(node.names, (std::vector<std::string>{"Pay", std::string(256, 'n')}));
  EXPECT_TRUE(node.popup);
  EXPECT_FALSE(node.secure);
  // The hint that mentions a one-time code sets `code` and leaves `secure` false.
  EXPECT_TRUE(node.code);
}

TEST(BrowserResults, ActAnswersCountDeliveredStepsAndStopAtTheFirstOpenOne) {
  const json::Value actions = *json::parse(
      R"([{"sel":"#a","do":"set","value":"x"},{"sel":"#b","do":"click"},{"sel":"#c","do":"check"}])");
  // Joins success and failure into one string, so the same comparison serves both outcomes.
  auto text_of = [](const ToolAnswer& answer) {
    return answer ? testing::result_text(*answer) : sentence_of(answer.error());
  };
  // The page reported two steps for three actions. The third may or may not have run, so it is
  // marked unknown and the text forbids repeating the call, which could deliver the first two
  // twice.
  EXPECT_EQ(
      text_of(browser_act_answer(
          actions, *json::parse(R"({"steps":[{"status":"delivered"},{"status":"delivered"}]})"))),
      "Action 3 of 3 did not complete; 2 before it were delivered. Do not repeat this call: "
      "read the page with browser_read and continue from the first action that did not "
      "run.\n"
      R"({"delivered":2,"steps":[{"do":"set","i":1,"status":"delivered"},)"
      R"({"do":"click","i":2,"status":"delivered"},{"do":"check","i":3,"status":"unknown"}]})");
  // Once step 1 has failed, the later ones become not_started, even the second, which the page
  // called delivered. `delivered` counts the steps before the first open one, here 0.
  EXPECT_EQ(
      text_of(browser_act_answer(
          actions,
          *json::parse(
              R"({"steps":[{"status":"failed","error":"disabled"},{"status":"delivered"}]})"))),
      "Action 1 of 3 did not complete; 0 before it were delivered. Do not repeat this call: "
      "read the page with browser_read and continue from the first action that did not "
      "run.\n"
      R"({"delivered":0,"steps":[{"do":"set","error":"That element is disabled or read-only.",)"
      R"("i":1,"status":"failed"},{"do":"click","i":2,"status":"not_started"},)"
      R"({"do":"check","i":3,"status":"not_started"}]})");
  // With all three delivered there is no warning text in front, only the JSON with its note.
  EXPECT_EQ(
      text_of(browser_act_answer(
          actions,
          *json::parse(
              R"({"steps":[{"status":"delivered"},{"status":"delivered"},{"status":"delivered"}]})"))),
      R"({"delivered":3,"note":"Done. Read the page with browser_read to check.",)"
      R"("steps":[{"do":"set","i":1,"status":"delivered"},{"do":"click","i":2,)"
      R"("status":"delivered"},{"do":"check","i":3,"status":"delivered"}]})");
  // A step that is no object, or an unknown code, fails with the page's refusal.
  const BrowserActResult odd = browser_act_result(actions, *json::parse(R"({"steps":[7]})"));
  EXPECT_EQ(odd.result["steps"][0]["error"], "The page refused this action.");
  EXPECT_EQ(browser_act_error_text("radio_uncheck"),
            "A radio button cannot be unchecked: check another one.");
}

class BrowserScriptTest : public testing::ToolsFixture {
 protected:
  BrowserScriptTest() {
    // The context starts as a copy of the fixture's server context and is then pointed at the
    // scripted runner. Clearing `windows` lets the tests get past the platform check on whatever
    // system they run on.
    context_ = server_;
    context_.agent_id = std::string(testing::kAgent);
    context_.windows = false;
    context_.script_runner = &runner_;
  }
  // Queues one answer, makes one script call and flattens the outcome: the page's JSON on success,
  // the failure sentence otherwise.
  std::string call(std::string_view bundle, std::string_view name, json::Value answer,
                   bool changed) {
    runner_.answers.push_back(std::move(answer));
    boost::asio::io_context io;
    // The outer optional stays empty until the coroutine assigns it, which keeps "not finished"
    // apart from either result.
    std::optional<std::expected<json::Value, ToolError>> out;
    const json::Value request = browser_read_request(bundle);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          out = co_await browser_script_call(context_, request, name, changed);
        },
        boost::asio::detached);
    // Returns once the coroutine is done, since nothing else is queued on this io_context; only
    // then may `out` be read.
    io.run();
    return *out ? json::to_json(**out) : sentence_of(out->error());
  }
  // Declared before the context that holds a pointer to it, so it is destroyed after that context.
  ScriptedRunner runner_;
  ToolCallContext context_;
};

TEST_F(BrowserScriptTest, FailingAnswersNameTheBrowser) {
  const std::string chrome = "com.google.Chrome";
  // `changed` tells the call whether its script could have altered the page, and `text` is the
  // full expected outcome.
  struct Case {
    std::string bundle;
    std::string name;
    std::string answer;
    bool changed;
    std::string text;
  };
  // The bundle and the name vary separately: several rows pair Chrome's bundle with the name Arc,
  // and the sentence follows the name. The two -1712 rows differ only in `changed`, which adds the
  // advice to read the page before trying again. The menu path for js_off differs between Safari
  // and Brave. An `ok` answer whose page is an array counts as a refusal, with error 0 because no
  // number came with it.
  const std::vector<Case> cases = {
      {chrome, "Google Chrome", R"({"ok":false,"number":-1743})", false,
       "The person must allow Tessary to control Google Chrome in System Settings > Privacy & "
       "Security > Automation > Tessary > Google Chrome. Ask them; do not retry."},
      {chrome, "Google Chrome", R"({"ok":false,"error":"not_running"})", false,
       "Google Chrome is not running. Open it with launch_app."},
      {chrome, "Google Chrome", R"({"ok":false,"number":-1712})", true,
       "Google Chrome did not answer in time. The change may have reached the page: read it with "
       "browser_read before trying again."},
      {chrome, "Google Chrome", R"({"ok":false,"number":-1712})", false,
       "Google Chrome did not answer in time."},
      {"com.apple.Safari", "Safari", R"({"ok":false,"error":"js_off"})", false,
       "In Safari turn on Develop > Allow JavaScript from Apple Events (on newer Safari: Develop > "
       "Developer Settings…). If there is no Develop menu: Safari > Settings > Advanced > Show "
       "features for web developers. Ask the person; do not retry."},
      {"com.brave.Browser", "Brave Browser", R"({"ok":false,"error":"js_off"})", false,
       "In Brave Browser turn on View > Developer > Allow JavaScript from Apple Events. Ask the "
       "person; do not retry."},
      {chrome, "Google Chrome", R"({"ok":false,"error":"page","page":"not_web"})", false,
       "The tab in front is not a web page (http or https)."},
      {chrome, "Google Chrome", R"({"ok":false,"error":"page","page":"origin_mismatch"})", false,
       "The tab in front is on a different site than `url`. Read it with browser_read and act on "
       "the url it returns."},
      {chrome, "Google Chrome", R"({"ok":false,"error":"page","page":"other"})", false,
       "The page refused this request."},
      {chrome, "Arc", R"({"ok":false,"error":"no_window"})", false,
       "Arc has no open window. Open a page with open_url first."},
      {chrome, "Arc", R"({"ok":false,"number":-50})", true,
       "Arc refused this (error -50). Read the page with browser_read before trying again."},
      {chrome, "Arc", R"({"ok":true,"page":[]})", false,
       "Arc refused this (error 0). Try again shortly."},
      {chrome, "Arc", R"({"ok":true,"page":{"url":"https://a/"}})", false,
       R"({"url":"https://a/"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.bundle, c.name, *json::parse(c.answer), c.changed), c.text) << c.answer;
  }
  // The last request belongs to the last row. It carries the bundle and the page operation but not
  // the display name, which serves the sentences alone.
  EXPECT_EQ(runner_.requests.back(),
            (json::Value{{"op", "browser"}, {"bundle", chrome}, {"page", {{"op", "read"}}}}));
}

TEST_F(BrowserScriptTest, OnThisPlatformCallsStopAtTheGateAfterTheirChecks) {
  // Overrides the fixture's setting, so browser_tool_gate refuses before it reads `app`.
  context_.windows = true;
  context_.runner = nullptr;
  ToolBodies bodies;
  browser_tool_bodies_add(bodies);
  const std::string mac = "The browser tools work on a Mac only for now. Use snapshot and act.";
  std::string eleven = "[";
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + R"({"sel":"#a","do":"click"})";
  eleven += "]";
  // The rows fix the order of the checks. browser_act looks at `url`, then `actions`, then the
  // gate, so a bad address wins over both the bad list beside it and the platform refusal.
  // browser_read has nothing to check before the gate, so even empty arguments get the Mac
  // sentence.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"browser_read", R"({"app":"com.google.Chrome"})", mac},
      {"browser_read", R"({})", mac},
      {"browser_act", R"({"app":"x","url":"ftp://a/","actions":"bad"})",
       "`url` must be the http or https address browser_read returned for this tab."},
      {"browser_act", R"({"app":"x"})", "`url` is required."},
      {"browser_act", R"({"app":"x","url":"https://a/"})", "`actions` is required."},
      {"browser_act", R"({"app":"x","url":"https://a/","actions":)" + eleven + "}",
       "At most 10 actions per call. Split the rest into another call after reading the page."},
      {"browser_act", R"({"url":"https://a/","actions":[{"sel":"#a","do":"click"}]})", mac},
  };
  for (const auto& [name, arguments, text] : cases) {
    // Each case gets a new io_context, because one that has run out of work needs a restart before
    // it runs again.
    boost::asio::io_context io;
    std::optional<ToolAnswer> answer;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          // Going through the tool table and not calling the functions directly also tests that
          // both names were registered.
          answer = co_await computer_tool_call(bodies, context_, name, *json::parse(arguments));
        },
        boost::asio::detached);
    io.run();
    // The first dereference opens the optional; the ASSERT then tests the answer inside it.
    ASSERT_FALSE(*answer) << name << " " << arguments;
    EXPECT_EQ(sentence_of(answer->error()), text) << name << " " << arguments;
  }
  // A call stopped at the gate sends no script and leaves the shared `acting` slot empty.
  EXPECT_TRUE(runner_.requests.empty());
  EXPECT_FALSE(state_.acting.lock()->has_value());
}

// A browser_act call past its gate, looked at before acting.
class BrowserLookTest : public BrowserScriptTest {
 protected:
  static constexpr std::string_view kChrome = "com.google.Chrome";
  static constexpr std::string_view kCart = "https://shop.example/cart";

  // Tests start with an attended call; those that need another kind call attend again with a claim
  // of their own.
  BrowserLookTest() { attend(claim_, AttendanceKind::kAttended, "d1"); }

  // Gives the claim a new call id from the counter, so no two claims share a key, and makes it the
  // context's current one. The context keeps only a pointer, so the claim must outlive the looks
  // made with it.
  void attend(CallClaim& claim, AttendanceKind kind, std::string digest) {
    const std::string call = "call-" + std::to_string(++calls_);
    tool_call_context_new(claim, {std::string(testing::kAgent), call, now(), kind}, now());
    // The digest can be set once per claim, so a test that needs another digest also needs another
    // CallClaim.
    claim.digest_set(std::move(digest));
    context_.claim = &claim;
  }

  // Each text must make a valid phrase, since the result is dereferenced unchecked.
  static std::vector<OutwardPhrase> phrases(std::initializer_list<std::string_view> texts) {
    std::vector<OutwardPhrase> out;
    for (std::string_view text : texts) out.push_back(*outward_phrase_make(text));
    return out;
  }

  // Runs the look alone, without the act script that browser_act_tool would send afterwards. An
  // empty `outward` stands for a call that named no phrases. The references handed to the
  // coroutine stay valid because run() finishes before this returns.
  std::expected<void, ToolError> look(const std::optional<std::vector<OutwardPhrase>>& outward,
                                      std::string_view actions) {
    const json::Value parsed = *json::parse(actions);
    boost::asio::io_context io;
    std::optional<std::expected<void, ToolError>> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          out =
              co_await browser_act_look(context_, outward, kChrome, "Google Chrome", kCart, parsed);
        },
        boost::asio::detached);
    io.run();
    return *out;
  }

  int calls_ = 0;
  CallClaim claim_;
};

// The same button is pressed twice around a fill, so one list covers both a duplicate verdict and
// a writing action.
constexpr std::string_view kSendAndFill =
    R"([{"sel":"#send","do":"click"},{"sel":"#q","do":"set","value":"hi"},)"
    R"({"sel":"#send","do":"click"}])";
// One entry per action, in order: the button, the field that was not found, and the button again.
constexpr std::string_view kSendLooks =
    R"({"ok":true,"page":{"looks":[)"
    R"({"found":true,"role":"button","names":["Send"],"hints":[]},{"found":false},)"
    R"({"found":true,"role":"button","names":["Send"],"hints":[]}]}})";

TEST_F(BrowserLookTest, AnOutwardPressIsCardedBeforeAnythingActs) {
  runner_.answers.push_back(*json::parse(kSendLooks));
  const auto looked = look(phrases({"send"}), kSendAndFill);
  ASSERT_FALSE(looked);
  ASSERT_EQ(looked.error().kind, ToolErrorKind::kRefused);
  EXPECT_EQ(looked.error().reason.kind, GateKind::kNeedsApproval);
  // One card for the two presses of the same button; the field not found asks nothing.
  EXPECT_EQ(testing::result_text(tool_approval_request(context_, looked.error().reason)),
            R"(computer_needs_approval: {"attended":true,"target":{"kind":"outward","name":"Send",)"
            R"("role":"button"},"targets":[{"kind":"outward","name":"Send","role":"button"}]} )" +
                computer_gate_message(looked.error().reason));
  // Only the look script ran, on the call's page and actions.
  ASSERT_EQ(runner_.requests.size(), 1u);
  EXPECT_EQ(runner_.requests[0], browser_look_request(kChrome, kCart, *json::parse(kSendAndFill)));
  EXPECT_EQ(state_.carded.lock()->count(std::string(testing::kAgent)), 1u);
  // The part after the bar is what browser_act_look builds from the bundle and the address.
  EXPECT_EQ(state_.carded.lock()->at(std::string(testing::kAgent)).card.key,
            "|Page(com.google.Chrome,https://shop.example/cart)");

  // The approved repeat of the same call looks again and goes on.
  CallClaim approved;
  // The kind is now approved and the digest is the one the card was made for; both are needed to
  // pass.
  attend(approved, AttendanceKind::kApproved, "d1");
  runner_.answers.push_back(*json::parse(kSendLooks));
  EXPECT_TRUE(look(phrases({"send"}), kSendAndFill));
  // Approval does not skip the look: a second request goes out. Passing uses up the card, so the
  // count for this agent falls from 1 to 0.
  EXPECT_EQ(runner_.requests.size(), 2u);
  EXPECT_EQ(state_.carded.lock()->count(std::string(testing::kAgent)), 0u);

  // Another call approved in its place (another digest) is carded anew.
  runner_.answers.push_back(*json::parse(kSendLooks));
  CallClaim again;
  attend(again, AttendanceKind::kAttended, "d1");
  // Leaves a new card held for d1, so the approved d2 call that follows meets a card that is not
  // its own.
  ASSERT_FALSE(look(phrases({"send"}), kSendAndFill));
  CallClaim other;
  attend(other, AttendanceKind::kApproved, "d2");
  runner_.answers.push_back(*json::parse(kSendLooks));
  EXPECT_FALSE(look(phrases({"send"}), kSendAndFill));
}

TEST_F(BrowserLookTest, LooksAreSkippedOrPassedWhenNothingOutwardIsTouched) {
  struct Case {
    std::string what;
    AttendanceKind kind;
    std::optional<std::vector<OutwardPhrase>> outward;
    std::string answer;  // of the look script; "" when it must not run
    bool goes_on;
  };
  // The first two rows send no script: nobody stands behind the call, or it named no phrases. An
  // empty list is not the same as no list, because the look still runs and merely finds nothing to
  // match.
  const std::vector<Case> cases = {
      {"unattended", AttendanceKind::kUnattended, phrases({"send"}), "", true},
      {"no _look", AttendanceKind::kAttended, std::nullopt, "", true},
      {"empty list", AttendanceKind::kAttended, phrases({}), std::string(kSendLooks), true},
      {"other phrase", AttendanceKind::kAttended, phrases({"pay"}), std::string(kSendLooks), true},
      // A failed look leaves the writing action unreadable; no looks array likewise.
      {"script failed", AttendanceKind::kAttended, phrases({"send"}),
       R"({"ok":false,"error":"page","page":"not_web"})", false},
      {"no looks", AttendanceKind::kAttended, phrases({"send"}), R"({"ok":true,"page":{}})", false},
  };
  for (const Case& c : cases) {
    // Requests are counted per case, and an answer left over from one case would be consumed by
    // the next.
    runner_.requests.clear();
    runner_.answers.clear();
    CallClaim claim;
    // A digest of its own keeps each case from matching a card left by an earlier one.
    attend(claim, c.kind, "d-" + c.what);
    if (!c.answer.empty()) runner_.answers.push_back(*json::parse(c.answer));
    const auto looked = look(c.outward, kSendAndFill);
    EXPECT_EQ(looked.has_value(), c.goes_on) << c.what;
    // An empty answer marks a case in which no script may run, so the count also catches a look
    // that should have been skipped.
    EXPECT_EQ(runner_.requests.size(), c.answer.empty() ? 0u : 1u) << c.what;
    if (!looked) {
      EXPECT_EQ(looked.error().reason.kind, GateKind::kNeedsApproval) << c.what;
    }
  }
  // Clicks alone are not held up by a failed look.
  CallClaim clicks;
  attend(clicks, AttendanceKind::kAttended, "d-clicks");
  runner_.answers.push_back(*json::parse(R"({"ok":false,"number":-1712})"));
  // A click is judged as LookAction::Click, and an unavailable look does not hold that up, unlike
  // the `set` in kSendAndFill.
  EXPECT_TRUE(look(phrases({"send"}), R"([{"sel":"#send","do":"click"}])"));
}

}  // namespace
}  // namespace tessary::computer
