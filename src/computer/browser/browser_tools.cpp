/*
 * Implements the two browser tools and the look that comes before an act. Both tools pass
 * browser_tool_gate for a supported browser, send a script request through browser_script_call and
 * shape the page's answer. An act checks its arguments first, then passes the gate, looks at its
 * targets, announces itself and only then sends the script that changes the page, so a refusal at
 * an earlier step leaves the page unchanged. The look relies on the claim in the context to know
 * whether a person stands behind the call.
 */
#include <utility>

#include <fmt/format.h>

#include "computer/browser/browser.hpp"
#include "computer/look/look_rules.hpp"
#include "computer/office/excel.hpp"
#include "computer/tools/app_resolve.hpp"
#include "computer/tools/gate.hpp"
#include "computer/tools/intent.hpp"

namespace tessary::computer {
namespace {

// The browser in front and its canonical bundle identifier.
struct BrowserTarget {
  // The app's name goes into sentences for the reader, while the bundle goes into the script
  // requests.
  ResolvedApp app;
  std::string bundle;
};

// The calls' gate: this platform refuses before the app is resolved; elsewhere the app must be
// one of the supported browsers.
boost::asio::awaitable<std::expected<BrowserTarget, ToolError>> browser_tool_gate(
    ToolCallContext& context, const json::Value& arguments) {
  if (context.windows) {
    co_return std::unexpected(ToolError::invalid(std::string(kBrowserMacOnly)));
  }
  auto text = tool_arg_str(arguments, "app");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto app = co_await app_resolve(context, std::string(*text));
  if (!app) co_return std::unexpected(std::move(app.error()));
  std::string bundle = browser_bundle_id(app->id);
  if (bundle.empty()) {
    co_return std::unexpected(ToolError::invalid(fmt::format(
        "The browser tools work only with Safari, Google Chrome, Microsoft Edge, Brave and Arc, "
        "not {}. Use snapshot and act.",
        app->name)));
  }
  co_return BrowserTarget{std::move(*app), std::move(bundle)};
}

}  // namespace

// Asks the page what each action would touch and refuses with an approval card if a verdict calls
// for one. Success means the act may go on.
boost::asio::awaitable<std::expected<void, ToolError>> browser_act_look(
    ToolCallContext& context, const std::optional<std::vector<OutwardPhrase>>& phrases,
    std::string_view bundle, std::string_view app_name, std::string_view url,
    const json::Value& actions) {
  // Without phrases there is nothing to match, and without an attended or approved claim there is
  // nobody to ask, so the script is not even sent.
  if (!phrases || context.claim == nullptr ||
      !(context.claim->attended || context.claim->approved)) {
    co_return std::expected<void, ToolError>{};
  }
  const json::Value request = browser_look_request(bundle, url, actions);
  // The look changes nothing on the page, so a timeout need not warn that a change may have
  // arrived.
  auto page = co_await browser_script_call(context, request, app_name, false);
  std::optional<std::vector<std::optional<LookNode>>> looks;
  if (page) looks = browser_look_result(*page);
  std::vector<LookVerdict> verdicts;
  const std::size_t count = actions.is_array() ? actions.size() : 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Unavailable is the starting point, so it also covers a failed script and a list that is too
    // short: with two entries for three actions, the third stays unavailable.
    LookResult look = LookResult::unavailable();
    if (looks && i < looks->size()) {
      std::vector<LookNode> nodes;
      // A target that was not found gives a look that was read but has no nodes, which is weaker
      // ground for a card than an unavailable one.
      if ((*looks)[i]) nodes.push_back(*(*looks)[i]);
      look = LookResult::read(std::move(nodes));
    }
    const json::Value* verb = tool_arg_member(actions[i], "do");
    // Only set and select count as typing; click, check and uncheck are judged as clicks.
    const bool writes = verb != nullptr && verb->is_string() &&
                        (verb->get<std::string>() == "set" || verb->get<std::string>() == "select");
    std::optional<LookVerdict> verdict =
        look_verdict(*phrases, writes ? LookAction::Type : LookAction::Click, look);
    // Two presses of the same button give equal verdicts, and the person should see that target
    // once.
    if (verdict && !verdict_list_contains(*verdict, verdicts)) {
      verdicts.push_back(std::move(*verdict));
    }
  }
  co_return approval_cards_prepare(
      context, verdicts, approval_target_key(context, fmt::format("Page({},{})", bundle, url)));
}

boost::asio::awaitable<ToolAnswer> browser_read_tool(ToolCallContext& context,
                                                     const json::Value& arguments,
                                                     const ToolOptions&) {
  auto target = co_await browser_tool_gate(context, arguments);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const json::Value request = browser_read_request(target->bundle);
  auto page = co_await browser_script_call(context, request, target->app.name, false);
  if (!page) co_return std::unexpected(std::move(page.error()));
  const json::Value result = browser_page_result(*page);
  // The size is measured on the shaped result, because that is what gets sent, not the raw page.
  if (auto sized = tool_size_check(
          tool_json_text(result).size(), kScriptResultLimit,
          "Too much page text to send. Use snapshot with root on the part you need.");
      !sized) {
    co_return std::unexpected(std::move(sized.error()));
  }
  co_return tool_result_json(result);
}

boost::asio::awaitable<ToolAnswer> browser_act_tool(ToolCallContext& context,
                                                    const json::Value& arguments,
                                                    const ToolOptions&) {
  auto url = tool_arg_str(arguments, "url");
  if (!url) co_return std::unexpected(std::move(url.error()));
  if (std::optional<ToolError> refused = browser_url_check(*url)) {
    co_return std::unexpected(std::move(*refused));
  }
  const json::Value* given = tool_arg_member(arguments, "actions");
  if (given == nullptr) co_return std::unexpected(ToolError::invalid("`actions` is required."));
  auto actions = browser_actions_validate(*given);
  if (!actions) co_return std::unexpected(std::move(actions.error()));
  // The bundle is known only after the gate, so the request is measured with an empty one.
  if (auto sized =
          tool_size_check(tool_json_text(browser_act_request("", *url, *actions)).size(),
                          kScriptRequestLimit, "That is too much text for one call. Split it.");
      !sized) {
    co_return std::unexpected(std::move(sized.error()));
  }
  auto target = co_await browser_tool_gate(context, arguments);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Must follow the gate, which supplies the bundle, and come before the announcement, so that an
  // act held for approval is not announced.
  if (auto looked = co_await browser_act_look(context, tool_look_outward(arguments), target->bundle,
                                              target->app.name, *url, *actions);
      !looked) {
    co_return std::unexpected(std::move(looked.error()));
  }
  const json::Value request = browser_act_request(target->bundle, *url, *actions);
  if (context.runner != nullptr) {
    co_await tool_intent_announce(*context.runner, context.agent_name, arguments);
  }
  // `true` marks a call that can change the page, so its failure texts advise reading the page
  // before another try.
  auto page = co_await browser_script_call(context, request, target->app.name, true);
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return browser_act_answer(*actions, *page);
}

void browser_tool_bodies_add(ToolBodies& bodies) {
  bodies.set("browser_read", browser_read_tool);
  bodies.set("browser_act", browser_act_tool);
}

}  // namespace tessary::computer
