#include "computer/browser/browser.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "computer/office/excel.hpp"
#include "computer/tools/desktop_command.hpp"
#include "computer/tools/gate.hpp"
#include "computer/tools/text_match.hpp"

namespace tessary::computer {
namespace {

struct Browser {
  std::string_view bundle;
  std::string_view name;
};

constexpr std::array<Browser, 5> kBrowsers = {{
    {"com.apple.Safari", "Safari"},
    {"com.google.Chrome", "Google Chrome"},
    {"com.microsoft.edgemac", "Microsoft Edge"},
    {"com.brave.Browser", "Brave Browser"},
    {"company.thebrowser.Browser", "Arc"},
}};

constexpr std::array<std::string_view, 5> kVerbs = {"set", "click", "select", "check", "uncheck"};

constexpr std::array<std::string_view, 13> kSecretWords = {
    "password", "passwd", "pwd",          "passcode", "passphrase", "passkey", "cardnumber",
    "cvc",      "cvv",    "securitycode", "onetime",  "otp",        "totp"};

constexpr std::array<std::string_view, 7> kPageKeys = {
    "url", "title", "text", "fields", "clickable", "frames_unreachable", "truncated"};

constexpr std::size_t kLookRoleChars = 40;
constexpr std::size_t kLookTextChars = 256;
constexpr std::size_t kLookListLimit = 8;

ToolError invalid(std::string sentence) { return ToolError::invalid(std::move(sentence)); }

const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* value = tool_arg_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "pass" standing alone, or one of the secret words once everything but letters and digits
// is gone. `text` is lower-cased.
bool names_a_secret(std::string_view text) {
  for (std::size_t at = text.find("pass"); at != std::string_view::npos;
       at = text.find("pass", at + 1)) {
    const bool before = at > 0 && ascii_letter(text[at - 1]);
    const bool after = at + 4 < text.size() && ascii_letter(text[at + 4]);
    if (!before && !after) return true;
  }
  std::string packed;
  for (char c : text) {
    if (text::is_ascii_alnum(c)) packed += c;
  }
  return std::ranges::any_of(
      kSecretWords, [&](std::string_view word) { return packed.find(word) != std::string::npos; });
}

bool field_is_secret(const json::Value& field) {
  if (const json::Value* secret = tool_arg_member(field, "secret");
      secret != nullptr && secret->is_boolean() && secret->get<bool>()) {
    return true;
  }
  if (const std::string* type = string_member(field, "type")) {
    const std::string lower = text::ascii_lower(*type);
    if (lower == "password" || lower == "hidden") return true;
  }
  if (const std::string* autocomplete = string_member(field, "autocomplete")) {
    const std::string lower = text::ascii_lower(*autocomplete);
    std::size_t pos = 0;
    while (pos < lower.size()) {
      std::size_t end = pos;
      while (end < lower.size() &&
             std::string_view(" \t\n\f\r").find(lower[end]) == std::string_view::npos) {
        ++end;
      }
      const std::string_view token(lower.data() + pos, end - pos);
      if (token.starts_with("cc-") || token == "new-password" || token == "one-time-code" ||
          token == "current-password") {
        return true;
      }
      pos = end + 1;
    }
  }
  for (std::string_view key : {"name", "label", "autocomplete", "id"}) {
    const std::string* text = string_member(field, key);
    if (text != nullptr && names_a_secret(text::ascii_lower(*text))) return true;
  }
  return false;
}

std::string take_chars(std::string_view text, std::size_t n) {
  std::string out;
  text::string_take_chars(out, text, n);
  return out;
}

std::vector<std::string> look_texts(const json::Value& item, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* list = tool_arg_member(item, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& entry : *list) {
    if (out.size() == kLookListLimit) break;
    if (entry.is_string())
      out.push_back(take_chars(entry.get_ref<const std::string&>(), kLookTextChars));
  }
  return out;
}

bool flag_member(const json::Value& object, std::string_view key) {
  const json::Value* value = tool_arg_member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

std::string browser_bundle_id(std::string_view identifier) {
  for (const Browser& browser : kBrowsers) {
    if (text::ascii_iequal(browser.bundle, identifier)) return std::string(browser.bundle);
  }
  return {};
}

std::string_view browser_name(std::string_view bundle) {
  for (const Browser& browser : kBrowsers) {
    if (browser.bundle == bundle) return browser.name;
  }
  return {};
}

std::optional<ToolError> browser_url_check(std::string_view url) {
  const std::string lower = text::ascii_lower(url.substr(0, 8));
  std::size_t scheme = 0;
  if (lower.starts_with("http://")) scheme = 7;
  if (lower.starts_with("https://")) scheme = 8;
  bool bad = scheme == 0 || url.size() <= scheme || text::utf8_count(url) > kBrowserUrlChars;
  std::size_t pos = 0;
  while (!bad && pos < url.size()) {
    const char32_t c = text::utf8_decode_at(url, pos);
    bad = text::is_control(c) || text::is_white_space(c) || c == U'\\';
  }
  if (bad) return invalid(std::string(kBrowserUrlText));
  return std::nullopt;
}

bool card_number_in_text(std::string_view text) {
  std::vector<int> run;
  auto run_is_card = [&run] {
    if (run.size() < 13 || run.size() > 19) return false;
    int sum = 0;
    for (std::size_t i = 0; i < run.size(); ++i) {
      int digit = run[run.size() - 1 - i];
      if (i % 2 == 1) {
        digit *= 2;
        if (digit > 9) digit -= 9;
      }
      sum += digit;
    }
    return sum % 10 == 0;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = text::utf8_decode_at(text, pos);
    if (auto digit = text::decimal_digit_value(c)) {
      run.push_back(*digit);
      continue;
    }
    const bool ends = text::is_alphabetic(c) || text::is_numeric(c) || c == U'\t' || c == U'\n' ||
                      c == U'\r' || c == U',' || c == U':' || c == U';' || c == U'|';
    if (ends) {
      if (run_is_card()) return true;
      run.clear();
    }
  }
  return run_is_card();
}

std::expected<json::Value, ToolError> browser_actions_validate(const json::Value& actions) {
  if (!actions.is_array() || actions.empty()) {
    return std::unexpected(invalid("`actions` must be a list of 1 to 10 actions."));
  }
  if (actions.size() > kBrowserActionLimit) {
    return std::unexpected(invalid(fmt::format(
        "At most {} actions per call. Split the rest into another call after reading the page.",
        kBrowserActionLimit)));
  }
  json::Value out = json::Value::array();
  for (std::size_t index = 0; index < actions.size(); ++index) {
    const json::Value& action = actions[index];
    const std::size_t i = index + 1;
    const std::string* sel = string_member(action, "sel");
    if (sel == nullptr || sel->empty()) {
      return std::unexpected(
          invalid(fmt::format("Action {} needs `sel`, a selector from browser_read.", i)));
    }
    bool sel_bad = text::utf8_count(*sel) > kBrowserSelChars;
    for (std::size_t pos = 0; !sel_bad && pos < sel->size();) {
      sel_bad = text::is_control(text::utf8_decode_at(*sel, pos));
    }
    if (sel_bad) {
      return std::unexpected(
          invalid(fmt::format("Action {}: `sel` must be a selector from browser_read.", i)));
    }
    const std::string* verb = string_member(action, "do");
    if (verb == nullptr || std::ranges::find(kVerbs, *verb) == kVerbs.end()) {
      return std::unexpected(
          invalid(fmt::format("Action {}: `do` must be set, click, select, check or uncheck.", i)));
    }
    json::Value item = {{"sel", *sel}, {"do", *verb}};
    if (*verb == "set" || *verb == "select") {
      const std::string* value = string_member(action, "value");
      if (value == nullptr) {
        return std::unexpected(
            invalid(fmt::format("Action {}: {} needs `value`, a string.", i, *verb)));
      }
      if (value->size() > kBrowserValueBytes || text::utf8_count(*value) > kBrowserValueChars) {
        return std::unexpected(invalid(
            fmt::format("Action {}: keep `value` under {} characters.", i, kBrowserValueChars)));
      }
      if (card_number_in_text(*value)) {
        return std::unexpected(invalid(std::string(kNeverFillsSecrets)));
      }
      for (std::size_t pos = 0; pos < value->size();) {
        const char32_t c = text::utf8_decode_at(*value, pos);
        if (text::is_control(c) && c != U'\t' && c != U'\n') {
          return std::unexpected(
              invalid(fmt::format("Action {}: `value` may not carry control characters.", i)));
        }
      }
      item["value"] = *value;
    }
    out.push_back(std::move(item));
  }
  return out;
}

json::Value browser_read_request(std::string_view bundle) {
  return json::Value{{"op", "browser"}, {"bundle", bundle}, {"page", {{"op", "read"}}}};
}

json::Value browser_look_request(std::string_view bundle, std::string_view url,
                                 const json::Value& actions) {
  return json::Value{{"op", "browser"},
                     {"bundle", bundle},
                     {"page", {{"op", "look"}, {"url", url}, {"actions", actions}}}};
}

json::Value browser_act_request(std::string_view bundle, std::string_view url,
                                const json::Value& actions) {
  return json::Value{{"op", "browser"},
                     {"bundle", bundle},
                     {"page", {{"op", "act"}, {"url", url}, {"actions", actions}}}};
}

std::string browser_failure_text(const json::Value& answer, std::string_view bundle,
                                 std::string_view app_name, bool may_have_changed) {
  const std::int64_t n = script_answer_number(answer);
  const std::string* code_text = string_member(answer, "error");
  const std::string_view code = code_text != nullptr ? std::string_view(*code_text) : "";
  if (n == -600 || code == "not_running") {
    return fmt::format("{} is not running. Open it with launch_app.", app_name);
  }
  if (n == -1712) {
    return fmt::format("{} did not answer in time{}", app_name,
                       may_have_changed ? ". The change may have reached the page: read it with "
                                          "browser_read before trying again."
                                        : ".");
  }
  if (n == -1743) {
    return fmt::format(
        "The person must allow Tessary to control {} in System Settings > Privacy & Security > "
        "Automation > Tessary > {}. Ask them; do not retry.",
        app_name, app_name);
  }
  if (code == "js_off") {
    if (bundle == "com.apple.Safari") {
      return "In Safari turn on Develop > Allow JavaScript from Apple Events (on newer Safari: "
             "Develop > Developer Settings…). If there is no Develop menu: Safari > Settings > "
             "Advanced > Show features for web developers. Ask the person; do not retry.";
    }
    return fmt::format(
        "In {} turn on View > Developer > Allow JavaScript from Apple Events. Ask the person; do "
        "not retry.",
        app_name);
  }
  if (code == "page") {
    const std::string* page = string_member(answer, "page");
    const std::string_view page_code = page != nullptr ? std::string_view(*page) : "";
    if (page_code == "not_web") return "The tab in front is not a web page (http or https).";
    if (page_code == "bad_url") return std::string(kBrowserUrlText);
    if (page_code == "origin_mismatch") {
      return "The tab in front is on a different site than `url`. Read it with browser_read and "
             "act on the url it returns.";
    }
    return "The page refused this request.";
  }
  if (code == "no_window") {
    return fmt::format("{} has no open window. Open a page with open_url first.", app_name);
  }
  return fmt::format("{} refused this (error {}). {}", app_name, n,
                     may_have_changed ? "Read the page with browser_read before trying again."
                                      : "Try again shortly.");
}

boost::asio::awaitable<std::expected<json::Value, ToolError>> browser_script_call(
    ToolCallContext& context, const json::Value& request, std::string_view app_name,
    bool may_have_changed) {
  auto answer = co_await office_script_run(context, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const json::Value* ok = tool_arg_member(*answer, "ok");
  const json::Value* page = tool_arg_member(*answer, "page");
  if (ok != nullptr && ok->is_boolean() && ok->get<bool>() && page != nullptr &&
      page->is_object()) {
    co_return *page;
  }
  const std::string* bundle = string_member(request, "bundle");
  co_return std::unexpected(invalid(browser_failure_text(
      *answer, bundle != nullptr ? std::string_view(*bundle) : "", app_name, may_have_changed)));
}

json::Value browser_field_mask(const json::Value& field) {
  if (!field.is_object() || !field_is_secret(field)) return field;
  json::Value masked = field;
  masked["value"] = "\u2022\u2022\u2022";
  masked["secret"] = true;
  return masked;
}

json::Value browser_page_result(const json::Value& page) {
  json::Value out = json::Value::object();
  for (std::string_view key : kPageKeys) {
    const json::Value* value = tool_arg_member(page, key);
    out[std::string(key)] = value != nullptr ? *value : json::Value(nullptr);
  }
  json::Value fields = json::Value::array();
  if (const json::Value* list = tool_arg_member(page, "fields");
      list != nullptr && list->is_array()) {
    for (const json::Value& field : *list) fields.push_back(browser_field_mask(field));
  }
  out["fields"] = std::move(fields);
  return out;
}

std::optional<std::vector<std::optional<LookNode>>> browser_look_result(const json::Value& page) {
  const json::Value* looks = tool_arg_member(page, "looks");
  if (looks == nullptr || !looks->is_array()) return std::nullopt;
  std::vector<std::optional<LookNode>> out;
  for (const json::Value& item : *looks) {
    if (!item.is_object() || !flag_member(item, "found")) {
      out.emplace_back();
      continue;
    }
    LookNode node;
    if (const std::string* role = string_member(item, "role")) {
      node.role = take_chars(*role, kLookRoleChars);
    }
    node.names = look_texts(item, "names");
    node.hints = look_texts(item, "hints");
    node.secure = flag_member(item, "secure");
    node.popup = flag_member(item, "popup");
    node.code =
        flag_member(item, "code") ||
        std::ranges::any_of(node.names,
                            [](const std::string& t) { return one_time_code_name(t); }) ||
        std::ranges::any_of(node.hints, [](const std::string& t) { return one_time_code_name(t); });
    out.emplace_back(std::move(node));
  }
  return out;
}

std::string_view browser_act_error_text(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTexts = {{
      {"disabled", "That element is disabled or read-only."},
      {"not_found", "No element matches that sel now. Read the page again with browser_read."},
      {"no_option", "That dropdown has no option with that text or value."},
      {"not_select", "select works only on a dropdown (a select element)."},
      {"secret_field", kNeverFillsSecrets},
      {"bad_selector", "That sel is not a valid selector. Use one from browser_read."},
      {"not_checkbox", "check and uncheck work only on checkboxes, radios and switches."},
      {"radio_uncheck", "A radio button cannot be unchecked: check another one."},
      {"not_text_field", "set works only on text fields and text areas."},
      {"did_not_change", "The page did not take the change."},
  }};
  for (const auto& [known, text] : kTexts) {
    if (known == code) return text;
  }
  return "The page refused this action.";
}

BrowserActResult browser_act_result(const json::Value& actions, const json::Value& page) {
  const json::Value* steps = tool_arg_member(page, "steps");
  const bool has_steps = steps != nullptr && steps->is_array();
  BrowserActResult out;
  json::Value entries = json::Value::array();
  for (std::size_t index = 0; index < actions.size(); ++index) {
    json::Value entry = {{"i", index + 1}, {"do", actions[index]["do"]}};
    if (out.first_open != 0) {
      entry["status"] = "not_started";
    } else if (!has_steps || index >= steps->size()) {
      entry["status"] = "unknown";
      out.first_open = index + 1;
    } else {
      const json::Value& step = (*steps)[index];
      const std::string* status = string_member(step, "status");
      if (status != nullptr && *status == "delivered") {
        entry["status"] = "delivered";
        ++out.delivered;
      } else {
        const std::string* code = string_member(step, "error");
        entry["status"] = "failed";
        entry["error"] = std::string(browser_act_error_text(code != nullptr ? *code : ""));
        out.first_open = index + 1;
      }
    }
    entries.push_back(std::move(entry));
  }
  out.result = json::Value{{"steps", std::move(entries)}, {"delivered", out.delivered}};
  if (out.first_open == 0) out.result["note"] = "Done. Read the page with browser_read to check.";
  return out;
}

ToolAnswer browser_act_answer(const json::Value& actions, const json::Value& page) {
  BrowserActResult act = browser_act_result(actions, page);
  if (act.first_open == 0) return tool_result_json(act.result);
  return std::unexpected(invalid(fmt::format(
      "Action {} of {} did not complete; {} before it were delivered. Do not repeat this call: "
      "read the page with browser_read and continue from the first action that did not run.\n{}",
      act.first_open, actions.size(), act.delivered, tool_json_text(act.result))));
}

}  // namespace tessary::computer
