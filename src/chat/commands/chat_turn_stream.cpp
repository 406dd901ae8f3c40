#include "chat/commands/chat_turn_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/async/wait_any.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "chat/stream/chat_frame_json.hpp"
#include "chat/stream/error_chain.hpp"
#include "sse/sse_buffer.hpp"

namespace tessary::chat {
namespace {

constexpr std::string_view kStreamInterrupted = "stream_interrupted";
// The most bytes of a network piece fed to the event buffer at once.
constexpr std::size_t kChatFeedSlice = 64 * 1024;

bool is_mergeable(const ChatFrame& frame) {
  if (std::holds_alternative<TokenFrame>(frame.body)) return true;
  const auto* reasoning = std::get_if<ReasoningFrame>(&frame.body);
  return reasoning != nullptr && !reasoning->started;
}

bool is_interruption_notice(const ChatFrame& frame) {
  const auto* error = std::get_if<ErrorFrame>(&frame.body);
  return error != nullptr && error->message == kStreamInterrupted && !error->code &&
         !error->retryable;
}

bool is_partial_final(const ChatFrame& frame) {
  const auto* final = std::get_if<FinalFrame>(&frame.body);
  return final != nullptr && final->partial_leg == true;
}

// The text a mergeable frame carries.
std::string& delta_text(ChatFrame& frame) {
  if (auto* token = std::get_if<TokenFrame>(&frame.body)) return token->text;
  return std::get<ReasoningFrame>(frame.body).text;
}

bool same_run(const ChatFrame& pending, const ChatFrame& next) {
  const auto* a = std::get_if<TokenFrame>(&pending.body);
  const auto* b = std::get_if<TokenFrame>(&next.body);
  if (a != nullptr || b != nullptr) {
    return a != nullptr && b != nullptr && a->gateway_kind == b->gateway_kind;
  }
  return true;  // both are reasoning deltas that did not start a block
}

// What one connection's relay holds back: the delta being merged, the service's interruption
// notice and whether a partial final was withheld.
class TurnRelay {
 public:
  TurnRelay(std::string_view label, const shell::Channel& channel, bool reattach_allowed)
      : label_(label), channel_(channel), reattach_allowed_(reattach_allowed) {}

  // False once the channel refused a frame.
  bool send(const ChatFrame& frame) {
    if (chat_frame_send(channel_, frame)) return true;
    log::debug(kChatCommandsLogTarget, "{}: channel send failed (webview gone)", label_);
    return false;
  }

  bool flush() {
    if (!pending_) return true;
    const bool sent = send(*pending_);
    pending_.reset();
    return sent;
  }

  // Sends the held interruption notice, if any, ahead of what comes next.
  bool release_notice() {
    if (!interruption_held_) return true;
    interruption_held_ = false;
    const ChatFrame notice{ErrorFrame{std::string(kStreamInterrupted), std::nullopt, std::nullopt}};
    return send(notice);
  }

  bool merge(ChatFrame&& frame) {
    if (!release_notice()) return false;
    if (pending_ && same_run(*pending_, frame)) {
      std::string& added = delta_text(frame);
      std::size_t length = 0;
      json::json_string_escaped_length(added, length);
      if (pending_size_ + length < kChatMergeLimit) {
        delta_text(*pending_).append(added);
        pending_size_ += length;
        return true;
      }
    }
    if (!flush()) return false;
    pending_size_ = chat_frame_json_length(frame);
    pending_.emplace(std::move(frame));
    return true;
  }

