#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "shell/plugin.hpp"

namespace tessary::kv_store {

inline constexpr std::string_view kStorePluginName = "store";

// One store: a JSON object of keys and values kept in a file of the application data folder.
struct Store {
  std::filesystem::path file;
  json::Value defaults = json::Value::object();
  json::Value entries = json::Value::object();
};

// The loaded stores, by the id that `load` answered. Every change is written to the store's file
// at once (a new file beside it renamed over it), so the file holds what the page last set.
class StoreTable {
 public:
  explicit StoreTable(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Runs one command ("load", "get_store", "set", "get", "has", "delete", "clear", "reset",
  // "keys", "values", "entries", "length", "reload", "save") on its JSON arguments; the answer
  // as a JSON text, or the error's text. None for a command the store does not have.
  std::optional<std::expected<std::string, std::string>> run(std::string_view command,
                                                             const json::Value& args);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::expected<std::string, std::string> load(const json::Value& args);
  std::expected<void, std::string> write(const Store& store);
  std::expected<void, std::string> read(Store& store);

  const std::filesystem::path folder_;
  std::mutex mutex_;
  std::map<std::uint64_t, Store> stores_;
  std::uint64_t next_id_ = 1;
};

// One of the fourteen commands of the store.
bool store_command_known(std::string_view command);

// "path" of a page: one file name ending in ".json", of letters, digits, '-', '_' and '.', not
// starting with '.'; nothing that could leave the folder.
bool store_file_name_valid(std::string_view name);

// The key-value store plugin; its files live in the application data folder
// ($XDG_DATA_HOME/<identifier>, made owner-only when missing).
shell::Plugin store_plugin();

}  // namespace tessary::kv_store
