/*
 * Manages the masking sessions and hands out the numbers for their leases, bindings and
 * placeholders. A new vault gets an unused disc and starts unbound; a binding or a running lease
 * then keeps it from the sweep, which removes idle vaults that have neither. Functions that lock
 * the vault map themselves must not be called with that lock held, because std::mutex is not
 * recursive. Placeholder text is both written and read here, so a change to its form has to be
 * made on both sides.
 */
#include "masking/vault/vault_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/log.hpp"
#include "base/os_error_text.hpp"
#include "base/panic.hpp"
#include "crypto/random.hpp"

namespace tessary::masking {

namespace {

// A decimal number, optionally signed "+", that fits in T; nothing else.
template <class T>
std::optional<T> unsigned_decimal_parse(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tests for overflow before it can happen. For 32 bits, 429496729 followed by 5 passes and
    // gives the maximum, 4294967295; followed by 6 the bound drops to 429496728 and the number is
    // refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace

RandomSource os_random_source() {
  return [](std::span<std::uint8_t> out) { return crypto::random_bytes(out).has_value(); };
}

VaultStore::VaultStore(async::Clock& clock, RandomSource random)
    : clock(clock), random(std::move(random)) {}

MaskVault mask_vault_create(const VaultStore& store, std::string id, std::string disc) {
  MaskVault vault;
  vault.id = std::move(id);
  vault.disc = std::move(disc);
  vault.last_use = store.clock.steady_now();
  return vault;
}

std::string mask_vault_disc_draw(VaultStore& store) {
  // 247 = 13 * 19: bytes below it map evenly onto the alphabet.
  constexpr std::uint8_t kUnbiasedLimit = 247;
  // A disc already in use is thrown away whole and drawn again, until one is free.
  for (;;) {
    std::string disc;
    while (disc.size() < 8) {
      std::array<std::uint8_t, 16> bytes{};
      if (!store.random(bytes)) panic("OS random generator unavailable");
      for (const std::uint8_t byte : bytes) {
        if (disc.size() == 8) break;
        // Bytes 247 to 255 would map onto the first nine letters once more and make them likelier
        // than the rest.
        if (byte >= kUnbiasedLimit) continue;
        disc.push_back(kDiscAlphabet[byte % kDiscAlphabet.size()]);
      }
    }
    bool live = false;
    for (const auto& [id, vault] : store.vaults) {
      if (vault.disc == disc) {
        live = true;
        break;
      }
    }
    if (!live) return disc;
  }
}

std::string mask_vault_open_new(VaultStore& store) {
  // The lock covers both the draw and the insertion, so no other thread can insert a vault with
  // the same disc in between.
  std::lock_guard map(store.vaults_mutex);
  std::string disc = mask_vault_disc_draw(store);
  std::string id = "mv_" + disc;
  store.vaults.insert_or_assign(id, mask_vault_create(store, id, std::move(disc)));
  return id;
}

void mask_vault_store_sweep(VaultStore& store) {
  std::lock_guard map(store.vaults_mutex);
  const SteadyTime now = store.clock.steady_now();
  for (auto it = store.vaults.begin(); it != store.vaults.end();) {
    MaskVault& vault = it->second;
    // Expired leases go first, so a vault whose last lease has just run out can be removed in this
    // same pass.
    std::erase_if(vault.leases, [now](const auto& lease) { return lease.second <= now; });
    // The iterator moves on before the removal, since erasing a map node invalidates the iterators
    // to it.
    const auto current = it++;
    if (!vault.binding && vault.leases.empty() && now - vault.last_use >= kVaultIdleLimit) {
      mask_vault_remove(store.vaults, current);
    }
  }
}

std::uint64_t mask_vault_lease_number_take(VaultStore& store) {
  std::lock_guard seq(store.lease_seq_mutex);
  return ++store.lease_seq;
}

std::string lease_id_text(std::uint64_t number) { return "ml_" + std::to_string(number); }

std::optional<std::uint64_t> lease_id_parse(std::string_view lease_id) {
  if (!lease_id.starts_with("ml_")) return std::nullopt;
  // "ml_7", "ml_+7" and "ml_007" all read as 7, while "ml_" alone is refused.
  return unsigned_decimal_parse<std::uint64_t>(lease_id.substr(3));
}

bool mask_vault_lease_release(VaultStore& store, std::string_view vault_id,
                              std::string_view lease_id) {
  const auto number = lease_id_parse(lease_id);
  if (!number) return false;
  std::lock_guard map(store.vaults_mutex);
  const auto vault = store.vaults.find(std::string(vault_id));
  if (vault == store.vaults.end()) return false;
  // Releasing the same lease a second time, or one the sweep has dropped, erases nothing and gives
  // false.
  return vault->second.leases.erase(*number) == 1;
}

void mask_vault_record_drop(MaskVault& vault) {
  // The allocators zero every node and every text buffer as it is freed.
  vault.by_original.clear();
  vault.by_placeholder.clear();
}

// `vault` is invalid afterwards, so a loop must step past it beforehand, as the sweep does, or
// take begin() afresh, as mask_vaults_clear does.
void mask_vault_remove(VaultMap& vaults, VaultMap::iterator vault) {
  mask_vault_record_drop(vault->second);
  vaults.erase(vault);
}

void mask_vaults_clear(VaultMap& vaults) {
  while (!vaults.empty()) mask_vault_remove(vaults, vaults.begin());
}

bool mask_vault_binding_apply(VaultStore& store, MaskVault& vault, VaultBinding binding) {
  // An unbound vault holds no value and so differs from whatever binding is given. Applying the
  // current binding again uses up no sequence number and leaves bind_seq as it was.
  if (vault.binding == binding) return false;
  std::lock_guard seq(store.bind_seq_mutex);
  vault.bind_seq = ++store.bind_seq;
  vault.binding = std::move(binding);
  return true;
}

std::optional<std::uint32_t> placeholder_number_take(VaultStore& store) {
  // The counter stops at its largest value instead of wrapping: a wrapped number would name a
  // placeholder that is already out in some text.
  std::uint32_t current = store.placeholder_counter.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the limit is tested again on each round. Relaxed order
  // is enough because the atomic exchange alone keeps two callers from getting the same number.
  do {
    if (current == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  } while (!store.placeholder_counter.compare_exchange_weak(current, current + 1,
                                                            std::memory_order_relaxed));
  return current + 1;
}

void placeholder_counter_raise(VaultStore& store, std::uint32_t number) {
  std::uint32_t current = store.placeholder_counter.load(std::memory_order_relaxed);
  // The loop also ends when another thread has raised the counter far enough. With the counter at
  // 5, raising to 9 makes 10 the next number taken; raising to 3 changes nothing.
  while (current < number && !store.placeholder_counter.compare_exchange_weak(
                                 current, number, std::memory_order_relaxed)) {
  }
}

VaultText placeholder_text(std::string_view tag, SpanKind kind, std::uint32_t number,
                           std::string_view disc) {
  // A 32-bit number has at most 10 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  std::array<char, 16> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
  VaultText text;
  // Brackets, underscores and digits take at most 14 of the 24 bytes, which leaves 10 for the
  // kind's prefix before the buffer has to grow.
  text.reserve(tag.size() + disc.size() + 24);
  text.append("[").append(tag).append(kind_placeholder_prefix(kind)).append("_");
  text.append(digits.data(), end).append("_").append(disc).append("]");
  return text;
}

std::optional<PlaceholderParts> placeholder_parse(std::string_view text) {
  if (text.size() < 2 || !text.starts_with('[') || !text.ends_with(']')) return std::nullopt;
  std::string_view inside = text.substr(1, text.size() - 2);
  if (inside.starts_with("U_")) inside.remove_prefix(2);
  // The prefix ends at the first underscore: "[U_KISI_12_X]" leaves "KISI_12_X", which splits into
  // "KISI" and "12_X".
  const auto first = inside.find('_');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = inside.substr(first + 1);
  // Without a second underscore, find gives npos and substr takes the whole rest, so "[KISI_12]"
  // also reads as 12.
  const auto number = unsigned_decimal_parse<std::uint32_t>(rest.substr(0, rest.find('_')));
  if (!number) return std::nullopt;
  // The prefix is a view into `text` and must not outlive it.
  return PlaceholderParts{inside.substr(0, first), *number};
}

std::optional<SpanKind> placeholder_prefix_kind(std::string_view prefix) {
  if (prefix.starts_with("U_")) prefix.remove_prefix(2);
  // The walk relies on the kinds being numbered from 0 to kSpanKindCount - 1 without gaps.
  for (int i = 0; i < kSpanKindCount; ++i) {
    const auto kind = static_cast<SpanKind>(i);
    if (kind_placeholder_prefix(kind) == prefix) return kind;
  }
  return std::nullopt;
}

void mask_vaults_file_remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  log::warn("app_lib::masking::persist", "mask vaults could not be removed: {}",
            os_error_text(errno));
}

}  // namespace tessary::masking