  // Takes every complete event out of `buffer`. None while more bytes are needed; otherwise how
  // the connection ends. With `more_of_piece` the bytes that follow belong to the same network
  // piece, so the delta being merged is held for them rather than sent: frames are then the same
  // however a piece is fed to the buffer.
  std::optional<TurnStreamEnd> drain(sse::SseBuffer& buffer, ChatStreamCursor& cursor,
                                     bool more_of_piece) {
    // One slot for every frame of the drain: a frame made empty is zeroed whole, which costs more
    // than reading a token event.
    std::optional<ChatFrame> next;
    while (true) {
      const std::optional<ChatStreamError> error =
          chat_stream_next_frame_into(buffer, cursor, next);
      if (next && is_mergeable(*next)) {
        if (!merge(std::move(*next))) return TurnStreamEnd::kFinished;
        continue;
      }
      if (more_of_piece && !next && !error) return std::nullopt;
      if (!flush()) return TurnStreamEnd::kFinished;
      if (error) {
        const std::string text = error->to_string();
        log::warn(kChatCommandsLogTarget, "{}: envelope decode failed: {}", label_, text);
        chat_turn_fail_send(channel_, "decode_failed:" + text);
        return TurnStreamEnd::kFinished;
      }
      if (!next) return std::nullopt;
      ChatFrame& frame = *next;
      if (is_partial_final(frame)) {
        partial_leg_seen_ = true;
        continue;
      }
      if (reattach_allowed_ && is_interruption_notice(frame)) {
        interruption_held_ = true;
        continue;
      }
      if (std::holds_alternative<DoneFrame>(frame.body)) {
        if (interruption_held_) return TurnStreamEnd::kInterrupted;
        if (partial_leg_seen_) {
          chat_turn_fail_send(channel_, kStreamInterrupted);
          return TurnStreamEnd::kFinished;
        }
        send(frame);
        return TurnStreamEnd::kFinished;
      }
      if (!release_notice() || !send(frame)) return TurnStreamEnd::kFinished;
    }
  }

 private:
  std::string_view label_;
  const shell::Channel& channel_;
  const bool reattach_allowed_;
  std::optional<ChatFrame> pending_;
  std::size_t pending_size_ = 0;
  bool interruption_held_ = false;
  bool partial_leg_seen_ = false;
};

}  // namespace

bool chat_frame_send(const shell::Channel& channel, const ChatFrame& frame) {
  std::string text;
  text.reserve(128);
  chat_frame_to_json(frame, text);
  return channel.send_json(std::move(text)).has_value();
}

void chat_turn_fail_send(const shell::Channel& channel, std::string_view message) {
  const ChatFrame final{FinalFrame{}};
  const ChatFrame error{ErrorFrame{std::string(message), std::nullopt, std::nullopt}};
  const ChatFrame done{DoneFrame{}};
  chat_frame_send(channel, final);
  chat_frame_send(channel, error);
  chat_frame_send(channel, done);
}

boost::asio::awaitable<TurnStreamEnd> chat_turn_stream_loop(
    std::string_view label, const shell::Channel& channel, net::http::Response& response,
    ChatStreamCursor& cursor, bool reattach_allowed, async::CancelReceiver cancel) {
  sse::SseBuffer buffer = sse::sse_buffer_new();
  TurnRelay relay(label, channel, reattach_allowed);
  const TurnStreamEnd at_body_end =
      reattach_allowed ? TurnStreamEnd::kInterrupted : TurnStreamEnd::kFinished;
  while (true) {
    if (cancel.is_cancelled()) co_return TurnStreamEnd::kFinished;
    auto piece = co_await async::unless(cancel.when_cancelled(), response.next_piece());
    if (!piece) co_return TurnStreamEnd::kFinished;
    auto& read = *piece;
    if (!read) {
      const net::http::Error& error = read.error();
      log::warn(kChatCommandsLogTarget, "{}: stream interrupted (is_timeout={}): {}{}", label,
                error.kind == net::http::ErrorKind::kTimeout, error.display(),
                error_chain_format(error.causes));
      co_return TurnStreamEnd::kInterrupted;
    }
    if (!*read) co_return at_body_end;
    // A piece can be a megabyte: fed in slices, the buffer stays small and its bytes are read
    // while they are in the cache. One whose rest could pass the buffer's limit goes in whole, so
    // that the limit is met where it would be met without slices.
    std::string_view rest = **read;
    while (!rest.empty()) {
      const std::size_t take = buffer.size() + rest.size() > sse::kSseMaxPending
                                   ? rest.size()
                                   : std::min(rest.size(), kChatFeedSlice);
      sse::sse_buffer_extend(buffer, rest.substr(0, take));
      rest.remove_prefix(take);
      if (const auto end = relay.drain(buffer, cursor, !rest.empty())) co_return *end;
    }
    // The last piece of a body that ended well: reading on would only report the end.
    if (response.body_complete()) co_return at_body_end;
  }
}

}  // namespace tessary::chat
