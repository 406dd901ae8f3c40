#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "shell/command_result.hpp"
#include "uploads/upload_manager.hpp"

namespace tessary::uploads {

// A list that nobody took is swept by a later delivery once it is this old.
inline constexpr std::chrono::seconds kReadyDropLifetime{10};
// Lists and takes that may wait at once; a delivery beyond them is discarded.
inline constexpr std::size_t kPendingDropLimit = 32;
// How long a take waits for its list.
inline constexpr std::chrono::seconds kDropTakeWait{5};
// A stored native drop older than this is claimed by nobody.
inline constexpr std::chrono::seconds kNativeDropLifetime{60};
// How far a claimed last-write time may be from the file's.
inline constexpr std::uint64_t kClaimTimeSlackMillis = 1000;

// A file the front end describes when it claims a native drop.
struct DroppedFile {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> last_modified;  // milliseconds since 1970
};

// A JSON array of PickedFile objects and nulls.
std::string drop_list_write(const DropList& list);

// Hands `list` to the take waiting for `drop_id`, or keeps it for a later take. Discarded when a
// sign-out happened since `generation_snapshot` or when too many drops wait already. Keeping
// it first sweeps ready lists 10 s old or more and takes that have given up; takes still
// waiting for other drops are left alone.
void drop_registry_complete(UploadManager& manager, const std::string& drop_id, DropList list,
                            std::uint64_t generation_snapshot);

// One token per position: null for a position without a path and for a path whose token cannot
// be issued (a folder, a vanished file, a sign-out since the snapshot).
DropList drop_handover(UploadManager& manager,
                       const std::vector<std::optional<std::string>>& positions,
                       std::uint64_t generation_snapshot);

// The list for `drop_id`: the one that came first, or the one delivered within 5 s; [] when
// none came in time, when the channel closed (a sign-out) or when a later take for the same id
// replaced this one.
boost::asio::awaitable<DropList> upload_take_drop(UploadManager& manager, std::string drop_id);

boost::asio::awaitable<shell::Outcome> uploads_take_drop(std::string id,
                                                         std::shared_ptr<UploadManager> mgr);

// Matches `files` against the stored native drop (which the claim consumes) and issues a token
// for each file that matches exactly one dropped file: same name byte for byte, same size and a
// last-write time within 1000 ms. One element per claimed file; nulls when the nonce is not the
// drop token, when nothing is stored or when the drop is 60 s old or more.
boost::asio::awaitable<DropList> upload_claim_drop(std::shared_ptr<UploadManager> mgr,
                                                   std::string nonce,
                                                   std::vector<DroppedFile> files);

boost::asio::awaitable<shell::Outcome> uploads_claim_drop(std::string nonce,
                                                          std::vector<DroppedFile> files,
                                                          std::shared_ptr<UploadManager> mgr);

// Stores the resolved paths of a drop as a native drop source would, stamped now. Nothing in
// this build stores one; tests do.
void drop_native_store(UploadManager& manager, std::vector<std::string> paths);

}  // namespace tessary::uploads

template <>
struct tessary::json::RecordTraits<tessary::uploads::DroppedFile> {
  using T = tessary::uploads::DroppedFile;
  static constexpr std::string_view kName = "DroppedFile";
  static constexpr auto kFields = std::make_tuple(field("name", &T::name), field("size", &T::size),
                                                  field("lastModified", &T::last_modified));
};
