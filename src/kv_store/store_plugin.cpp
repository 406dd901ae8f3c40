/*
 * Answers a page's key-value commands from JSON objects held in memory and backed by one file per
 * store. The plugin's setup makes a table for the application data folder, and its invoke handler
 * parses the arguments, runs the command on that table and turns the result into a reply. A page
 * first calls "load", which yields an id; the commands on a store's contents then name it as
 * "rid". One mutex covers the table for the whole of a command, file access included, and changes
 * write the full object back.
 */
#include "kv_store/store_plugin.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/file_read_all.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/private_folder.hpp"
#include "crypto/bytes.hpp"
#include "shell/app.hpp"
#include "token_store/atomic_file_write.hpp"

namespace tessary::kv_store {
namespace {

constexpr std::string_view kLog = "tessary::kv_store";

// Tells a missing key from one of the wrong type, since the two have different error texts that
// reach the caller as they are.
std::expected<std::string, std::string> text_member(const json::Value& args, const char* key) {
  const auto member = args.find(key);
  if (member == args.end()) return std::unexpected(fmt::format("missing required key {}", key));
  if (!member->is_string()) {
    return std::unexpected(fmt::format("invalid args `{}`: expected a string", key));
  }
  return member->get<std::string>();
}

std::string json_text(const json::Value& value) { return json::to_json(value); }

}  // namespace

// This list has to agree with the branches in run: a name added here without a branch of its own
// would fall through to the last loop and be answered like "entries".
bool store_command_known(std::string_view command) {
  static constexpr std::string_view kCommands[] = {
      "load",  "get_store", "set",    "get",     "has",    "delete", "clear",
      "reset", "keys",      "values", "entries", "length", "reload", "save"};
  return std::ranges::find(kCommands, command) != std::end(kCommands);
}

bool store_file_name_valid(std::string_view name) {
  // Six characters is the shortest possible name: one character and ".json", as in "a.json".
  if (name.size() < 6 || name.size() > 128 || !name.ends_with(".json") || name.front() == '.') {
    return false;
  }
  // Neither '/' nor '\' is in the set, so a name that passes stays a single component when it is
  // joined to the folder.
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

// Rebuilds the entries from the defaults first, then lays the file over them, so "reload" drops
// whatever was in memory.
std::expected<void, std::string> StoreTable::read(Store& store) {
  store.entries = store.defaults;
  const auto text = file_read_all(store.file);
  if (!text) return {};  // none yet: the defaults
  auto value = json::parse(*text);
  if (!value || !value->is_object()) {
    // Kept until the next change replaces it; the page starts from the defaults.
    log::warn(kLog, "store {} does not hold a JSON object; starting from its defaults",
              store.file.filename().string());
    return {};
  }
  // Keys in the file win over defaults, and defaults the file lacks stay: {"zoom":1} under a file
  // with {"extra":true} gives both keys.
  for (auto& [key, entry] : value->items()) store.entries[key] = std::move(entry);
  return {};
}

std::expected<void, std::string> StoreTable::write(const Store& store) {
  // The folder is made at the first write and not at load, so loading a store that is never
  // changed leaves nothing on disk.
  if (auto made = private_folders_create(folder_); !made) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", folder_.string(),
                    std::error_code(made.error(), std::generic_category()).message()));
  }
  const std::string text = json::to_json(store.entries);
  if (auto written = token_store::atomic_file_write(store.file, crypto::as_bytes(text)); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

// Expects the mutex to be held by run. The name is checked before it is joined to the folder, and
// the arguments are checked before an id is taken.
std::expected<std::string, std::string> StoreTable::load(const json::Value& args) {
  auto path = text_member(args, "path");
  if (!path) return std::unexpected(path.error());
  if (!store_file_name_valid(*path)) {
    return std::unexpected(fmt::format("invalid args `path`: {} is not a store file name",
                                       json_text(json::Value(*path))));
  }
  const std::filesystem::path file = folder_ / *path;
  // A file has one store at most: a second load gets the same id and the entries in memory, and
  // its "defaults" are not looked at. Two stores on one file would overwrite each other's changes.
  for (const auto& [id, store] : stores_) {
    if (store.file == file) return std::to_string(id);
  }
  Store store{.file = file};
  if (const auto defaults = args.find("defaults"); defaults != args.end() && !defaults->is_null()) {
    if (!defaults->is_object())
      return std::unexpected("invalid args `defaults`: expected an object");
    store.defaults = *defaults;
  }
  if (auto done = read(store); !done) return std::unexpected(done.error());
  // Ids start at 1 and are taken only once everything above has succeeded, so a refused load uses
  // up none.
  const std::uint64_t id = next_id_++;
  stores_.emplace(id, std::move(store));
  return std::to_string(id);
}

std::optional<std::expected<std::string, std::string>> StoreTable::run(std::string_view command,
                                                                       const json::Value& args) {
  // None means that the command is not ours, which the handler passes on as not handled; an error
  // means that it is ours but failed.
  if (!store_command_known(command)) return std::nullopt;
  if (!args.is_object()) return std::unexpected(std::string("expected a JSON object"));
  std::lock_guard lock(mutex_);
  if (command == "load") return load(args);
  if (command == "get_store") {
    auto path = text_member(args, "path");
    if (!path) return std::unexpected(path.error());
    const std::filesystem::path file = folder_ / *path;
    for (const auto& [id, store] : stores_) {
      // The name check matters here as well: joining an absolute path replaces the folder, so the
      // full path of a loaded file would otherwise match. A bad name is answered "null", not with
      // an error.
      if (store_file_name_valid(*path) && store.file == file) return std::to_string(id);
    }
    return std::string("null");
  }
  const auto rid = args.find("rid");
  // A negative number, a fraction or a string is refused with the same text as an absent rid.
  if (rid == args.end() || !rid->is_number_unsigned()) {
    return std::unexpected(std::string("missing required key rid"));
  }
  const auto found = stores_.find(rid->get<std::uint64_t>());
  if (found == stores_.end()) {
    return std::unexpected(fmt::format("no store has the id {}", rid->get<std::uint64_t>()));
  }
  Store& store = found->second;
  auto changed = [&]() -> std::expected<std::string, std::string> {
    if (auto written = write(store); !written) return std::unexpected(written.error());
    return std::string("null");
  };
  if (command == "set" || command == "get" || command == "has" || command == "delete") {
    auto key = text_member(args, "key");
    if (!key) return std::unexpected(key.error());
    const auto entry = store.entries.find(*key);
    // An absent key and a stored null both answer "null"; "has" tells them apart.
    if (command == "get") return entry == store.entries.end() ? "null" : json_text(*entry);
    if (command == "has") return entry == store.entries.end() ? "false" : "true";
    if (command == "delete") {
      // Nothing changed, so the file is not written.
      if (entry == store.entries.end()) return std::string("false");
      store.entries.erase(entry);
      if (auto written = write(store); !written) return std::unexpected(written.error());
      return std::string("true");
    }
    // An explicit null is a value and is stored; only a missing "value" member is refused.
    const auto value = args.find("value");
    if (value == args.end()) return std::unexpected(std::string("missing required key value"));
    store.entries[*key] = *value;
    return changed();
  }
  if (command == "clear") {
    store.entries = json::Value::object();
    return changed();
  }
  if (command == "reset") {
    store.entries = store.defaults;
    return changed();
  }
  if (command == "save") return changed();
  if (command == "reload") {
    if (auto done = read(store); !done) return std::unexpected(done.error());
    return std::string("null");
  }
  if (command == "length") return std::to_string(store.entries.size());
  // What is left is "keys", "values" and "entries", which differ only in what they add for a pair;
  // "entries" adds [key, value].
  json::Value list = json::Value::array();
  for (const auto& [key, value] : store.entries.items()) {
    if (command == "keys") {
      list.push_back(key);
    } else if (command == "values") {
      list.push_back(value);
    } else {
      list.push_back(json::Value::array({key, value}));
    }
  }
  return json_text(list);
}

shell::Plugin store_plugin() {
  // The outer pointer is shared by both lambdas and the inner one is filled in by setup, so the
  // handler sees the table although it was created earlier.
  auto table = std::make_shared<std::shared_ptr<StoreTable>>();
  shell::Plugin plugin;
  plugin.name = std::string(kStorePluginName);
  plugin.setup = [table](shell::App& app) -> std::expected<void, std::string> {
    auto paths = app.paths();
    // Without a data folder the store has nowhere to keep its files; its calls are refused.
    if (paths) *table = std::make_shared<StoreTable>(paths->app_data_dir);
    return {};
  };
  plugin.invoke_handler = [table](shell::Invoke& call) {
    auto reply_error = [&](std::string_view message) {
      std::string text;
      // The message is sent as a quoted JSON string, such as "command get no store has the id 9".
      json::write_string(text, fmt::format("command {} {}", call.command, message));
      call.reply.err(std::move(text));
    };
    json::Value args;  // null: refused by every command
    // A payload that is not JSON or does not parse leaves args null, which run answers with
    // "expected a JSON object".
    if (call.payload.is_json()) {
      if (auto parsed = json::parse(call.payload.json_text)) args = std::move(*parsed);
    }
    if (!*table) {
      // Even without a table, a foreign command must come back as not handled instead of getting
      // this plugin's error.
      if (!store_command_known(call.command)) return false;
      reply_error("has no application data folder");
      return true;
    }
    auto answer = (*table)->run(call.command, args);
    if (!answer) return false;
    if (*answer) {
      call.reply.ok_json(std::move(**answer));
    } else {
      reply_error(answer->error());
    }
    return true;
  };
  return plugin;
}

}  // namespace tessary::kv_store
