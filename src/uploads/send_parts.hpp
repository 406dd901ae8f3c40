#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/channel.hpp"
#include "shell/command_result.hpp"
#include "uploads/send/stall_policy.hpp"
#include "uploads/upload_job.hpp"
#include "uploads/upload_manager.hpp"
#include "uploads/upload_source.hpp"

namespace tessary::uploads {

// The largest part, and the largest file, the engine sends.
inline constexpr std::uint64_t kMaxPartBytes = 33'554'432;
inline constexpr std::uint64_t kMaxPartsFileBytes = 2'147'483'648;
// The most of a part's answer that is read: its etag record, or the text of a failure.
inline constexpr std::size_t kEtagAnswerLimit = 64 << 10;
inline constexpr std::size_t kErrorTextLimit = 64 << 10;
// Part workers of one job.
inline constexpr std::size_t kPartWorkers = 3;
// Pieces of a token part waiting for the request body at once.
inline constexpr std::size_t kPartQueuePieces = 4;
// A Retry-After longer than this waits this long.
inline constexpr std::chrono::seconds kLongestRetryAfter{300};
inline constexpr std::chrono::milliseconds kTokenPollInterval{100};

// Only a background job takes a background slot.
enum class UploadPriority { kBackground, kSend };

struct ChatPartsTarget {
  std::string attachment_id;
};
struct SetPartsTarget {
  std::string collection_id;
  std::string upload_id;
};
// Which upload at the service receives the parts; read from an object tagged by "kind".
using UploadTarget = std::variant<ChatPartsTarget, SetPartsTarget>;

struct SendPartsArgs {
  std::string job_id;
  UploadSource source;
  UploadTarget target;
  std::uint64_t part_bytes = 0;
  std::uint32_t part_count = 0;
  std::vector<std::uint32_t> skip;
  UploadPriority priority = UploadPriority::kBackground;
};

struct SentPart {
  std::uint32_t part_number = 0;
  std::string etag;
};

// Parts of at most 32 MiB, at least one, covering a file of at most 2 GiB to its end, the last
// one not empty (an empty file is exactly one part of 0 bytes).
bool part_layout_ok(std::uint64_t length, std::uint64_t part_bytes, std::uint32_t part_count);

// The part's path below the api base, ids encoded as path segments.
std::string part_path(const UploadTarget& target, std::uint32_t part_number);

// The etag of a 2xx answer body: "data"."etag" when the body and its "data" are objects, else
// the top-level "etag"; a JSON string, or serialization "a part answered no etag".
std::expected<std::string, gateway::GatewayError> part_etag(std::string_view body);

// How long a back-off waits: min(Retry-After, 300 s) exactly when the service gave one, else a
// uniform whole number of milliseconds in [0, min(base x 2^min(steps, 16), cap)], drawn by
// `draw(max_ms)`.
std::chrono::milliseconds upload_retry_delay(
    std::uint32_t steps, std::optional<std::uint64_t> retry_after_secs,
    const send::StallPolicy& policy, const std::function<std::uint64_t(std::uint64_t)>& draw);

// Sends every part not in skip as one PUT carrying its SHA-256, up to three at once under the
// manager's slots, with retries, back-offs, token refresh on 401 and restarts on a wake from
// sleep; "progress", "part", "need" and "auth" events go to `events`. The parts sent, in
// ascending order, or the first failure (which cancels the rest of the job).
boost::asio::awaitable<std::expected<std::vector<SentPart>, gateway::GatewayError>>
upload_send_parts_run(SendPartsArgs args, UploadEventSink events,
                      std::shared_ptr<UploadManager> mgr,
                      std::shared_ptr<gateway::GatewayState> gateway,
                      send::StallPolicy policy = {});

// {"parts": [{"partNumber", "etag"}, ...]}.
boost::asio::awaitable<shell::Outcome> uploads_send_parts(
    SendPartsArgs args, shell::Channel channel, std::shared_ptr<UploadManager> mgr,
    std::shared_ptr<gateway::GatewayState> gateway);

}  // namespace tessary::uploads

template <>
struct tessary::json::EnumTraits<tessary::uploads::UploadPriority> {
  static constexpr std::string_view kName = "UploadPriority";
  static constexpr std::array kVariants = {
      std::pair{std::string_view("send"), tessary::uploads::UploadPriority::kSend},
      std::pair{std::string_view("background"), tessary::uploads::UploadPriority::kBackground}};
};

template <>
struct tessary::json::RecordTraits<tessary::uploads::ChatPartsTarget> {
  using T = tessary::uploads::ChatPartsTarget;
  static constexpr std::string_view kName = "ChatPartsTarget";
  static constexpr auto kFields = std::make_tuple(field("attachmentId", &T::attachment_id));
};

template <>
struct tessary::json::RecordTraits<tessary::uploads::SetPartsTarget> {
  using T = tessary::uploads::SetPartsTarget;
  static constexpr std::string_view kName = "SetPartsTarget";
  static constexpr auto kFields =
      std::make_tuple(field("collectionId", &T::collection_id), field("uploadId", &T::upload_id));
};

template <>
struct tessary::json::ValueReader<tessary::uploads::UploadTarget> {
  using T = tessary::uploads::UploadTarget;
  static ReadStatus read(Reader& reader, T& out) {
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto done = from_value(*value, out); !done) {
      return std::unexpected(reader.error_here(std::move(done.error())));
    }
    return {};
  }
  static ValueStatus from_value(const Value& value, T& out) {
    if (!value.is_object())
      return std::unexpected(std::string("expected internally tagged enum UploadTarget"));
    const auto kind = value.find("kind");
    if (kind == value.end()) return std::unexpected(std::string("missing field `kind`"));
    if (!kind->is_string())
      return std::unexpected(std::string("invalid type: expected a string `kind`"));
    const auto& name = kind->get_ref<const std::string&>();
    if (name == "chat") return read_into<tessary::uploads::ChatPartsTarget>(value, out);
    if (name == "set") return read_into<tessary::uploads::SetPartsTarget>(value, out);
    return std::unexpected("unknown variant `" + name + "`, expected `chat` or `set`");
  }

 private:
  template <class Target>
  static ValueStatus read_into(const Value& value, T& out) {
    auto target = read_as_from_value<Target>(value);
    if (!target) return std::unexpected(std::move(target.error().message));
    out = std::move(*target);
    return {};
  }
};

template <>
struct tessary::json::RecordTraits<tessary::uploads::SendPartsArgs> {
  using T = tessary::uploads::SendPartsArgs;
  static constexpr std::string_view kName = "SendPartsArgs";
  // The array form may leave out skip and priority.
  static constexpr std::size_t kMinElements = 5;
  static constexpr auto kFields = std::make_tuple(
      field("jobId", &T::job_id), field("source", &T::source), field("target", &T::target),
      field("partBytes", &T::part_bytes), field("partCount", &T::part_count),
      field_or_default("skip", &T::skip), field_or_default("priority", &T::priority));
};
