/*
 * Keeps the policy book and the short-lived records of computer use in memory, and stores the book
 * as a sealed file. Start-up loads the book, installs the hooks and then announces the change;
 * later changes are made in memory first and saved by a separate step. State is changed under its
 * locks, while hooks, events and file writes come after the book's lock is released. The stop
 * counter and the switch-call number let a late enabling call find out that it has been overtaken.
 */
#include "computer/computer_state.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/file_read_all.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/unix_time.hpp"
#include "computer/escape.hpp"
#include "computer/identity.hpp"
#include "computer/session_end.hpp"
#include "platform/device_name.hpp"
#include "token_store/atomic_file_write.hpp"
#include "token_store/private_folder.hpp"
#include "token_store/sealed_blob.hpp"
#include "token_store/token_store_error.hpp"

namespace tessary::computer {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto bytes = file_read_all(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Each failure on the way (no folder, no key, an unreadable file, a seal that does not open, text
// that does not parse) ends in an empty book, in which nobody is enabled.
PolicyBook load_book(const ComputerEnvironment& environment) {
  if (!environment.data_dir || environment.keys == nullptr) return {};
  auto folder = environment.data_dir();
  if (!folder) return {};
  auto key = environment.keys->get();
  if (!key) return {};
  auto sealed = read_file(*folder / kPolicyFileName);
  if (!sealed) return {};
  auto opened = token_store::sealed_blob_open(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()),
      *key);
  if (!opened) return {};
  auto book = policy_file_parse(
      std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  return book ? std::move(*book) : PolicyBook{};
}

}  // namespace

std::optional<std::string> own_exe_path() {
  std::error_code error;
  const std::filesystem::path own = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return std::nullopt;
  std::string text = own.string();
  // The path is kept as text for later use, so one that is not valid UTF-8 counts as unknown.
  if (!text::utf8_validate(text)) return std::nullopt;
  if (auto stripped = strip_verbatim_prefix(text)) return std::string(*stripped);
  return text;
}

ComputerState::ComputerState(ComputerEnvironment environment)
    : started_at(unix_time_secs()), own_exe(own_exe_path()), environment_(std::move(environment)) {}

async::Clock& ComputerState::clock() const {
  return environment_.clock != nullptr ? *environment_.clock : async::system_clock();
}

// The first hook stays: a second call returns false and changes nothing. An empty function does
// not count as set.
bool ComputerState::acting_hook_set(std::function<void(const std::optional<ActingRecord>&)> hook) {
  std::lock_guard lock(once_mutex_);
  if (acting_hook_) return false;
  acting_hook_ = std::move(hook);
  return true;
}

// Returns a copy, so the caller runs the hook without holding once_mutex_ and the hook may itself
// call back into the state.
std::function<void(const std::optional<ActingRecord>&)> ComputerState::acting_hook() const {
  std::lock_guard lock(once_mutex_);
  return acting_hook_;
}

bool ComputerState::in_use_hook_set(std::function<void(const EscapeEvent&)> hook) {
  std::lock_guard lock(once_mutex_);
  if (in_use_hook_) return false;
  in_use_hook_ = std::move(hook);
  return true;
}

std::function<void(const EscapeEvent&)> ComputerState::in_use_hook() const {
  std::lock_guard lock(once_mutex_);
  return in_use_hook_;
}

bool ComputerState::device_name_set(std::string name) {
  std::lock_guard lock(once_mutex_);
  if (device_name_) return false;
  device_name_ = std::move(name);
  return true;
}

std::optional<std::string> ComputerState::device_name() const {
  std::lock_guard lock(once_mutex_);
  return device_name_;
}

// The lock lasts until the copy is made, so the snapshot is consistent but may be out of date as
// soon as the caller has it.
PolicyBook policy_book_snapshot(ComputerState& state) { return *state.book.lock(); }

bool policy_book_person_enabled(ComputerState& state, const std::optional<std::string>& person_id) {
  if (!person_id) return false;
  auto book = state.book.lock();
  auto found = book->people.find(*person_id);
  return found != book->people.end() && found->second.enabled;
}

namespace {

// The save's steps; the caller holds the save lock.
std::expected<void, std::string> save_locked(ComputerState& state, const PolicyBook& book) {
  // Each step returns its own error text, and the file is touched only by the last one, so a
  // missing key or a failed seal leaves the stored book as it was.
  const ComputerEnvironment& environment = state.environment();
  std::optional<std::filesystem::path> folder;
  if (environment.data_dir) folder = environment.data_dir();
  if (!folder) return std::unexpected(std::string("no app data folder"));
  using token_store::token_store_error_display;
  if (auto made = token_store::private_folder_create(*folder); !made) {
    return std::unexpected(token_store_error_display(made.error()));
  }
  if (environment.keys == nullptr) return std::unexpected(std::string("no storage key"));
  auto key = environment.keys->get();
  if (!key) return std::unexpected(token_store_error_display(key.error()));
  const std::string plaintext = policy_file_plaintext(book);
  auto sealed = token_store::session_seal(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()),
      *key);
  if (!sealed) return std::unexpected(token_store_error_display(sealed.error()));
  if (auto written = token_store::atomic_file_write(*folder / kPolicyFileName, *sealed); !written) {
    return std::unexpected(token_store_error_display(written.error()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> computer_policy_save(ComputerState& state,
                                                      const PolicyBook& book) {
  // Writes the book it is given, which need not be the one in memory.
  std::lock_guard lock(state.save_mutex);
  return save_locked(state, book);
}

std::expected<void, std::string> computer_book_save(ComputerState& state) {
  std::lock_guard lock(state.save_mutex);
  // The snapshot is taken inside the save lock. Taken before it, a slower caller could write an
  // older book over a newer one. The lock order is therefore save lock, then book, so do not call
  // this while holding the book.
  return save_locked(state, policy_book_snapshot(state));
}

void computer_emit_changed(ComputerState& state) {
  // Works on a snapshot so that the callbacks below run without the book's lock. The event carries
  // no data; listeners read the status afresh.
  const PolicyBook book = policy_book_snapshot(state);
  const bool anyone =
      std::ranges::any_of(book.people, [](const auto& entry) { return entry.second.enabled; });
  const ComputerEnvironment& environment = state.environment();
  if (environment.tray_stop_enabled) environment.tray_stop_enabled(anyone);
  if (environment.emit) environment.emit(kChangedEvent, "null");
}

void computer_emit_acting(ComputerState& state, const std::optional<ActingRecord>& record) {
  const ComputerEnvironment& environment = state.environment();
  if (!environment.emit) return;
  // No record means that nobody is acting any more, which is sent as a plain null instead of an
  // object.
  if (!record) {
    environment.emit(kActingEvent, "null");
    return;
  }
  std::string payload;
  json::ObjectWriter object(payload);
  json::write_string(object.key("agentId"), record->agent_id);
  json::write_string(object.key("appName"), record->app_name);
  // Closing completes the JSON object, so it must come before the payload is sent.
  object.close();
  environment.emit(kActingEvent, payload);
}

void computer_set_acting(ComputerState& state, std::optional<ActingRecord> record) {
  {
    auto acting = state.acting.lock();
    // An unchanged record ends here, so the hook hears changes only, not repeats.
    if (*acting == record) return;
    *acting = record;
  }
  // Called after the lock is released, so a hook that reads the acting record does not block on
  // it.
  if (auto hook = state.acting_hook()) hook(record);
}

bool computer_stop_by_person(ComputerState& state) {
  {
    // Switching off, clearing and the counter's bump happen under one hold of the book's lock. An
    // enabling call thus either comes first and is switched off here, or comes later and sees the
    // new count. The other two locks are taken while the book is held, which sets their order.
    auto book = state.book.lock();
    for (auto& [id, person] : book->people) person.enabled = false;
    state.allowed_now.lock(book)->clear();
    state.asks.lock(book)->clear();
    state.stop_counter.bump();
  }
  state.ledger.lock()->clear();
  computer_end_cursor_session(state);
  // Needs the book's lock released above, because the save takes it again for its snapshot.
  auto saved = computer_book_save(state);
  log::info(kLogTarget, "computer: stopped by the person");
  computer_emit_changed(state);
  // Checked only after the news has gone out: a failed save does not undo the stop in memory, it
  // only changes the result.
  if (!saved) {
    log::error(kLogTarget, "computer: stop did not reach disk: {}", saved.error());
    return false;
  }
  return true;
}

// The count must be read before the work that leads here. If the caller read 4 and a stop has
// since moved the counter, the values differ and nothing is enabled. This changes memory only;
// computer_book_save stores it.
bool computer_person_enable_if_unstopped(ComputerState& state, std::string_view person_id,
                                         std::uint64_t expected_stop_count,
                                         std::optional<std::uint64_t> switch_call) {
  {
    auto book = state.book.lock();
    if (state.stop_counter.value() != expected_stop_count) return false;
    // A newer switch call wins: if calls 7 and 8 have begun, call 7 is refused even when it
    // arrives last. Without a number this test is skipped.
    if (switch_call && !computer_switch_call_latest(state, *switch_call)) return false;
    auto found = book->people.find(person_id);
    if (found == book->people.end()) {
      found = book->people.emplace(std::string(person_id), PersonPolicy{}).first;
    }
    found->second.enabled = true;
  }
  // Bumped after the lock is released, so whoever wakes on the signal can read the book at once,
  // and only when the person was really enabled.
  state.policy_signal.bump();
  return true;
}

std::uint64_t computer_switch_call_begin(ComputerState& state) {
  // fetch_add gives the value before the addition, so one is added to get this call's number: a
  // counter at 7 yields 8, and call 7 is no longer the latest.
  return state.switch_calls.fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool computer_switch_call_latest(const ComputerState& state, std::uint64_t switch_call) {
  return state.switch_calls.load(std::memory_order_acquire) == switch_call;
}

void computer_approvals_reset(ComputerState& state) {
  // The epoch moves first, so anyone who finds the lists emptied by this reset can already see the
  // new epoch. The three locks are taken one after another, not together, and the book is left
  // alone: people stay enabled.
  state.reset_epoch.fetch_add(1, std::memory_order_acq_rel);
  state.ledger.lock()->clear();
  state.allowed_now.lock()->clear();
  state.asks.lock()->clear();
  state.policy_signal.bump();
}

void computer_in_use_touch(ComputerState& state, std::optional<std::string> agent_name) {
  bool began = false;
  {
    auto in_use = state.in_use.lock();
    // Only the first touch since the last clear reports a beginning; later ones just move the time
    // forward, and their agent name is not used.
    began = !in_use->has_value();
    *in_use = state.clock().steady_now();
  }
  if (!began) return;
  if (auto hook = state.in_use_hook()) hook(EscapeUseBegan{std::move(agent_name)});
}

void computer_in_use_clear(ComputerState& state) {
  bool ended = false;
  {
    auto in_use = state.in_use.lock();
    // Remembered before the reset, so that clearing twice reports a single end.
    ended = in_use->has_value();
    in_use->reset();
  }
  if (!ended) return;
  if (auto hook = state.in_use_hook()) hook(EscapeUseEnded{});
}

bool app_record_matches(const AppRecord& record, std::string_view person_id,
                        std::string_view agent_id, std::string_view app_id, std::string_view path) {
  // Person and agent must match exactly, while the application's id and path ignore ASCII case:
  // "Mail.app" equals "mail.APP", but letters outside ASCII must be identical. Both id and path
  // have to agree.
  return record.person_id == person_id && record.agent_id == agent_id &&
         text::ascii_iequal(record.app.id, app_id) && text::ascii_iequal(record.app.path, path);
}

bool app_record_expired(const AppRecord& record, std::chrono::steady_clock::time_point now) {
  // The end is inclusive: a record is already expired at the very moment of expires_at.
  return now >= record.expires_at;
}

void ask_record(ComputerState& state, std::string person_id, std::string agent_id, AllowedApp app,
                std::chrono::steady_clock::time_point now) {
  // An ask is stored without the lasting permission, whatever the caller passed in.
  app.always = false;
  auto asks = state.asks.lock();
  // Clears expired asks and any earlier one for the same person, agent and application, so asking
  // again renews the lifetime instead of adding a duplicate. It must run before the push below,
  // which moves the strings compared here.
  std::erase_if(*asks, [&](const AppRecord& ask) {
    return app_record_expired(ask, now) ||
           app_record_matches(ask, person_id, agent_id, app.id, app.path);
  });
  asks->push_back(
      AppRecord{std::move(person_id), std::move(agent_id), std::move(app), now + kAskLifetime});
}

// The state is held by reference across the wait, so the caller must keep it alive until the
// coroutine ends.
boost::asio::awaitable<void> computer_state_load(ComputerState& state,
                                                 std::optional<std::string> device_name,
                                                 StoreLoadedWait store_loaded) {
  // The file is read and opened before the book's lock is taken, so readers are not held up by it.
  PolicyBook book = load_book(state.environment());
  *state.book.lock() = std::move(book);
  if (device_name) state.device_name_set(std::move(*device_name));
  if (state.environment().data_dir) {
    if (auto folder = state.environment().data_dir()) {
      claims_startup_load(state, *folder, unix_time_secs());
    }
  }
  computer_end_cursor_session(state);
  // The hook refers to the state that stores it, so it takes no ownership. If one was set earlier,
  // that one stays.
  state.acting_hook_set(
      [&state](const std::optional<ActingRecord>& record) { computer_emit_acting(state, record); });
  escape_hook_install(state);
  // The front end reads the status once it hears the news; the status names the stored
  // connection, so the store must be in first.
  if (store_loaded) co_await store_loaded();
  computer_emit_changed(state);
}

void computer_state_load_start(std::shared_ptr<ComputerState> state, StoreLoadedWait store_loaded) {
  // The captured pointer keeps the state alive while the load runs. The lambda itself is handed to
  // co_spawn, which keeps it, and so its captures, until the coroutine finishes; it must not be
  // called here instead.
  auto load = [state, store_loaded = std::move(store_loaded)]() -> boost::asio::awaitable<void> {
    co_await computer_state_load(*state, platform::device_display_name(), store_loaded);
  };
  if (state->environment().executor) {
    boost::asio::co_spawn(state->environment().executor, std::move(load), boost::asio::detached);
  } else {
    // Without an executor the load runs on this thread, and the function returns only when the
    // context has no work left.
    boost::asio::io_context here;
    boost::asio::co_spawn(here, std::move(load), boost::asio::detached);
    here.run();
  }
}

}  // namespace tessary::computer
