/*
 * Handles links of the application's own schemes, in two separate halves. One registers the
 * executable with the desktop: it writes an application entry, then names that entry as the
 * default in mimeapps.list. The other takes a link from a command line, checks it against the
 * configured schemes and keeps it as the current link, which pages read through "get_current" or
 * learn of by event. The current link is one value for the whole process, guarded by a mutex; a
 * launch without a link leaves it alone.
 */
#include "shell/plugins/deep_link.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

#include "base/file_contents_replace.hpp"
#include "base/file_read_all.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "net/url/url.hpp"

namespace tessary::shell::plugins {
namespace {

constexpr std::string_view kDefaultGroup = "[Default Applications]";

std::expected<std::filesystem::path, std::string> xdg_dir(const EnvLookup& env,
                                                          std::string_view name,
                                                          std::string_view home_suffix) {
  // A relative path counts as unset: XDG_DATA_HOME="data" with HOME="/home/u" gives
  // "/home/u/.local/share".
  if (auto value = env(name);
      value && !value->empty() && std::filesystem::path(*value).is_absolute()) {
    return std::filesystem::path(*value);
  }
  if (auto home = env("HOME");
      home && !home->empty() && std::filesystem::path(*home).is_absolute()) {
    return std::filesystem::path(*home) / home_suffix;
  }
  return std::unexpected(fmt::format("neither {} nor HOME names an absolute folder", name));
}

// '\r' is included so that headers and keys of a file with CRLF line ends still match.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Builds both the MimeType items of the entry and the keys in mimeapps.list, which have to agree
// for the desktop to match them.
std::string handler_key(std::string_view scheme) {
  return "x-scheme-handler/" + std::string(scheme);
}

// The file's text; empty where there is no file.
std::expected<std::string, std::string> read_if_present(const std::filesystem::path& path) {
  auto text = file_read_all(path);
  if (text) return std::move(*text);
  // ENOTDIR means a parent in the path is not a folder; it reads as empty too, and the later write
  // reports the trouble.
  if (text.error() == ENOENT || text.error() == ENOTDIR) return std::string();
  return std::unexpected(fmt::format("cannot read {}", path.string()));
}

// Dotfile set-ups often make these files links to a copy kept elsewhere: the link's target is
// replaced, so the link stays, and the file keeps its permission bits.
std::expected<void, std::string> replace(const std::filesystem::path& path, std::string_view text) {
  const ReplaceOptions kOptions{.create_mode = 0600,
                                .keep_existing_mode = true,
                                .follow_links = true,
                                .refuse_unwritable = false,
                                .sync_folder = false};
  return own_file_replace(path, text, kOptions);
}

}  // namespace

Plugin deep_link_plugin(std::vector<std::string> launch_args) {
  Plugin plugin;
  plugin.name = std::string(kDeepLinkPluginName);
  // The link that started this copy is its current link from the start, as a later launch's is.
  plugin.setup = [launch_args =
                      std::move(launch_args)](App& app) -> std::expected<void, std::string> {
    // A launch without a link is no error, and returning one would end the application.
    deep_link_take_launch_link(app.context(), launch_args);
    return {};
  };
  plugin.invoke_handler = [](Invoke& call) {
    if (call.command != "get_current") return false;
    const std::optional<std::string> current = deep_link_current();
    if (!current) {
      call.reply.ok_json("null");
      return true;
    }
    // Goes through the JSON writer, since a link may hold quotes or backslashes that would break
    // the array.
    std::string out = "[";
    json::write_string(out, *current);
    call.reply.ok_json(out + "]");
    return true;
  };
  return plugin;
}

// Walks the settings one level at a time and returns the empty list at the first level that is
// absent or of the wrong type. In the array itself, entries that are not strings are skipped, so
// ["a", 1] gives only "a".
std::vector<std::string> deep_link_schemes(const Context& context) {
  std::vector<std::string> schemes;
  auto settings = context.plugin_settings.find(std::string(kDeepLinkPluginName));
  if (settings == context.plugin_settings.end()) return schemes;
  auto value = json::parse(settings->second);
  if (!value || !value->is_object()) return schemes;
  auto desktop = value->find("desktop");
  if (desktop == value->end() || !desktop->is_object()) return schemes;
  auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return schemes;
  for (const auto& scheme : *list) {
    if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
  }
  return schemes;
}

// Works in two passes, since a reader of the entry unescapes twice: first the string value, then
// the quoted argument. A '$' becomes "\$" in the first pass and "\\$" in the second; one backslash
// in the path ends up as four.
std::string desktop_exec_argument(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A lone '%' would start a field code such as "%u".
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string deep_link_desktop_file_name(std::string_view identifier) {
  return std::string(identifier) + "-deep-link.desktop";
}

// The "%u" stands outside the quoted executable, so the desktop passes the opened link as an
// argument of its own, which gives the two-element command line that deep_link_of accepts.
std::string deep_link_desktop_entry(std::string_view name, std::string_view executable,
                                    std::span<const std::string> schemes) {
  std::string mime_types;
  for (const std::string& scheme : schemes) mime_types += handler_key(scheme) + ";";
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\nNoDisplay=true\n"
      "MimeType={}\n",
      name, desktop_exec_argument(executable), mime_types);
}

std::string mimeapps_with_defaults(std::string_view existing, std::span<const std::string> schemes,
                                   std::string_view desktop_file) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(existing)};
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));

  // One flag for each scheme, set when the group already has a line for it; schemes still unset
  // get a new line afterwards.
  std::vector<bool> placed(schemes.size(), false);
  std::optional<std::size_t> group;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (line.starts_with('[')) {
      // Later groups, such as "[Added Associations]", may carry the same keys with another meaning
      // and must not be changed.
      if (group) break;  // the end of the group
      if (line == kDefaultGroup) group = i;
      continue;
    }
    if (!group) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    for (std::size_t s = 0; s < schemes.size(); ++s) {
      if (key == handler_key(schemes[s])) {
        lines[i] = handler_key(schemes[s]) + "=" + std::string(desktop_file);
        placed[s] = true;
      }
    }
  }
  std::vector<std::string> missing;
  for (std::size_t s = 0; s < schemes.size(); ++s) {
    if (!placed[s]) missing.push_back(handler_key(schemes[s]) + "=" + std::string(desktop_file));
  }
  if (!group) {
    // A blank line sets the new group apart, unless the text is empty or already ends with one.
    if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back(kDefaultGroup);
    lines.insert(lines.end(), missing.begin(), missing.end());
  } else {
    // `group` is still the right index, because lines have only been changed in place so far.
    // Right below the header, the new lines are inside the group whatever follows.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*group) + 1, missing.begin(),
                 missing.end());
  }
  std::string out;
  // Each line gets its '\n' back, so a last line without a line end gains one.
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Both folders are resolved before the first write, so an unusable environment changes no file.
std::expected<void, std::string> deep_link_register(std::string_view identifier,
                                                    std::string_view name,
                                                    std::span<const std::string> schemes,
                                                    const std::filesystem::path& executable,
                                                    const EnvLookup& env) {
  auto data = xdg_dir(env, "XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  auto config = xdg_dir(env, "XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  const std::string desktop_file = deep_link_desktop_file_name(identifier);
  // The entry comes first: if this fails, mimeapps.list is untouched and names no entry that was
  // not written.
  if (auto written = replace(*data / "applications" / desktop_file,
                             deep_link_desktop_entry(name, executable.string(), schemes));
      !written) {
    return written;
  }
  const std::filesystem::path mimeapps = *config / "mimeapps.list";
  auto existing = read_if_present(mimeapps);
  // Going on with empty text for an unreadable file would replace the user's other defaults.
  if (!existing) return std::unexpected(existing.error());
  return replace(mimeapps, mimeapps_with_defaults(*existing, schemes, desktop_file));
}

std::expected<void, std::string> deep_link_register_all(const Context& context) {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("cannot name the running executable: " + error.message());
  const std::vector<std::string> schemes = deep_link_schemes(context);
  return deep_link_register(context.config.identifier, context.config.product_name, schemes,
                            executable, process_env);
}

namespace {

struct CurrentLink {
  std::mutex mutex;
  std::optional<std::string> url;
};

CurrentLink& current_link() {
  static CurrentLink link;
  return link;
}

}  // namespace

std::optional<std::string> deep_link_of(const std::vector<std::string>& args,
                                        std::span<const std::string> schemes) {
  if (args.size() != 2) return std::nullopt;
  // The pages get the link as a JSON string: it must be text.
  std::string link = text::utf8_lossy(args[1]);
  auto url = net::Url::parse(link);
  if (!url) return std::nullopt;
  if (std::ranges::find(schemes, url->scheme) == schemes.end()) return std::nullopt;
  // The text is returned as given, not rebuilt from the parsed URL, which serves only for the
  // scheme check.
  return link;
}

std::string deep_link_new_url_payload(std::string_view url) {
  std::string payload = "[";
  json::write_string(payload, url);
  payload += "]";
  return payload;
}

bool deep_link_take_launch_link(const Context& context, const std::vector<std::string>& args) {
  const auto url = deep_link_of(args, deep_link_schemes(context));
  if (!url) return false;
  CurrentLink& link = current_link();
  std::lock_guard lock(link.mutex);
  link.url = *url;
  return true;
}

void deep_link_handle_args(const App& app, const std::vector<std::string>& args) {
  if (!deep_link_take_launch_link(app.context(), args)) return;
  // The value is present: the call above has just set it, and nothing here resets it. That call
  // has also released the mutex, which deep_link_current locks again; holding it across both would
  // deadlock.
  app.emit(kNewUrlEvent, deep_link_new_url_payload(*deep_link_current()));
}

// Returns a copy made under the lock, so the caller can use it after another launch has replaced
// the link.
std::optional<std::string> deep_link_current() {
  CurrentLink& link = current_link();
  std::lock_guard lock(link.mutex);
  return link.url;
}

}  // namespace tessary::shell::plugins
