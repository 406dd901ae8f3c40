/*
 * Finds placeholders such as "[KISI_3_BCDFGHJK]" in a text, looks up their originals in the mask
 * vaults, and attaches, binds, prunes and forgets those vaults. The _apply functions do the work
 * on a VaultStore and return plain values; the coroutines move their arguments into a job, await
 * it on the blocking pool and turn its result into a JSON answer. Reconciling, forgetting and
 * binding take persist_mutex first, then vaults_mutex for the map edit alone, and rewrite the file
 * afterwards. Lookups take only vaults_mutex and return copies, since a vault may be gone once
 * that lock is released.
 */
#include "masking/commands/vault_commands.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "base/async/blocking.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"

namespace tessary::masking {

namespace {

// The tests capture log lines by this target and compare its text, so a change here must be made
// there too.
constexpr std::string_view kCommandsTarget = "app_lib::masking::commands";
// Reconciling keeps conversations whose id starts like this, listed or not; forgetting does not
// look at the prefix and removes them too.
constexpr std::string_view kSpacePrefix = "conv_space_";

// Counts the accepted characters from `pos` on, stopping at the end of the text; 0 when the first
// one is refused or `pos` is the end. Callers check the length against their own range.
std::size_t run_of(std::string_view text, std::size_t pos, bool (*accept)(char)) {
  std::size_t end = pos;
  while (end < text.size() && accept(text[end])) ++end;
  return end - pos;
}

// One match of "\[((?:U_)?[A-Za-z]{2,12})_([0-9]{1,10})(?:_([A-Za-z]{4,16}))?\]" starting at
// `pos`. The classes and the separators never overlap, so each run is taken whole or the match
// fails; no backtracking can find another.
struct PlaceholderMatch {
  // One past the closing bracket, where the search for the next placeholder goes on.
  std::size_t end = 0;
  std::string_view prefix;  // group 1, with its "U_" tag
  std::string_view number;  // group 2
  // Group 3 without its "_"; empty when the placeholder ends right after its number. The views
  // here point into the searched text and must not outlive it.
  std::optional<std::string_view> disc;
};

// `pos` must be a valid index, as text[pos] is read unchecked; mask_names_apply passes only what
// find() returned. Letters are accepted in either case, while the "U_" tag must be upper case:
// "[u_kisi_3]" fails because its first run is the single letter "u".
std::optional<PlaceholderMatch> placeholder_match_at(std::string_view text, std::size_t pos) {
  if (text[pos] != '[') return std::nullopt;
  std::size_t at = pos + 1;
  const std::size_t prefix_start = at;
  if (text.substr(at).starts_with("U_")) at += 2;
  const std::size_t letters = run_of(text, at, text::is_ascii_letter);
  if (letters < 2 || letters > 12) return std::nullopt;
  at += letters;
  if (at >= text.size() || text[at] != '_') return std::nullopt;
  PlaceholderMatch match;
  match.prefix = text.substr(prefix_start, at - prefix_start);
  ++at;
  const std::size_t digits = run_of(text, at, text::is_ascii_digit);
  // A longer run fails instead of being cut: eleven digits are no placeholder at all, not one of
  // ten digits with a rest.
  if (digits < 1 || digits > 10) return std::nullopt;
  match.number = text.substr(at, digits);
  at += digits;
  // Once a "_" follows the number, the letters after it are required, so "[KISI_3_]" fails. The 4
  // to 16 accepted here is wider than the 8 a vault lookup needs: "[KISI_3_BCDFGHJKL]" matches,
  // yet ends up unresolved.
  if (at < text.size() && text[at] == '_') {
    ++at;
    const std::size_t disc = run_of(text, at, text::is_ascii_letter);
    if (disc < 4 || disc > 16) return std::nullopt;
    match.disc = text.substr(at, disc);
    at += disc;
  }
  if (at >= text.size() || text[at] != ']') return std::nullopt;
  match.end = at + 1;
  return match;
}

}  // namespace

bool text_is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // utf8_decode_at moves `pos` past the character it read, which is what ends this loop.
    if (!text::is_white_space(text::utf8_decode_at(text, pos))) return false;
  }
  return true;
}

std::optional<std::string> mask_text_size_check(std::string_view text) {
  // A text of exactly the limit passes. The KB in the sentence are rounded down, so one byte over
  // the limit still reads as 2048 KB.
  if (text.size() <= kMaskTextLimit) return std::nullopt;
  return fmt::format(
      "that text is {} KB; masking handles up to {} KB at a time — split it and mask each part "
      "into the same session",
      text.size() / 1024, kMaskTextLimit / 1024);
}

