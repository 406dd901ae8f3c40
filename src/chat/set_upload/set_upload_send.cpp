/*
 * Sends one file of a document set to its collection as a single PUT. Two ways in meet at
 * set_upload_send: bytes handed over with their metadata go straight there, while a path first
 * passes the identity check, the picked-folder check and the resolving of the member, and is then
 * read and hashed on a blocking thread. That order matters, because the file is not opened until
 * the person is confirmed and the root is known to be theirs. A 2xx body is replied unchanged once
 * it parses as JSON.
 */
#include "chat/set_upload/set_upload_send.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/async/blocking.hpp"
#include "base/json/reader.hpp"
#include "base/os_error_text.hpp"
#include "base/text/percent.hpp"
#include "base/text/utf8.hpp"
#include "base/unique_fd.hpp"
#include "chat/set_upload/set_member.hpp"
#include "crypto/hash.hpp"
#include "gateway/api_request.hpp"
#include "gateway/command_error.hpp"
#include "gateway/request_headers.hpp"
#include "gateway/upload.hpp"
#include "uploads/send/send_with_stall_watchdog.hpp"

namespace tessary::chat::set_upload {
namespace {

namespace fs = std::filesystem;
using gateway::GatewayError;

constexpr std::string_view kTooLarge = "file is larger than one upload part; send it in parts";

GatewayError invalid(std::string message) {
  return GatewayError::invalid_argument(std::move(message));
}

GatewayError unreadable(std::string reason) {
  return invalid("file could not be read: " + std::move(reason));
}

// Reads the member through one open descriptor: refused when that descriptor's own file is not
// below the root (a link swapped in after the checks), or when it is over the limit, by its size
// first and then by the bytes read (a file that grew meanwhile).
std::expected<std::vector<std::uint8_t>, GatewayError> member_read(const ResolvedMember& member) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Both kinds are then turned away by the
  // regular-file test.
  UniqueFd fd(::open(member.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(unreadable(os_error_text(errno)));
  struct stat info {};
  // Asks the descriptor and not the path, so the type and size belong to the file that will be
  // read even if the name has since been given to another.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(unreadable(os_error_text(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(unreadable("not a regular file"));

  std::error_code error;
  // The link under /proc/self/fd names the file the descriptor really refers to, with the links on
  // the way already followed. If it cannot be read, the file is refused.
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), error);
  if (error || !set_path_within(member.root, opened)) {
    return std::unexpected(invalid(std::string(kNotInside)));
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxSingleUploadBytes) {
    return std::unexpected(invalid(std::string(kTooLarge)));
  }

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a read of zero bytes returns 0 and would
    // look like the end of the file. A 5-byte file fills its 5 bytes, grows to 65,541, reads 0 and
    // is cut back to 5.
    if (filled == bytes.size()) {
      if (bytes.size() > kMaxSingleUploadBytes) break;
      // The cap is one byte above the limit. A file of exactly 33,554,432 bytes gets one spare
      // byte, reads 0 and passes; if it has grown, that byte is filled and the test after the loop
      // refuses it.
      bytes.resize(std::min<std::size_t>(bytes.size() + 65'536, kMaxSingleUploadBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(unreadable(os_error_text(errno)));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxSingleUploadBytes) return std::unexpected(invalid(std::string(kTooLarge)));
  bytes.resize(filled);
  return bytes;
}

shell::Outcome failure(const GatewayError& error) { return gateway::gateway_failure(error); }

}  // namespace

boost::asio::awaitable<shell::Outcome> set_upload_send(
    const gateway::GatewayState& state, const std::string& collection_id,
    const std::string& relative_path, const std::string& content_type, const std::string& digest,
    std::vector<std::uint8_t> body, SendTiming timing) {
  // The address, token and client come from one snapshot, which stays in this coroutine's frame
  // until the request is over.
  auto target = co_await gateway::gateway_api_stream_snapshot(state);
  if (!target) co_return failure(GatewayError::not_initialized());

  net::http::Request request;
  request.method = "PUT";
  request.url = target->base + "/v2/collections/" + text::url_path_segment_encode(collection_id) +
                "/files?relativePath=" + text::url_path_segment_encode(relative_path);
  request = gateway::bearer_auth_apply(std::move(request), target->token);
  request = gateway::request_header_set(std::move(request), "content-type", content_type);
  request = gateway::request_header_set(std::move(request), "x-content-sha256", digest);
  // Called after the last header is set, so the hook sees the request as it is about to be sent,
  // without the body.
  if (state.injection().on_request) state.injection().on_request(request);

  auto sent = co_await uploads::send::send_with_stall_watchdog(
      *target->client, std::move(request), std::move(body), *timing.clock, timing.policy);
  if (!sent) co_return failure(sent.error());
  if (sent->status < 200 || sent->status > 299) {
    co_return failure(GatewayError::http(sent->status, text::utf8_lossy(sent->body)));
  }
  // The parsed value is used only as a test and then dropped. An empty 2xx body fails here and is
  // answered as a serialization error.
  if (auto value = json::parse(sent->body); !value) {
    co_return failure(gateway::command_error_serialization(value.error()));
  }
  co_return shell::Answer::raw_json(std::move(sent->body));
}

boost::asio::awaitable<shell::Outcome> set_upload_path(const gateway::GatewayState& state,
                                                       uploads::SetUploadRoots& roots,
                                                       const AppPathsResult& paths,
                                                       SetUploadPathArgs args, SendTiming timing) {
  auto confirmed = co_await token_claims_read(state, args.identity);
  if (!confirmed) co_return failure(confirmed.error());
  const auto roots_dir = set_roots_dir(paths);
  if (!roots_dir) co_return failure(roots_dir.error());
  // Uses the confirmed identity, not the one in the arguments, to choose whose list of folders is
  // consulted.
  if (!co_await set_root_is_picked(roots, *roots_dir, *confirmed, args.root)) {
    co_return failure(invalid(std::string(kNotPicked)));
  }
  auto member = set_member_resolve(args.root, args.relative_path);
  if (!member) co_return failure(invalid(std::string(kNotInside)));

  // Up to 32 MiB read and hashed: long work, kept off the async workers and the short lane.
  using ReadAndDigest = std::pair<std::vector<std::uint8_t>, std::string>;
  // An expected needs some value from the start; this error stands until the task's own result
  // replaces it.
  std::expected<ReadAndDigest, GatewayError> read =
      std::unexpected(unreadable("background task failed"));
  try {
    auto task = [member = std::move(*member)]() -> std::expected<ReadAndDigest, GatewayError> {
      auto bytes = member_read(member);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      // Hashed from the very bytes that are sent, so a change to the file after the read cannot
      // make digest and body disagree.
      std::string digest = crypto::sha256_hex(*bytes);
      return ReadAndDigest{std::move(*bytes), std::move(digest)};
    };
    read = co_await async::run_long_blocking(std::move(task));
  } catch (const std::exception&) {
    co_return failure(invalid("background task failed"));
  }
  if (!read) co_return failure(read.error());
  // The digest goes by reference while the bytes beside it are moved out; they are separate halves
  // of the pair, so the move leaves the digest intact. `args` and `read` live in this frame until
  // the send has finished.
  co_return co_await set_upload_send(state, args.collection_id, args.relative_path,
                                     args.content_type, read->second, std::move(read->first),
                                     timing);
}

boost::asio::awaitable<shell::Outcome> set_upload_file(const gateway::GatewayState& state,
                                                       const shell::Payload& body,
                                                       const shell::Headers& headers,
                                                       SendTiming timing) {
  auto upload = gateway::upload_decode<SetUploadMeta>(body, headers);
  if (!upload) co_return failure(upload.error());
  std::vector<std::uint8_t> bytes = std::move(upload->bytes);
  // The metadata is passed by reference, so `upload` has to stay alive across the await; only its
  // bytes were moved out.
  co_return co_await set_upload_send(state, upload->meta.collection_id, upload->meta.relative_path,
                                     upload->meta.content_type, upload->meta.sha256,
                                     std::move(bytes), timing);
}

boost::asio::awaitable<shell::Outcome> set_upload_path_command(
    SetIdentity identity, std::string collection_id, std::string root, std::string relative_path,
    std::string content_type, std::shared_ptr<gateway::GatewayState> state,
    std::shared_ptr<uploads::SetUploadRoots> roots, shell::App app) {
  // The parameters are taken by value and live in the coroutine's frame, so the shared pointers
  // keep the state and the roots alive until the upload ends. `paths` is a local for the same
  // reason: the inner call holds a reference to it.
  const AppPathsResult paths = app.paths();
  // The values follow the member order of SetUploadPathArgs. Four of them are strings, so two
  // swapped ones would still compile.
  SetUploadPathArgs args{std::move(identity), std::move(collection_id), std::move(root),
                         std::move(relative_path), std::move(content_type)};
  co_return co_await set_upload_path(*state, *roots, paths, std::move(args));
}

}  // namespace tessary::chat::set_upload
