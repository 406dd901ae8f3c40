/*
 * Brings the files of a drop to the page that asks for them, by two routes that share the
 * manager's drop state under drop_mutex. On the first, a delivery and a take meet in pending_drops
 * by drop id: whichever comes first leaves a ready list or a sender there for the other. On the
 * second, a claim uses up the stored native drop and matches its paths against the names, sizes
 * and times the page describes. Tokens are issued against a sign-out generation read earlier, so
 * work begun before a sign-out yields none.
 */
#include "uploads/drop_registry.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "base/async/blocking.hpp"
#include "base/async/deadline.hpp"
#include "base/async/wait_any.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "uploads/wake_watch.hpp"

namespace tessary::uploads {

namespace {

using DropSender = async::OneShotSender<DropList>;

// The last component of a path as given, lossy UTF-8.
std::string final_component(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return text::utf8_lossy(slash == std::string::npos ? path : path.substr(slash + 1));
}

struct Candidate {
  std::string name;
  RegularFile file;
  bool claimed = false;
};

bool claim_matches(const Candidate& candidate, const DroppedFile& claimed) {
  if (candidate.claimed || candidate.name != claimed.name || candidate.file.size != claimed.size ||
      !claimed.last_modified) {
    return false;
  }
  const auto millis = last_modified_millis(candidate.file.last_write);
  if (!millis) return false;
  const auto own = static_cast<std::uint64_t>(*millis);
  const std::uint64_t theirs = *claimed.last_modified;
  // The smaller is taken from the larger because the values are unsigned: 5000 against 6000 gives
  // 1000 and matches, 6001 gives 1001 and does not.
  return (own > theirs ? own - theirs : theirs - own) <= kClaimTimeSlackMillis;
}

DropList claim_match(UploadManager& manager, const std::vector<std::string>& paths,
                     const std::vector<DroppedFile>& files, std::uint64_t snapshot) {
  std::vector<Candidate> candidates;
  for (const std::string& path : paths) {
    // A path that yields no regular file is left out, so a claim for it finds no candidate and
    // gets null.
    if (auto file = require_regular_file(path)) {
      candidates.push_back({final_component(path), std::move(*file)});
    }
  }
  DropList list;
  list.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const DroppedFile& claimed = files[i];
    Candidate* match = nullptr;
    std::size_t matching = 0;
    for (Candidate& candidate : candidates) {
      if (!claim_matches(candidate, claimed)) continue;
      if (match == nullptr) match = &candidate;
      ++matching;
    }
    // Equal claims share equal files in order; a claim that more files match than there are
    // equal claims left to take them cannot tell which file it means.
    std::size_t equal_claims = 0;
    // Counting starts at i because earlier equal claims have had their turn. Two equal files and
    // two equal claims compare 2 with 2, then 1 with 1, and both are served. With a single claim
    // it is 2 against 1, and the claim gets null.
    for (std::size_t j = i; j < files.size(); ++j) {
      const DroppedFile& other = files[j];
      if (other.name == claimed.name && other.size == claimed.size &&
          other.last_modified == claimed.last_modified) {
        ++equal_claims;
      }
    }
    if (match == nullptr || matching > equal_claims) {
      list.emplace_back();
      continue;
    }
    // Marked before the token is issued, so a file whose token fails is not offered to the next
    // equal claim.
    match->claimed = true;
    auto issued = upload_token_issue(manager, match->file.path, snapshot);
    if (!issued) {
      list.emplace_back();
      continue;
    }
    PickedFile picked = picked_file_from_token(*issued);
    picked.name = claimed.name;
    list.emplace_back(std::move(picked));
  }
  return list;
}

}  // namespace

std::string drop_list_write(const DropList& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += list[i] ? picked_file_write(*list[i]) : std::string("null");
  }
  out.push_back(']');
  return out;
}

void drop_registry_complete(UploadManager& manager, const std::string& drop_id, DropList list,
                            std::uint64_t generation_snapshot) {
  std::optional<DropSender> waiting;
  {
    const std::lock_guard lock(manager.drop_mutex);
    // A changed generation means a sign-out came in between; the list is then dropped and the
    // table stays untouched.
    if (manager.signout_generation.load() != generation_snapshot) return;
    auto& pending = manager.drop.pending_drops;
    if (auto found = pending.find(drop_id); found != pending.end()) {
      if (auto* sender = std::get_if<DropSender>(&found->second);
          sender != nullptr && !sender->receiver_gone()) {
        waiting.emplace(std::move(*sender));
      }
      // Erased in either case: a sender has been moved out or has no receiver left, and an older
      // ready list gives way to the new one.
      pending.erase(found);
    }
    if (!waiting) {
      // Takes still waiting for other drops stay: sweeping them would answer [] to a drop that
      // is on its way and lose its files.
      const auto now = manager.clock().steady_now();
      std::erase_if(pending, [&](const auto& item) {
        if (const auto* ready = std::get_if<ReadyDrop>(&item.second)) {
          return now - ready->arrived >= kReadyDropLifetime;
        }
        return std::get<DropSender>(item.second).receiver_gone();
      });
      // Checked after the sweep, and after an older entry of this id is gone, so stale entries
      // take no room. Waiting takes count too.
      if (pending.size() >= kPendingDropLimit) return;
      pending.insert_or_assign(drop_id, ReadyDrop{std::move(list), now});
      return;
    }
  }
  // Sent after the lock is released, so nothing the send sets off here runs while drop_mutex is
  // held.
  std::move(*waiting).send(std::move(list));
}

