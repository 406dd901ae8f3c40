/*
 * Saves the bound vaults of a store as one sealed JSON file and restores them when a person is
 * attached. Writing copies the vaults under a lock, sends the copy through one shared emitter into
 * a plaintext buffer, then seals and writes that buffer. Reading goes the other way: open the
 * blob, check the header, pull the JSON apart, compare the owner, then rebuild the vaults and
 * their index. A load sets the attachment (path, owner, key) that a later persist is passed. Locks
 * are taken in the order persist_mutex, vaults_mutex, bind_seq_mutex.
 */
#include "masking/persist/vault_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <system_error>
#include <utility>

#include "base/file_read_all.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/os_error_text.hpp"
#include "masking/turkish/folding.hpp"
#include "token_store/atomic_file_write.hpp"
#include "token_store/private_folder.hpp"
#include "token_store/sealed_blob.hpp"
#include "token_store/token_store_error.hpp"

namespace tessary::masking {

namespace {

constexpr std::string_view kVaultTarget = "app_lib::masking::vault";
constexpr std::string_view kPersistTarget = "app_lib::masking::persist";

// Counts what AppendSink would append, by the same calls.
struct CountSink {
  std::size_t size = 0;
  void raw(std::string_view text) { size += text.size(); }
  void text(std::string_view value) {
    // The two quotation marks. The escaped text is then added to the same total, so `Ali` counts
    // 5.
    size += 2;
    json::json_string_escaped_length(value, size);
  }
};

// Keeps a reference and only appends, so the file header can already stand in the string before
// the JSON.
struct AppendSink {
  std::string& out;
  void raw(std::string_view text) { out.append(text); }
  void text(std::string_view value) { json::write_string(out, value); }
};

// The one description of the file's JSON. Counting and writing both run through it, so a changed
// field alters the reserved length and the output together. The keys must stay those that
// SnapshotReader looks up.
template <class Sink>
void snapshot_emit(Sink& sink, const Snapshot& snapshot) {
  sink.raw("{\"owner\":");
  sink.text(snapshot.owner);
  sink.raw(",\"vaults\":[");
  for (std::size_t i = 0; i < snapshot.vaults.size(); ++i) {
    const VaultRecord& record = snapshot.vaults[i];
    if (i > 0) sink.raw(",");
    sink.raw("{\"id\":");
    sink.text(record.id);
    sink.raw(",\"disc\":");
    sink.text(record.disc);
    sink.raw(",\"conversationId\":");
    sink.text(record.conversation_id);
    sink.raw(",\"orgId\":");
    sink.text(record.org_id);
    sink.raw(",\"entries\":[");
    for (std::size_t j = 0; j < record.entries.size(); ++j) {
      if (j > 0) sink.raw(",");
      // An entry is a bare pair, placeholder first, which is the order entries() fills them in.
      sink.raw("[");
      sink.text(record.entries[j].placeholder);
      sink.raw(",");
      sink.text(record.entries[j].original);
      sink.raw("]");
    }
    sink.raw("]}");
  }
  sink.raw("]}");
}

// Pull reading of the snapshot. Every failure makes the whole document unreadable. Unescaped
// strings go through `scratch`, reserved to the document's length so it never reallocates and is
// wiped once at the end.
class SnapshotReader {
 public:
  explicit SnapshotReader(std::string_view json) : reader_(json) {
    scratch_.reserve(json.size() + 1);
  }
  ~SnapshotReader() { zeroize_bytes(scratch_); }
  SnapshotReader(const SnapshotReader&) = delete;
  SnapshotReader& operator=(const SnapshotReader&) = delete;

  // finish() must succeed too: a complete object followed by `x` gives none.
  std::optional<Snapshot> read() {
    Snapshot snapshot;
    if (!read_snapshot(snapshot) || !reader_.finish()) return std::nullopt;
    return snapshot;
  }

 private:
  // Checks the kind first, so a null or a number fails here. The value is copied out at once
  // because the next string or key reuses scratch_. A template, since ids are std::string and
  // entry texts are VaultText.
  template <class Text>
  bool text(Text& out) {
    const auto kind = reader_.peek();
    if (!kind || *kind != json::ValueKind::kString) return false;
    const auto value = reader_.read_string(scratch_);
    if (!value) return false;
    out.assign(value->data(), value->size());
    return true;
  }

