#include "crash_reporting/crash_identity.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace tessary::crash_reporting {
namespace {

struct IdentityCell {
  std::shared_mutex mutex;
  CrashIdentity identity;
};

IdentityCell& identity_cell() {
  static IdentityCell* cell = new IdentityCell();  // never destroyed: read by late reports
  return *cell;
}

struct ElectedCell {
  std::mutex mutex;
  std::optional<std::string> value;
};

ElectedCell& elected_cell() {
  static ElectedCell* cell = new ElectedCell();
  return *cell;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

CrashIdentity crash_identity() {
  IdentityCell& cell = identity_cell();
  std::shared_lock lock(cell.mutex);
  return cell.identity;
}

void crash_tag_set(std::string_view key, std::string_view value) {
  IdentityCell& cell = identity_cell();
  std::unique_lock lock(cell.mutex);
  std::erase_if(cell.identity.tags, [&](const auto& tag) { return tag.first == key; });
  cell.identity.tags.emplace_back(std::string(key), std::string(value));
}

void crash_device_id_set(std::optional<std::string> device_id) {
  if (!device_id) return;
  IdentityCell& cell = identity_cell();
  std::unique_lock lock(cell.mutex);
  cell.identity.device_id = std::move(device_id);
}

void crash_human_id_set(std::optional<std::string> human_id) {
  IdentityCell& cell = identity_cell();
  std::unique_lock lock(cell.mutex);
  cell.identity.human_id = std::move(human_id);
}

std::optional<std::string> device_id_to_uuid(std::string_view text) {
  if (text.size() != 36 || !text.starts_with("dev_")) return std::nullopt;
  const std::string_view digits = text.substr(4);
  if (!std::ranges::all_of(digits, is_hex)) return std::nullopt;
  std::string uuid;
  uuid.reserve(36);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid.push_back('-');
    const char c = digits[i];
    uuid.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return uuid;
}

bool human_id_valid(std::string_view text) {
  if (text.size() != 36 || !text.starts_with("hum_")) return false;
  return std::ranges::all_of(
      text.substr(4), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> os_version_text() { return std::nullopt; }

const std::string& webview_version_text() {
  // No web-view runtime reports a version on this platform.
  static const std::string version = "unknown";
  return version;
}

std::string elected_device_id_offer(std::string candidate) {
  ElectedCell& cell = elected_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.value) cell.value = std::move(candidate);
  return *cell.value;
}

std::optional<std::string> elected_device_id() {
  ElectedCell& cell = elected_cell();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

}  // namespace tessary::crash_reporting
