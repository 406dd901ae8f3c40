/*
 * Turns a page's log call into one line of the program's log. The handler checks the payload from
 * the outside in (JSON, object, level, message, location) and stops at the first fault, so a
 * refused call writes nothing. What passes is mapped to a facade level and a target, written if
 * the filter lets it through, and answered null.
 */
#include "shell/plugins/log_plugin.hpp"

#include <utility>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace tessary::shell::plugins {
namespace {

// The error goes out as JSON text, so the message is quoted and escaped first.
void refuse(Reply& reply, std::string_view message) {
  std::string text;
  json::write_string(text, message);
  reply.err(std::move(text));
}

}  // namespace

std::optional<log::Level> page_log_level(std::int64_t level) {
  switch (level) {
    case 1:
      return log::Level::kTrace;
    case 2:
      return log::Level::kDebug;
    case 3:
      return log::Level::kInfo;
    case 4:
      return log::Level::kWarn;
    case 5:
      return log::Level::kError;
    default:
      return std::nullopt;
  }
}

std::string page_log_target(std::optional<std::string_view> location) {
  std::string target(kPageLogTarget);
  // An empty location counts as none, which avoids a bare "webview:".
  if (location && !location->empty()) {
    target += ':';
    target += *location;
  }
  return target;
}

Plugin log_plugin() {
  Plugin plugin;
  plugin.name = std::string(kLogPluginName);
  plugin.invoke_handler = [](Invoke& call) {
    // False leaves the reply untouched; every path below answers it and returns true.
    if (call.command != "log") return false;
    if (!call.payload.is_json()) {
      refuse(call.reply, "command log expected a JSON object, not a bytes payload");
      return true;
    }
    auto args = json::parse(call.payload.json_text);
    if (!args || !args->is_object()) {
      refuse(call.reply, "command log expected a JSON object");
      return true;
    }
    const auto level = args->find("level");
    const auto message = args->find("message");
    const auto location = args->find("location");
    // A level of the wrong type, such as "info", gets the same answer as an absent one.
    if (level == args->end() || !level->is_number_integer()) {
      refuse(call.reply, "command log missing required key level");
      return true;
    }
    const std::optional<log::Level> parsed = page_log_level(level->get<std::int64_t>());
    if (!parsed) {
      refuse(call.reply, "invalid args `level` for command `log`: expected 1 to 5");
      return true;
    }
    if (message == args->end() || !message->is_string()) {
      refuse(call.reply, "command log missing required key message");
      return true;
    }
    // Views the string inside args, so args must live until the target is built.
    std::optional<std::string_view> where;
    if (location != args->end() && !location->is_null()) {
      if (!location->is_string()) {
        refuse(call.reply, "invalid args `location` for command `log`: expected a string");
        return true;
      }
      where = location->get_ref<const std::string&>();
    }
    // The facade escapes and bounds both texts: a page's line stays one line.
    const std::string target = page_log_target(where);
    // A line the filter drops is still answered null, so the page cannot tell the difference.
    if (log::enabled(*parsed, target)) {
      log::write(*parsed, target, message->get_ref<const std::string&>());
    }
    call.reply.ok_json("null");
    return true;
  };
  return plugin;
}

}  // namespace tessary::shell::plugins