  bool entries(VaultRecord& record) {
    const auto kind = reader_.peek();
    if (!kind || *kind != json::ValueKind::kArray || !reader_.begin_array()) return false;
    for (;;) {
      const auto more = reader_.next_element();
      // next_element has three outcomes: no value for an error, true for one more item, false for
      // the closing bracket.
      if (!more) return false;
      if (!*more) return true;
      VaultEntry& entry = record.entries.emplace_back();
      const auto pair = reader_.peek();
      if (!pair || *pair != json::ValueKind::kArray || !reader_.begin_array()) return false;
      for (VaultText* part : {&entry.placeholder, &entry.original}) {
        const auto next = reader_.next_element();
        if (!next || !*next || !text(*part)) return false;
      }
      // The pair must close here. A third text fails at this check, a missing second one in the
      // loop above.
      const auto end = reader_.next_element();
      if (!end || *end) return false;
    }
  }

  // The record's fields in the file's order, by index.
  bool record_field(VaultRecord& record, int index) {
    switch (index) {
      case 0:
        return text(record.id);
      case 1:
        return text(record.disc);
      case 2:
        return text(record.conversation_id);
      case 3:
        return text(record.org_id);
      default:
        return entries(record);
    }
  }

  // Index 0 is the owner and index 1 the list of vaults, as in read_snapshot's kKeys.
  bool snapshot_field(Snapshot& snapshot, int index) {
    if (index == 0) return text(snapshot.owner);
    const auto kind = reader_.peek();
    if (!kind || *kind != json::ValueKind::kArray || !reader_.begin_array()) return false;
    for (;;) {
      const auto more = reader_.next_element();
      if (!more) return false;
      if (!*more) return true;
      if (!read_record(snapshot.vaults.emplace_back())) return false;
    }
  }

  // An object with exactly the given keys (others skipped) or an array of their values in order.
  template <std::size_t N, class Field>
  bool record_form(const std::array<std::string_view, N>& keys, Field field) {
    const auto kind = reader_.peek();
    if (!kind) return false;
    if (*kind == json::ValueKind::kArray) {
      if (!reader_.begin_array()) return false;
      // Too few values fail inside the loop, too many after it. With N = 2, `["h"]` stops at i = 1
      // and `["h",[],1]` at the closing check.
      for (std::size_t i = 0; i < N; ++i) {
        const auto next = reader_.next_element();
        if (!next || !*next || !field(static_cast<int>(i))) return false;
      }
      const auto end = reader_.next_element();
      return end && !*end;
    }
    if (*kind != json::ValueKind::kObject || !reader_.begin_object()) return false;
    std::array<bool, N> seen{};
    for (;;) {
      const auto key = reader_.next_key(scratch_);
      if (!key) return false;
      if (!*key) break;
      // The key is turned into an index before its value is read, since that read reuses scratch_.
      const auto known = std::find(keys.begin(), keys.end(), **key);
      if (known == keys.end()) {
        if (!reader_.skip_value()) return false;
        continue;
      }
      const auto index = static_cast<std::size_t>(known - keys.begin());
      // A repeated key is refused instead of letting the last value win.
      if (seen[index]) return false;
      seen[index] = true;
      if (!field(static_cast<int>(index))) return false;
    }
    // A key that did not occur has left its flag false, so a missing one fails the object.
    return std::all_of(seen.begin(), seen.end(), [](bool s) { return s; });
  }

  // The positions in kKeys are the indices record_field switches on and the order of the array
  // form, so the two must change together.
  bool read_record(VaultRecord& record) {
    static constexpr std::array<std::string_view, 5> kKeys = {"id", "disc", "conversationId",
                                                              "orgId", "entries"};
    return record_form(kKeys, [&](int index) { return record_field(record, index); });
  }

  bool read_snapshot(Snapshot& snapshot) {
    static constexpr std::array<std::string_view, 2> kKeys = {"owner", "vaults"};
    return record_form(kKeys, [&](int index) { return snapshot_field(snapshot, index); });
  }

