#pragma once

#include <chrono>
#include <cstdint>

namespace tessary::uploads::send {

// The limits that tell a stalled upload from a slow one. Every user builds it with these
// values; tests may scale the durations.
struct StallPolicy {
  // Longest time without a new piece while the body is still being handed over.
  std::chrono::milliseconds progress_window{std::chrono::seconds(45)};
  // Longest time after the last piece, once the whole body went out, without an answer head.
  std::chrono::milliseconds answer_head_window{std::chrono::seconds(300)};
  std::chrono::milliseconds backoff_base{500};
  std::chrono::milliseconds backoff_cap{std::chrono::seconds(30)};
  std::chrono::milliseconds no_progress_limit{std::chrono::seconds(600)};
  // Time the web view has to hand over one requested range.
  std::chrono::milliseconds piece_deadline{std::chrono::seconds(120)};
  std::chrono::milliseconds new_sign_in_wait{std::chrono::seconds(15)};
  // Time allowed for reading the whole answer body once its head arrived.
  std::chrono::milliseconds answer_body_window{std::chrono::seconds(60)};
  std::uint64_t piece_size = 262'144;
  std::uint32_t busy_answer_attempts = 6;
  std::uint32_t bad_request_attempts = 3;
};

}  // namespace tessary::uploads::send