std::expected<VaultLoadResult, std::string> mask_vaults_attach_apply(
    VaultStore& store, std::string_view human_id,
    const std::expected<std::filesystem::path, std::string>& data_dir,
    const SessionKeySource& key) {
  // The checks run from person to folder to key, so the key source is asked only when there is a
  // person and a folder to use the key for.
  if (text_is_blank(human_id)) {
    return std::unexpected(std::string("no signed-in person to keep masking sessions for"));
  }
  if (!data_dir) return std::unexpected(data_dir.error());
  auto session_key = key();
  if (!session_key) {
    return std::unexpected(token_store::token_store_error_display(session_key.error()));
  }
  const VaultLoadResult result =
      mask_vaults_load(store, *data_dir / kVaultFileName, *session_key, human_id);
  // Wipes this function's copy of the key as soon as loading is done with it; the returns above
  // leave before a key is held.
  secure_zero(session_key->data(), session_key->size());
  log::info(kCommandsTarget, "mask vaults: {} conversation vault(s) read, file {} bytes{}",
            result.vaults, result.bytes,
            result.discarded ? " (another person's — deleted unread)" : "");
  return result;
}

// An empty list counts as "no conversation is left": every restored vault of the organization
// goes, save those under the kept prefix.
std::uint64_t mask_vaults_reconcile_apply(VaultStore& store, std::string_view org_id,
                                          const std::vector<std::string>& conversation_ids) {
  const std::set<std::string, std::less<>> listed(conversation_ids.begin(), conversation_ids.end());
  // Held from the edit through the file write, so no other call here can change and write in
  // between. Every function that needs both locks takes this one first; taking them the other way
  // round could deadlock.
  std::lock_guard persist(store.persist_mutex);
  std::uint64_t removed = 0;
  {
    std::lock_guard map(store.vaults_mutex);
    for (auto it = store.vaults.begin(); it != store.vaults.end();) {
      const MaskVault& vault = it->second;
      // The loop steps on before the entry may be removed, since removal would leave an iterator
      // to it dangling.
      const auto current = it++;
      // Only vaults marked restored are candidates. One bound during this run stays even if the
      // caller's list does not name its conversation.
      if (!vault.restored || !vault.binding || vault.binding->org_id != org_id) continue;
      const std::string& conversation = vault.binding->conversation_id;
      if (conversation.starts_with(kSpacePrefix) || listed.contains(conversation)) continue;
      mask_vault_remove(store.vaults, current);
      ++removed;
    }
  }
  // With no attachment there is no file to write to, so the change stays in memory. The map lock
  // has already ended with the block above.
  if (removed > 0 && store.attachment) mask_vaults_persist(store, *store.attachment);
  return removed;
}

std::uint64_t mask_vault_forget_apply(VaultStore& store, std::string_view conversation_id) {
  std::lock_guard persist(store.persist_mutex);
  std::uint64_t removed = 0;
  {
    std::lock_guard map(store.vaults_mutex);
    for (auto it = store.vaults.begin(); it != store.vaults.end();) {
      const auto current = it++;
      // `binding` refers into the entry and must not be used after the removal below.
      const auto& binding = current->second.binding;
      if (!binding || binding->conversation_id != conversation_id) continue;
      mask_vault_remove(store.vaults, current);
      ++removed;
    }
  }
  if (removed > 0 && store.attachment) mask_vaults_persist(store, *store.attachment);
  return removed;
}

bool mask_vault_bind_apply(VaultStore& store, std::string_view vault_id,
                           std::string conversation_id, std::string org_id) {
  std::lock_guard persist(store.persist_mutex);
  {
    std::lock_guard map(store.vaults_mutex);
    const auto vault = store.vaults.find(std::string(vault_id));
    // An unknown id returns before anything is written, so a failed bind leaves the file as it
    // was.
    if (vault == store.vaults.end()) return false;
    mask_vault_binding_apply(store, vault->second,
                             VaultBinding{std::move(conversation_id), std::move(org_id)});
  }
  if (store.attachment) mask_vaults_persist(store, *store.attachment);
  return true;
}

// Several vaults can be bound to one conversation, so all are visited and the latest bind wins,
// whatever the order of the map. The id is copied out while the lock still protects the vault it
// belongs to.
std::optional<std::string> mask_vault_current(VaultStore& store, std::string_view conversation_id) {
  std::lock_guard map(store.vaults_mutex);
  const MaskVault* current = nullptr;
  for (const auto& [id, vault] : store.vaults) {
    if (!vault.binding || vault.binding->conversation_id != conversation_id) continue;
    if (!current || vault.bind_seq > current->bind_seq) current = &vault;
  }
  if (!current) return std::nullopt;
  return current->id;
}