  json::Reader reader_;
  std::string scratch_;
};

// The size is only reported, so an error such as a missing file becomes 0 instead of an exception.
std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// Leaves out unbound vaults, as the file does. Takes vaults_mutex itself; its caller holds just
// persist_mutex at that point.
std::size_t bound_count(VaultStore& store) {
  std::lock_guard map(store.vaults_mutex);
  return static_cast<std::size_t>(std::count_if(store.vaults.begin(), store.vaults.end(),
                                                [](const auto& v) { return v.second.binding; }));
}

void write_failed(const token_store::TokenStoreError& error) {
  log::warn(kVaultTarget, "mask vaults could not be written: {}",
            token_store::token_store_error_display(error));
}

}  // namespace

// Copies, so the vault stays usable. by_original is left out because a load rebuilds it from the
// entries.
std::optional<VaultRecord> mask_vault_snapshot(const MaskVault& vault) {
  if (!vault.binding) return std::nullopt;
  VaultRecord record{
      vault.id, vault.disc, vault.binding->conversation_id, vault.binding->org_id, {}};
  record.entries.reserve(vault.by_placeholder.size());
  for (const auto& [placeholder, original] : vault.by_placeholder) {
    record.entries.push_back({placeholder, original});
  }
  return record;
}

std::size_t snapshot_encoded_length(const Snapshot& snapshot) {
  CountSink sink;
  snapshot_emit(sink, snapshot);
  return sink.size;
}

void snapshot_write(std::string& out, const Snapshot& snapshot) {
  AppendSink sink{out};
  snapshot_emit(sink, snapshot);
}

std::optional<Snapshot> snapshot_read(std::string_view json) {
  SnapshotReader reader(json);
  return reader.read();
}

// Holds vaults_mutex only while copying. Encoding, sealing and disk work run on the copy, so other
// users of the map do not wait for them.
void mask_vaults_persist(VaultStore& store, const VaultAttachment& attachment) {
  Snapshot snapshot{attachment.owner, {}};
  {
    // Ascending bind sequence, so that a restore, which numbers the records in file order,
    // gives each conversation the same current vault.
    std::lock_guard map(store.vaults_mutex);
    // These pointers into the map are used only while the lock is held.
    std::vector<const MaskVault*> bound;
    for (const auto& [id, vault] : store.vaults) {
      if (vault.binding) bound.push_back(&vault);
    }
    std::sort(bound.begin(), bound.end(),
              [](const MaskVault* a, const MaskVault* b) { return a->bind_seq < b->bind_seq; });
    snapshot.vaults.reserve(bound.size());
    // The dereference relies on the filter above: a bound vault always yields a record.
    for (const MaskVault* vault : bound) snapshot.vaults.push_back(*mask_vault_snapshot(*vault));
  }
  // Without the removal, an earlier file would stay and the next load would bring its vaults back.
  if (snapshot.vaults.empty()) {
    mask_vaults_file_remove(attachment.path);
    return;
  }
  if (auto made = token_store::private_folder_create(attachment.path.parent_path()); !made) {
    write_failed(made.error());
    return;
  }

  std::string plaintext;
  // The exact size: 22 header characters, the line feed and the JSON. If the string had to grow,
  // freed buffers would keep copies of the originals that the wipe below cannot reach.
  plaintext.reserve(kVaultFileHeader.size() + 1 + snapshot_encoded_length(snapshot));
  plaintext.append(kVaultFileHeader).push_back('\n');
  snapshot_write(plaintext, snapshot);
  snapshot = {};  // the records' entries are wiped as they go

  token_store::SessionKey key{};
  // The smaller of the two sizes keeps the copy inside both buffers.
  std::copy_n(attachment.key.begin(), std::min(attachment.key.size(), key.size()), key.begin());
  auto sealed = token_store::session_seal(crypto::as_bytes(plaintext), key);
  // Both are wiped before the result is checked, so the failure path clears them as well.
  secure_zero(key.data(), key.size());
  zeroize_bytes(plaintext);
  if (!sealed) {
    write_failed(sealed.error());
    return;
  }
  if (auto written = token_store::atomic_file_write(attachment.path, *sealed); !written) {
    write_failed(written.error());
  }
}

std::optional<Snapshot> mask_vaults_plaintext_read(std::string_view plaintext) {
  // The length test comes first and keeps the index of the line feed inside the text. A bare
  // header of 22 characters is refused here; 23 with a line feed leaves an empty JSON text, which
  // snapshot_read refuses.
  if (plaintext.size() <= kVaultFileHeader.size() || !plaintext.starts_with(kVaultFileHeader) ||
      plaintext[kVaultFileHeader.size()] != '\n') {
    return std::nullopt;
  }
  return snapshot_read(plaintext.substr(kVaultFileHeader.size() + 1));
}

// Holds persist_mutex throughout and leaves `human_id` attached whatever the file holds. A file
// that cannot be read or decoded stays on disk, one of another owner is removed.
VaultLoadResult mask_vaults_load(VaultStore& store, const std::filesystem::path& path,
                                 const token_store::SessionKey& key, std::string_view human_id) {
  std::lock_guard persist(store.persist_mutex);
  // Answers from memory and from the attached path; `path` and `key` are not used here. The ids
  // are compared exactly, so a difference in case means another person.
  if (store.attachment && store.attachment->owner == human_id) {
    return {bound_count(store), file_size_or_zero(store.attachment->path), false};
  }
  if (store.attachment) {
    // Detaches first but keeps the old path, which is still needed to remove the file once the
    // vaults are cleared. If both persons use the same path, the read below then finds no file and
    // starts empty.
    const VaultAttachment previous = *std::exchange(store.attachment, std::nullopt);
    {
      std::lock_guard map(store.vaults_mutex);
      mask_vaults_clear(store.vaults);
    }
    mask_vaults_file_remove(previous.path);
  }

  VaultLoadResult result;
  // Each of the four returns below runs this, so later writes have a path, an owner and a key even
  // when nothing was restored.
  const auto attach = [&] {
    store.attachment =
        VaultAttachment{path, std::string(human_id), SecretBytes(key.data(), key.size())};
  };

  const auto file = file_read_all_bytes(path);
  if (!file) {
    // A missing file is the normal first start and is not logged.
    if (file.error() != ENOENT) {
      log::warn(kPersistTarget, "mask vaults unreadable ({}); starting empty",
                os_error_text(file.error()));
    }
    attach();
    return result;
  }

  std::optional<Snapshot> snapshot;
  if (auto plain = token_store::sealed_blob_open(*file, key)) {
    snapshot = mask_vaults_plaintext_read(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    // The snapshot owns copies of its texts, so the opened bytes can go.
    plain->clear();
  }
  // Reached both when the blob does not open and when its text does not parse.
  if (!snapshot) {
    log::warn(kPersistTarget, "mask vaults did not decrypt/decode; starting empty");
    attach();
    return result;
  }
  if (snapshot->owner != human_id) {
    snapshot.reset();
    mask_vaults_file_remove(path);
    // The size comes from the bytes in memory, as the file has just been removed.
    result = {0, file->size(), true};
    attach();
    return result;
  }

  result.bytes = file->size();
  {
    std::lock_guard map(store.vaults_mutex);
    std::lock_guard seq(store.bind_seq_mutex);
    for (VaultRecord& record : snapshot->vaults) {
      // The map is keyed by id, so a disc has to be searched for. Vaults restored earlier in this
      // loop count too: of two records with one disc, the first wins.
      const bool live =
          store.vaults.contains(record.id) ||
          std::any_of(store.vaults.begin(), store.vaults.end(),
                      [&](const auto& vault) { return vault.second.disc == record.disc; });
      if (live) {
        log::warn(kVaultTarget, "mask vaults: a stored vault's stamp is already live; skipped");
        continue;
      }
      // Taken after the check, so a skipped record uses up no number.
      const std::uint64_t bind_seq = ++store.bind_seq;
      MaskVault vault = mask_vault_create(store, record.id, record.disc);
      // The largest number among the kept entries. With 7 and 12 it ends at 12, and the raised
      // counter gives 13 next, so new placeholders do not repeat restored numbers.
      std::uint32_t highest = 0;
      for (VaultEntry& entry : record.entries) {
        // An unparsable placeholder or an unknown prefix drops this entry alone, not the record.
        const auto parts = placeholder_parse(entry.placeholder);
        if (!parts) continue;
        const auto kind = placeholder_prefix_kind(parts->prefix);
        if (!kind) continue;
        highest = std::max(highest, parts->number);
        // The index key is the kind plus the Turkish lowercase form: `IŞIK` is filed under `ışık`.
        // The plain string is wiped once copied.
        std::string folded = turkish_lowercase(entry.original);
        VaultText folded_text(folded.data(), folded.size());
        zeroize_bytes(folded);
        // If two originals of one kind fold alike, the later placeholder takes the index slot,
        // while by_placeholder keeps both.
        vault.by_original.insert_or_assign(std::pair(*kind, std::move(folded_text)),
                                           entry.placeholder);
        vault.by_placeholder.insert_or_assign(entry.placeholder, std::move(entry.original));
      }
      vault.binding = VaultBinding{std::move(record.conversation_id), std::move(record.org_id)};
      vault.bind_seq = bind_seq;
      vault.restored = true;
      placeholder_counter_raise(store, highest);
      // A separate copy, so that the map key does not refer into the vault being moved from.
      const std::string id = vault.id;
      store.vaults.emplace(id, std::move(vault));
      ++result.vaults;
    }
  }
  // Frees what was not moved out, such as skipped records and dropped entries.
  snapshot.reset();
  attach();
  return result;
}

}  // namespace tessary::masking
