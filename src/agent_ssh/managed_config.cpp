/*
 * Reads and rewrites the text of the managed SSH config, known_hosts and the user's own ssh config
 * without touching any file. Callers pass in the whole text and store what comes back. A managed
 * block runs from a begin marker line to an end marker line, both naming the agent;
 * parse_managed_blocks turns blocks into values, and the editing functions copy foreign lines
 * through byte for byte. Added lines follow the line ends already in use, where a single CRLF
 * makes the text count as CRLF.
 */
#include "agent_ssh/managed_config.hpp"

#include <algorithm>
#include <cstddef>

#include "agent_ssh/ssh_ids.hpp"
#include "base/text/unicode.hpp"

namespace tessary::agent_ssh {
namespace {

constexpr std::string_view kBeginMarker = "# >>> tessary agent";
constexpr std::string_view kEndMarker = "# <<< tessary agent";

// The text without white space at its end.
std::string_view trim_end(std::string_view text) {
  // Decodes forwards, as white space may be a multi-byte character, and `keep` marks the end of
  // the last other character. For "ab \r\n" it stays at 2; for white space alone it stays at 0.
  std::size_t keep = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = text::utf8_decode_at(text, pos);
    if (!text::is_white_space(c)) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding moves its position on, so it works on a copy and `pos` stays in front of the first
    // character to keep.
    std::size_t next = pos;
    if (!text::is_white_space(text::utf8_decode_at(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim(std::string_view text) { return text::trim_white_space(text); }

// The words of `text` between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  // npos means that no word is open at the moment.
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = text::utf8_decode_at(text, pos);
    if (text::is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A word that reaches the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Lines split at line feeds, one carriage return dropped from the end of each.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    // Text ending in a line feed yields one more, empty line, and empty text yields one empty
    // line. "a\r\nb\n" gives "a", "b" and "".
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Lines that keep their line feeds.
std::vector<std::string_view> split_lines_keeping_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Joining the pieces gives back the same text, which the editing functions rely on. "a\nb"
    // gives "a\n" and "b"; empty text gives none.
    const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

bool has_crlf(std::string_view text) { return text.find("\r\n") != std::string_view::npos; }

}  // namespace

// At most one block is open at a time. A new begin line discards an open block that never reached
// its end line, and an end line closes the open block whatever agent it names.
std::vector<ManagedBlock> parse_managed_blocks(std::string_view text) {
  std::vector<ManagedBlock> blocks;
  std::optional<ManagedBlock> open;
  for (const std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    if (line.starts_with(kBeginMarker)) {
      // For "# >>> tessary agent a key sshk_1" the words are "a", "key" and "sshk_1". Without the
      // word "key" in second place the key id stays empty.
      const auto words = split_white_space(line.substr(kBeginMarker.size()));
      ManagedBlock block;
      if (!words.empty()) block.agent_id = words[0];
      if (words.size() >= 3 && words[1] == "key") block.key_id = words[2];
      open = std::move(block);
      continue;
    }
    if (!open) continue;
    if (line.starts_with(kEndMarker)) {
      // A block lacking either id is skipped. One with a missing or bad alias is returned, and
      // is_valid_managed_block is there to judge it.
      if (!open->agent_id.empty() && !open->key_id.empty()) blocks.push_back(std::move(*open));
      open.reset();
    } else if (line.starts_with("Host ")) {
      open->host_alias = trim(line.substr(5));
    } else if (line.starts_with("User ")) {
      open->ssh_user = std::string(trim(line.substr(5)));
    }
  }
  return blocks;
}

std::optional<std::string_view> managed_block_agent(std::string_view line) {
  constexpr std::string_view kPrefix = "# >>> tessary agent ";
  line = trim_end(line);
  if (!line.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = line.substr(kPrefix.size());
  // Without a space find gives npos and substr takes the whole rest, so "a key sshk_1" and "a"
  // both name agent a.
  return rest.substr(0, rest.find(' '));
}

// Drops each block of the agent from its begin line to its end line. Blank lines around a block
// stay, which render_agent_ssh_block allows for by trimming.
std::string remove_managed_block(std::string_view text, std::string_view agent_id) {
  std::string end_line(kEndMarker);
  end_line += ' ';
  end_line += agent_id;
  std::string out;
  out.reserve(text.size());
  bool dropping = false;
  for (const std::string_view line : split_lines_keeping_ends(text)) {
    if (dropping) {
      // Compares the whole line, so "# <<< tessary agent ab" doesn't end a block of agent a.
      if (trim_end(line) == end_line) {
        dropping = false;
        continue;
      }
      // A block left open ends where the next one begins, as parse_managed_blocks reads a begin
      // line: that block is not ours to drop.
      if (!trim(line).starts_with(kBeginMarker)) continue;
      // No `continue` here: the begin line goes on to the check below, which starts dropping again
      // if it names the same agent and otherwise keeps the line.
      dropping = false;
    }
    if (managed_block_agent(line) == agent_id) {
      dropping = true;
      continue;
    }
    out += line;
  }
  return out;
}

bool is_valid_managed_block(const ManagedBlock& block) {
  return is_valid_host_alias(block.host_alias) && is_valid_key_id(block.key_id);
}

bool alias_held_by_other_agent(std::string_view text, std::string_view host_alias,
                               std::string_view agent_id) {
  for (const ManagedBlock& block : parse_managed_blocks(text)) {
    // Blocks of the agent itself don't count, even if it has several with this alias.
    if (block.agent_id != agent_id && block.host_alias == host_alias) return true;
  }
  return false;
}

std::string render_agent_ssh_block(std::string_view text, const ValidatedKey& key) {
  // A new file starts with CRLF. The choice is made on the text before removal, since the old
  // block may hold the only CRLF.
  const std::string_view eol = text.empty() || has_crlf(text) ? "\r\n" : "\n";
  const std::string removed = remove_managed_block(text, key.agent_id);
  // Trimming and then adding two line ends leaves exactly one blank line before the block, so
  // repeated set-ups don't pile up blank lines. The agent's block moves to the end of the file,
  // and if nothing else is left the header is written again.
  std::string out(trim_end(removed));
  if (out.empty()) out = kManagedConfigHeader;
  out += eol;
  out += eol;
  const auto line = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out += a;
    out += b;
    out += c;
    out += eol;
  };
  line("# >>> tessary agent ", key.agent_id, " key " + key.key_id);
  line("Host ", key.host_alias);
  if (key.ssh_user) line("  User ", *key.ssh_user);
  line("  IdentityFile ~/.ssh/tessary/", key.host_alias);
  line("  IdentitiesOnly yes");
  line("  UserKnownHostsFile ~/.ssh/tessary/known_hosts");
  line("  StrictHostKeyChecking yes");
  // ssh expands '%' tokens in ProxyCommand; "%%" is a literal '%'.
  std::string quoted = "\"";
  // "/opt/100%/t" becomes "/opt/100%%/t". Nothing else is escaped, so a path that
  // is_usable_executable_path refuses, such as one with a quote, must not get this far.
  for (const char c : key.executable) {
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  line("  ProxyCommand ", quoted, " ssh-proxy --agent " + key.agent_id + " --key " + key.key_id);
  line("  ServerAliveInterval 30");
  line("  ServerAliveCountMax 4");
  line("# <<< tessary agent ", key.agent_id);
  return out;
}

std::string remove_known_hosts_lines(std::string_view text, std::string_view host_alias) {
  std::string out;
  out.reserve(text.size());
  for (const std::string_view line : split_lines_keeping_ends(text)) {
    const auto words = split_white_space(line);
    // Compares the whole first word, so "tessary-a" leaves lines of "tessary-a1" alone. Blank
    // lines have no words and are kept.
    if (!words.empty() && words[0] == host_alias) continue;
    out += line;
  }
  return out;
}

std::string update_known_hosts(std::string_view text, std::string_view host_alias,
                               std::span<const std::string> host_keys) {
  std::string out = remove_known_hosts_lines(text, host_alias);
  // A last line without its line feed gets one; after a carriage return that makes a "\r\n",
  // which then ends our lines too, as it will when the file is updated again.
  if (!out.empty() && !out.ends_with('\n')) {
    // "x" gets "\n" and "x\r" becomes "x\r\n"; "a\r\nb" already uses CRLF and so gets "\r\n".
    // Without this the first new entry would join the last old line.
    out += out.ends_with('\r') || !has_crlf(text) ? "\n" : "\r\n";
  }
  // Looks at the original text as well, because the lines just removed may have held its only
  // CRLF.
  const std::string_view eol = has_crlf(text) || out.ends_with("\r\n") ? "\r\n" : "\n";
  for (const std::string& entry : host_keys) {
    out += host_alias;
    out += ' ';
    // The entry may carry its own line end, which would otherwise leave a blank line or a stray
    // carriage return.
    out += trim(entry);
    out += eol;
  }
  return out;
}

// Where the line stands isn't considered, so an Include inside a Host block counts. A
// commented-out line doesn't, as its first word isn't the keyword.
bool has_managed_include(std::string_view config_text) {
  for (const std::string_view raw : split_lines(config_text)) {
    const std::string_view line = trim(raw);
    // The keyword ends at the first white space or '='.
    std::size_t pos = 0;
    // These defaults serve a line with no separator: all of it is keyword and the rest is empty.
    std::size_t keyword_end = line.size();
    std::size_t rest_start = line.size();
    while (pos < line.size()) {
      // `at` lies before the separator and `pos` after it, so the separator belongs to neither
      // part.
      const std::size_t at = pos;
      const char32_t c = text::utf8_decode_at(line, pos);
      if (c == U'=' || text::is_white_space(c)) {
        keyword_end = at;
        rest_start = pos;
        break;
      }
    }
    const std::string_view keyword = line.substr(0, keyword_end);
    // The length of "include". The loop below reads seven characters, so the size has to be
    // checked first.
    if (keyword.size() != 7) continue;
    bool is_include = true;
    for (std::size_t i = 0; i < 7; ++i) {
      char c = keyword[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "include"[i]) is_include = false;
    }
    if (!is_include) continue;
    // One Include may name several files. In `include = "~/.ssh/tessary/config"` the keyword ends
    // at the space, so "=" is a word of its own that matches nothing, and the path after it
    // matches.
    for (std::string_view word : split_white_space(line.substr(rest_start))) {
      while (word.starts_with('"')) word.remove_prefix(1);
      while (word.ends_with('"')) word.remove_suffix(1);
      std::string path(word);
      for (char& c : path) {
        if (c == '\\') c = '/';
      }
      // The second test accepts a written-out home, such as /home/u/.ssh/tessary/config, whoever's
      // home it is.
      if (path == "~/.ssh/tessary/config" || path.ends_with("/.ssh/tessary/config")) return true;
    }
  }
  return false;
}

std::string with_managed_include(std::string_view config_text) {
  const std::string_view eol = has_crlf(config_text) ? "\r\n" : "\n";
  // The line has to come first: after a Host line ssh would apply the Include only to hosts
  // matching that block.
  std::string out(kIncludeLine);
  out += eol;
  if (!config_text.empty()) {
    out += eol;
    out += config_text;
  }
  return out;
}

std::optional<std::string> with_block_user(std::string_view text, std::string_view agent_id,
                                           std::string_view key_id, std::string_view user) {
  const auto blocks = parse_managed_blocks(text);
  // Only the agent's first block decides. A block without a user never equals `user`, so it goes
  // on to get one.
  const auto block = std::ranges::find(blocks, agent_id, &ManagedBlock::agent_id);
  if (block == blocks.end() || block->key_id != key_id || block->ssh_user == user) {
    return std::nullopt;
  }
  const std::string_view eol = has_crlf(text) ? "\r\n" : "\n";
  std::string end_line(kEndMarker);
  end_line += ' ';
  end_line += agent_id;
  std::string out;
  // Room for "  User " (7 bytes) and a line end of up to 2; this affects capacity only.
  out.reserve(text.size() + user.size() + 10);
  bool inside = false;
  for (const std::string_view line : split_lines_keeping_ends(text)) {
    if (!inside) {
      if (managed_block_agent(line) == agent_id) inside = true;
      out += line;
      continue;
    }
    if (trim_end(line) == end_line) {
      inside = false;
      out += line;
      continue;
    }
    const std::string_view content = trim_start(line);
    // The old User line is dropped wherever it stands in the block and the new one follows the
    // Host line, so there is one User line per Host line. Other lines, such as IdentityFile, pass
    // through unchanged.
    if (content.starts_with("User ")) continue;
    out += line;
    if (content.starts_with("Host ")) {
      out += "  User ";
      out += user;
      out += eol;
    }
  }
  return out;
}

}  // namespace tessary::agent_ssh
