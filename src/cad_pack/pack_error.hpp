#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tessary::net::http {
struct Error;
}

namespace tessary::cad_pack {

// Why a viewer pack is not ready, as the front end is told.
struct PackError {
  enum class Kind { kOffline, kDiskFull, kCorrupt, kFailed };
  Kind kind = Kind::kFailed;
  std::string message;

  static PackError corrupt(std::string message) { return {Kind::kCorrupt, std::move(message)}; }
  static PackError failed(std::string message) { return {Kind::kFailed, std::move(message)}; }
  friend bool operator==(const PackError&, const PackError&) = default;
};

// "offline", "diskFull", "corrupt" or "failed".
std::string_view pack_error_kind_json(PackError::Kind kind);
// {"kind":...,"message":...}, keys in that order.
std::string pack_error_json(const PackError& error);
// The log form: "offline: ", "disk full: ", "corrupt: " or "failed: ", then the message.
std::string pack_error_log(const PackError& error);

// A file-system failure: disk full when the volume is full (ENOSPC), failed otherwise. The
// message is `what`, ": " and the system's text with its code.
PackError pack_io_error(std::string_view what, const std::error_code& error);
// An HTTP client failure: failed for request building, status and decoding errors, offline for
// everything on the way (connection, name, TLS, time limits, redirects, body reads).
PackError pack_http_error(std::string_view what, const net::http::Error& error);

}  // namespace tessary::cad_pack
