/*
 * Pins down which application window may call which command. The tests read two generated views of
 * the permission data: the catalogue of named permissions, and the table that maps each command
 * key to its grants. Structural tests check naming, sorting and the shape of grants, while exact
 * totals catch an entry gained or lost anywhere. Sample commands then show who holds what. A
 * deliberate change to the permission data usually has to change the totals here too.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::config {
namespace {

using Windows = std::vector<std::string_view>;

// The result points into the table of app_acl() and is null when the key has no entry.
const shell::AclEntry* find_allow(std::string_view key) {
  const auto& allow = app_acl().allow;
  const auto it = std::find_if(allow.begin(), allow.end(),
                               [&](const shell::AclEntry& e) { return e.key == key; });
  return it == allow.end() ? nullptr : &*it;
}

// The labels of every grant of `entry`, in grant order.
Windows granted_to(const shell::AclEntry& entry) {
  Windows labels;
  for (const shell::Grant& grant : entry.grants) {
    labels.insert(labels.end(), grant.windows.begin(), grant.windows.end());
    labels.insert(labels.end(), grant.webviews.begin(), grant.webviews.end());
  }
  return labels;
}

// Each application permission must name exactly one command, either allowed or denied, and its
// identifier must follow from that command: "boot_stage" gives "allow-boot-stage" or
// "deny-boot-stage".
TEST(Permissions, ApplicationNamespaceHasAnAllowAndADenyPerCommand) {
  std::set<std::string_view> commands;
  std::set<std::string> identifiers;
  std::size_t count = 0;
  for (const Permission& p : permission_catalogue()) {
    if (p.ns != kAppAclNamespace) continue;
    ++count;
    ASSERT_EQ(p.allow.size() + p.deny.size(), 1u) << p.identifier;
    const std::string_view command = p.allow.empty() ? p.deny[0] : p.allow[0];
    commands.insert(command);
    std::string dashed(command);
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    EXPECT_EQ(p.identifier, (p.allow.empty() ? "deny-" : "allow-") + dashed);
    identifiers.emplace(p.identifier);
  }
  EXPECT_EQ(count, 314u);
  // An identifier is fixed by its command and by allow or deny, so 157 commands can form at most
  // 314 of them. Reaching 314 distinct ones proves that every command has both.
  EXPECT_EQ(identifiers.size(), 314u);
  EXPECT_EQ(commands.size(), 157u);

  // Every application command is in the table, and nothing else without the plugin prefix.
  std::set<std::string_view> app_keys;
  for (const shell::AclEntry& entry : app_acl().allow) {
    if (!entry.key.starts_with("plugin:")) app_keys.insert(entry.key);
  }
  // Set equality works both ways: an application command without a grant fails, and so does a
  // granted key without a catalogue permission.
  EXPECT_EQ(app_keys, commands);
}

TEST(Permissions, TablesAreSortedAndEveryGrantIsLocalWithOneLabel) {
  const shell::Acl& acl = app_acl();
  EXPECT_EQ(acl.allow.size(), 301u);
  EXPECT_TRUE(acl.deny.empty());
  for (std::size_t i = 1; i < acl.allow.size(); ++i) {
    // Strictly less, so this rules out duplicate keys as well as wrong order.
    EXPECT_LT(acl.allow[i - 1].key, acl.allow[i].key);
  }
  constexpr std::string_view kWindowOrder[] = {"main", "menubar", "source"};
  for (const shell::AclEntry& entry : acl.allow) {
    ASSERT_FALSE(entry.grants.empty()) << entry.key;
    for (const shell::Grant& grant : entry.grants) {
      EXPECT_EQ(grant.context, shell::ExecutionContext::kLocal) << entry.key;
      // One label per grant means that a command open to several windows has several grants. The
      // two checks below require "menubar" to be granted as a webview and the other labels as
      // windows.
      EXPECT_EQ(grant.windows.size() + grant.webviews.size(), 1u) << entry.key;
      if (!grant.webviews.empty()) {
        EXPECT_EQ(grant.webviews[0], "menubar") << entry.key;
      }
      if (!grant.windows.empty()) {
        EXPECT_NE(grant.windows[0], "menubar") << entry.key;
      }
    }
    const Windows labels = granted_to(entry);
    // Labels are compared by their position in kWindowOrder, not alphabetically. A label missing
    // from that list ranks after all the known ones.
    EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end(), [&](auto a, auto b) {
      return std::find(std::begin(kWindowOrder), std::end(kWindowOrder), a) <
             std::find(std::begin(kWindowOrder), std::end(kWindowOrder), b);
    })) << entry.key;
    // The order check accepts equal neighbours, so a label granted twice is caught here by the
    // smaller size of the set.
    EXPECT_EQ(std::set<std::string_view>(labels.begin(), labels.end()).size(), labels.size())
        << entry.key;
  }
}

TEST(Permissions, CommandsPerWindow) {
  std::map<std::string_view, std::size_t> per_window;
  std::size_t app_main_only = 0;
  for (const shell::AclEntry& entry : app_acl().allow) {
    const Windows labels = granted_to(entry);
    for (std::string_view label : labels) ++per_window[label];
    // Counts a command only when "main" is its sole label; one shared with another window compares
    // unequal.
    if (labels == Windows{"main"} && !entry.key.starts_with("plugin:")) ++app_main_only;
  }
  // A command counts once for each window that holds it, so the totals overlap. The table has 301
  // keys and "main" holds 300; the one it lacks is "plugin:window|set_title", listed for "source"
  // alone in the samples below.
  EXPECT_EQ(per_window, (std::map<std::string_view, std::size_t>{
                            {"main", 300}, {"menubar", 145}, {"source", 123}}));
  // The other 28 of the 157 application commands are shared between "main" and at least one more
  // window.
  EXPECT_EQ(app_main_only, 129u);
}

TEST(Permissions, GrantsOfSampleCommands) {
  struct Case {
    std::string_view key;
    Windows windows;
  };
  const Case cases[] = {
      {"boot_stage", {"main", "menubar", "source"}},
      {"ui_pong", {"main", "menubar", "source"}},
      {"gateway_request", {"main", "menubar"}},
      {"hide_menubar_window", {"main", "menubar"}},
      {"close_source_window", {"main", "source"}},
      {"ipc_raw_body_probe", {"main", "source"}},
      {"open_source_window", {"main"}},
      {"updater_is_enabled", {"main"}},
      {"work_stream_unsubscribe", {"main"}},
      {"plugin:app|shell_version", {"main", "menubar", "source"}},
      {"plugin:app|version", {"main", "menubar", "source"}},
      {"plugin:log|log", {"main", "menubar", "source"}},
      {"plugin:store|get_store", {"main", "menubar", "source"}},
      {"plugin:window|title", {"main", "menubar", "source"}},
      {"plugin:menu|set_as_windows_menu_for_nsapp", {"main", "menubar", "source"}},
      {"plugin:notification|notify", {"main", "menubar"}},
      {"plugin:notification|register_listener", {"main", "menubar"}},
      {"plugin:deep-link|get_current", {"main"}},
      {"plugin:dialog|save", {"main"}},
      {"plugin:opener|reveal_item_in_dir", {"main"}},
      {"plugin:process|restart", {"main"}},
      {"plugin:updater|download_and_install", {"main"}},
      {"plugin:window|close", {"main"}},
      {"plugin:window|set_badge_count", {"main"}},
      {"plugin:window|set_title", {"source"}},
  };
  for (const Case& c : cases) {
    const shell::AclEntry* entry = find_allow(c.key);
    // Stops before the null pointer would be dereferenced on the next line.
    ASSERT_NE(entry, nullptr) << c.key;
    EXPECT_EQ(granted_to(*entry), c.windows) << c.key;
  }
  // Names that must not work as keys. Among them, a permission identifier such as
  // "allow-boot-stage" is not a command, and the "core:" of a namespace does not appear in a key:
  // it is "plugin:app|version".
  for (std::string_view absent :
       {"plugin:global-shortcut|register", "plugin:opener|default", "plugin:single-instance|focus",
        "plugin:core:app|version", "allow-boot-stage"}) {
    EXPECT_EQ(find_allow(absent), nullptr) << absent;
  }
}

TEST(Permissions, OpenerGlobalScope) {
  const auto& scopes = app_acl().global_scopes;
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0].plugin, "opener");
  // The comparison includes the order of the patterns, so reordering them in the data fails here.
  EXPECT_EQ(std::vector<std::string_view>(scopes[0].allow.begin(), scopes[0].allow.end()),
            (std::vector<std::string_view>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                           R"({"url":"http://*"})", R"({"url":"https://*"})"}));
  EXPECT_TRUE(scopes[0].deny.empty());
}

}  // namespace
}  // namespace tessary::config