DropList drop_handover(UploadManager& manager,
                       const std::vector<std::optional<std::string>>& positions,
                       std::uint64_t generation_snapshot) {
  DropList list;
  list.reserve(positions.size());
  for (const auto& path : positions) {
    if (!path) {
      list.emplace_back();
      continue;
    }
    auto issued = upload_token_issue(manager, *path, generation_snapshot);
    if (issued) {
      list.emplace_back(picked_file_from_token(*issued));
    } else {
      list.emplace_back();
    }
  }
  return list;
}

// The coroutine holds manager by reference across its wait, so the caller has to keep it alive
// until the answer.
boost::asio::awaitable<DropList> upload_take_drop(UploadManager& manager, std::string drop_id) {
  std::optional<DropList> ready;
  std::optional<async::OneShotReceiver<DropList>> receiver;
  {
    const std::lock_guard lock(manager.drop_mutex);
    auto& pending = manager.drop.pending_drops;
    if (auto found = pending.find(drop_id); found != pending.end()) {
      // The list's age is not checked: one older than 10 s is still handed out if no delivery has
      // swept it.
      if (auto* list = std::get_if<ReadyDrop>(&found->second)) ready.emplace(std::move(list->list));
      // A take waiting under the same id loses its sender here and answers [] at once.
      pending.erase(found);
    }
    if (!ready) {
      // Registered under the same lock as the lookup, so a delivery has either left its list
      // before this or finds the sender.
      auto [sender, taker] = async::make_one_shot<DropList>();
      pending.insert_or_assign(drop_id, std::move(sender));
      receiver.emplace(std::move(taker));
    }
  }
  if (ready) co_return std::move(*ready);

  async::Deadline given_up(manager.clock());
  given_up.arm(manager.clock().steady_now() + kDropTakeWait);
  co_await async::wait_any(receiver->when_ready(), given_up.when_reached());
  if (auto list = receiver->take()) co_return std::move(*list);
  {
    // Only this take's own entry: a later take under the same id keeps waiting.
    const std::lock_guard lock(manager.drop_mutex);
    auto& pending = manager.drop.pending_drops;
    if (auto found = pending.find(drop_id); found != pending.end()) {
      if (const auto* sender = std::get_if<DropSender>(&found->second);
          sender != nullptr && sender->pairs_with(*receiver)) {
        pending.erase(found);
      }
    }
  }
  // A list sent while the entry was being removed is still this take's.
  if (auto list = receiver->take()) co_return std::move(*list);
  co_return DropList{};
}

boost::asio::awaitable<shell::Outcome> uploads_take_drop(std::string id,
                                                         std::shared_ptr<UploadManager> mgr) {
  // mgr is a by-value parameter, so this coroutine's frame keeps the manager alive while the take
  // refers to it.
  DropList list = co_await upload_take_drop(*mgr, std::move(id));
  co_return shell::Answer::raw_json(drop_list_write(list));
}

boost::asio::awaitable<DropList> upload_claim_drop(std::shared_ptr<UploadManager> mgr,
                                                   std::string nonce,
                                                   std::vector<DroppedFile> files) {
  std::optional<PendingNativeDrop> stored;
  std::uint64_t snapshot = 0;
  {
    const std::lock_guard lock(mgr->drop_mutex);
    DropState& drop = mgr->drop;
    // An empty nonce is turned away first, so it cannot equal an empty drop_token. A wrong nonce
    // leaves the drop stored for a later claim.
    if (!nonce.empty() && nonce == drop.drop_token && drop.pending_native_drop) {
      stored = std::exchange(drop.pending_native_drop, std::nullopt);
      // Taken out before its age is checked, so an expired drop is used up too.
      if (mgr->clock().steady_now() - stored->stored_at >= kNativeDropLifetime) stored.reset();
      // Read under the same lock as the token check, so a sign-out during the matching makes the
      // token issue fail.
      snapshot = mgr->signout_generation.load();
    }
  }
  const std::size_t count = files.size();
  if (!stored) co_return DropList(count);

  DropList list;
  try {
    auto match = [mgr, paths = std::move(stored->paths), files = std::move(files), snapshot] {
      return claim_match(*mgr, paths, files, snapshot);
    };
    list = co_await async::run_blocking(std::move(match));
  } catch (const std::exception&) {
    // A failure still answers one null per claimed file, so positions hold.
    list = DropList(count);
  }
  std::size_t held = 0;
  for (const auto& element : list) held += element.has_value() ? 1 : 0;
  log::info(kUploadsLogTarget, "uploads: {} of {} dropped file(s) held on disk", held, count);
  co_return list;
}

boost::asio::awaitable<shell::Outcome> uploads_claim_drop(std::string nonce,
                                                          std::vector<DroppedFile> files,
                                                          std::shared_ptr<UploadManager> mgr) {
  DropList list = co_await upload_claim_drop(std::move(mgr), std::move(nonce), std::move(files));
  co_return shell::Answer::raw_json(drop_list_write(list));
}

void drop_native_store(UploadManager& manager, std::vector<std::string> paths) {
  const std::lock_guard lock(manager.drop_mutex);
  // There is one slot: a new drop replaces one not yet claimed.
  manager.drop.pending_native_drop =
      PendingNativeDrop{std::move(paths), manager.clock().steady_now()};
}

}  // namespace tessary::uploads