namespace {

// The disc a placeholder names: exactly 8 letters A-Z after its last "_".
std::optional<std::string_view> placeholder_disc(std::string_view placeholder) {
  // "[KISI_3_BCDFGHJK]" gives "BCDFGHJK"; "[KISI_3]" gives nothing, because what follows its last
  // "_" is "3". Lower case is refused, so a caller must upper-case the placeholder first, as
  // mask_names_apply does; placeholder_resolve passes it on as it came.
  if (placeholder.size() < 2 || !placeholder.starts_with('[') || !placeholder.ends_with(']')) {
    return std::nullopt;
  }
  const std::string_view inside = placeholder.substr(0, placeholder.size() - 1);
  const auto last = inside.rfind('_');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view disc = inside.substr(last + 1);
  if (disc.size() != 8 ||
      !std::all_of(disc.begin(), disc.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::nullopt;
  }
  return disc;
}

// The placeholder's original in the vault of `disc`, with no sweep.
std::optional<std::string> placeholder_lookup(VaultStore& store, std::string_view placeholder,
                                              std::string_view disc) {
  // A vault is kept under "mv_" + its disc, so the disc names the one vault to look in.
  std::lock_guard map(store.vaults_mutex);
  const auto vault = store.vaults.find(std::string("mv_").append(disc));
  // The key alone is not taken as proof: the vault's own disc must agree as well.
  if (vault == store.vaults.end() || vault->second.disc != disc) return std::nullopt;
  const auto found = vault->second.by_placeholder.find(placeholder);
  if (found == vault->second.by_placeholder.end()) return std::nullopt;
  // Only a hit counts as use. A placeholder with the right disc but an unknown number does not
  // extend the vault's life.
  vault->second.last_use = store.clock.steady_now();
  return std::string(found->second.data(), found->second.size());
}

}  // namespace

std::optional<std::string> placeholder_resolve(VaultStore& store, std::string_view placeholder) {
  const auto disc = placeholder_disc(placeholder);
  if (!disc) return std::nullopt;
  // The sweep must come before the lookup: a hit refreshes last_use, which would revive a vault
  // that is already due to go.
  mask_vault_store_sweep(store);
  return placeholder_lookup(store, placeholder, *disc);
}

// Each match is normalised, checked for a repeat and then looked up, so its original is fetched at
// most once and it lands in either `names` or `unresolved`.
std::expected<MaskNames, std::string> mask_names_apply(VaultStore& store, std::string_view text) {
  if (auto too_large = mask_text_size_check(text)) return std::unexpected(std::move(*too_large));
  MaskNames out;
  std::set<std::string, std::less<>> unresolved_seen;
  bool swept = false;
  for (std::size_t pos = text.find('['); pos != std::string_view::npos;) {
    const auto match = placeholder_match_at(text, pos);
    if (!match) {
      // Moves on by one character only, because the failed bracket may stand right before a real
      // placeholder: in "[[EPOSTA_9_BCDFGHJK]]" the second one matches.
      pos = text.find('[', pos + 1);
      continue;
    }
    // Set before the `continue`s below, so that skipping a match still moves the loop forward.
    pos = text.find('[', match->end);
    const std::string prefix = text::ascii_upper(match->prefix);
    // Right shape but unknown prefix, such as "[FOO_3_BCDFGHJK]": it is ordinary text and goes in
    // neither list.
    if (!placeholder_prefix_kind(prefix)) continue;
    // The number stays as written, so "[KISI_03_BCDFGHJK]" and "[KISI_3_BCDFGHJK]" are two
    // placeholders, while a difference in case alone makes no second one.
    std::string normalised = "[" + prefix + "_" + std::string(match->number);
    if (match->disc) normalised += "_" + text::ascii_upper(*match->disc);
    normalised += "]";
    if (out.names.contains(normalised) || unresolved_seen.contains(normalised)) continue;
    // One sweep serves the whole text: a sweep visits every vault, and sweeping again for
    // each placeholder would make a long answer cost its placeholders times the vaults.
    std::optional<std::string> original;
    // Without an 8-letter disc there is no vault to look in, so the placeholder is unresolved and
    // causes no sweep.
    if (const auto disc = placeholder_disc(normalised)) {
      if (!swept) mask_vault_store_sweep(store);
      swept = true;
      original = placeholder_lookup(store, normalised, *disc);
    }
    if (original) {
      out.names.emplace(std::move(normalised), std::move(*original));
    } else {
      // Inserted as a copy first, since the next line moves the string away.
      unresolved_seen.insert(normalised);
      out.unresolved.push_back(std::move(normalised));
    }
  }
  return out;
}

std::string mask_names_json(const MaskNames& names) {
  std::string out;
  json::ObjectWriter reply(out);
  json::ObjectWriter object(reply.key("names"));
  for (const auto& [placeholder, original] : names.names) {
    json::write_string(object.key(placeholder), original);
  }
  // The inner object is closed before the outer one gets its next key, as both writers append to
  // the same string.
  object.close();
  json::ArrayWriter list(reply.key("unresolved"));
  for (const std::string& placeholder : names.unresolved) {
    json::write_string(list.element(), placeholder);
  }
  list.close();
  reply.close();
  return out;
}

boost::asio::awaitable<shell::Outcome> mask_vaults_attach(std::string human_id,
                                                          std::shared_ptr<VaultStore> store,
                                                          shell::App app) {
  const auto paths = app.paths();
  // Starts as an error, the one from app.paths() if it failed, and becomes the folder only when
  // the paths are known. An error is not reported here but by mask_vaults_attach_apply, after its
  // check of the person.
  std::expected<std::filesystem::path, std::string> data_dir =
      std::unexpected(paths ? std::string() : paths.error());
  if (paths) data_dir = paths->app_data_dir;
  auto job = [store, human_id = std::move(human_id), data_dir = std::move(data_dir)] {
    // The key is fetched when the job calls this, so that work runs on the blocking pool too.
    const SessionKeySource key = [] { return token_store::session_key_get(); };
    return mask_vaults_attach_apply(*store, human_id, data_dir, key);
  };
  const auto result = co_await async::run_blocking(std::move(job));
  if (!result) co_return std::unexpected(shell::error_sentence(result.error()));
  std::string out;
  json::ObjectWriter reply(out);
  json::write_u64(reply.key("vaults"), result->vaults);
  json::write_u64(reply.key("bytes"), result->bytes);
  reply.key("discarded").append(result->discarded ? "true" : "false");
  reply.close();
  co_return shell::Answer::raw_json(std::move(out));
}

boost::asio::awaitable<shell::Outcome> mask_vaults_reconcile(
    std::string org_id, std::vector<std::string> conversation_ids,
    std::shared_ptr<VaultStore> store) {
  // The job owns its strings and its own share of the store, so it does not depend on the
  // coroutine's parameters.
  auto job = [store, org_id = std::move(org_id), ids = std::move(conversation_ids)] {
    return mask_vaults_reconcile_apply(*store, org_id, ids);
  };
  const std::uint64_t removed = co_await async::run_blocking(std::move(job));
  co_return shell::Answer::raw_json(std::to_string(removed));
}

boost::asio::awaitable<shell::Outcome> mask_vault_forget_conversation(
    std::string conversation_id, std::shared_ptr<VaultStore> store) {
  auto job = [store, conversation_id = std::move(conversation_id)] {
    return mask_vault_forget_apply(*store, conversation_id);
  };
  const std::uint64_t removed = co_await async::run_blocking(std::move(job));
  co_return shell::Answer::raw_json(std::to_string(removed));
}

boost::asio::awaitable<shell::Outcome> mask_vault_bind(std::string vault_id,
                                                       std::string conversation_id,
                                                       std::string org_id,
                                                       std::shared_ptr<VaultStore> store) {
  // `mutable` lets the job move its captured strings on into the binding; without it they would be
  // const and be copied.
  auto job = [store, vault_id = std::move(vault_id), conversation_id = std::move(conversation_id),
              org_id = std::move(org_id)]() mutable {
    return mask_vault_bind_apply(*store, vault_id, std::move(conversation_id), std::move(org_id));
  };
  const bool bound = co_await async::run_blocking(std::move(job));
  co_return shell::Answer::raw_json(bound ? "true" : "false");
}

shell::Outcome mask_vault_for_conversation(std::string conversation_id,
                                           std::shared_ptr<VaultStore> store) {
  const auto current = mask_vault_current(*store, conversation_id);
  // No bound vault is a normal answer, JSON null, and not an error.
  if (!current) return shell::Answer::null();
  std::string out;
  json::write_string(out, *current);
  return shell::Answer::raw_json(std::move(out));
}

shell::Outcome mask_lease_release(std::string vault_id, std::string lease_id,
                                  std::shared_ptr<VaultStore> store) {
  return shell::Answer::raw_json(mask_vault_lease_release(*store, vault_id, lease_id) ? "true"
                                                                                      : "false");
}

boost::asio::awaitable<shell::Outcome> mask_names(std::string text,
                                                  std::shared_ptr<VaultStore> store) {
  auto job = [store, text = std::move(text)] { return mask_names_apply(*store, text); };
  const auto names = co_await async::run_blocking(std::move(job));
  // The one failure mask_names_apply reports is a text over the size limit.
  if (!names) co_return std::unexpected(shell::error_sentence(names.error()));
  co_return shell::Answer::raw_json(mask_names_json(*names));
}

}  // namespace tessary::masking
