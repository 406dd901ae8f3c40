/*
 * Turns file-system and HTTP client failures into a PackError with a kind and a message, and
 * writes such an error as JSON for the page or as a line of log text. A failure is sorted into its
 * kind once, where it is built; the writers only translate that kind.
 */
#include "cad_pack/pack_error.hpp"

#include "base/json/writer.hpp"
#include "net/http/error.hpp"

namespace tessary::cad_pack {

std::string_view pack_error_kind_json(PackError::Kind kind) {
  switch (kind) {
    case PackError::Kind::kOffline:
      return "offline";
    case PackError::Kind::kDiskFull:
      return "diskFull";
    case PackError::Kind::kCorrupt:
      return "corrupt";
    case PackError::Kind::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumerators, which then reads as a plain failure.
  return "failed";
}

std::string pack_error_json(const PackError& error) {
  std::string out = "{\"kind\":";
  json::write_string(out, pack_error_kind_json(error.kind));
  out += ",\"message\":";
  json::write_string(out, error.message);
  out += '}';
  return out;
}

std::string pack_error_log(const PackError& error) {
  std::string_view form = "failed: ";
  switch (error.kind) {
    case PackError::Kind::kOffline:
      form = "offline: ";
      break;
    case PackError::Kind::kDiskFull:
      form = "disk full: ";
      break;
    case PackError::Kind::kCorrupt:
      form = "corrupt: ";
      break;
    case PackError::Kind::kFailed:
      break;
  }
  return std::string(form) + error.message;
}

PackError pack_io_error(std::string_view what, const std::error_code& error) {
  // The comparison with std::errc matches by meaning across categories, so ENOSPC from the system
  // category counts; EDQUOT, a used-up quota, does not.
  const bool full = error == std::errc::no_space_on_device;
  return {full ? PackError::Kind::kDiskFull : PackError::Kind::kFailed,
          std::string(what) + ": " + error.message() + " (os error " +
              std::to_string(error.value()) + ")"};
}

PackError pack_http_error(std::string_view what, const net::http::Error& error) {
  // The client's other errors before the head are lost connections; building a request can
  // only fail on its URL, which the fetch checks itself before sending.
  const bool failed = error.kind == net::http::ErrorKind::kStatus;
  return {failed ? PackError::Kind::kFailed : PackError::Kind::kOffline,
          std::string(what) + ": " + error.display()};
}

}  // namespace tessary::cad_pack
