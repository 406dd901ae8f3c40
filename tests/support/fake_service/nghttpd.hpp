#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/fake_service/test_pki.hpp"

namespace tessary::test {

// The executable `name` on PATH (or the usual system folders), if installed.
std::optional<std::filesystem::path> find_program(const std::string& name);

// nghttpd (Debian's nghttp2-server) on 127.0.0.1 with a certificate of `pki`, serving `files`
// (name -> content) from a temporary folder. It speaks HTTP/2 only: a client that does not offer
// h2 is refused.
class Nghttpd {
 public:
  Nghttpd(const std::filesystem::path& program, const TestPki& pki,
          const std::map<std::string, std::string>& files);
  ~Nghttpd();
  Nghttpd(const Nghttpd&) = delete;
  Nghttpd& operator=(const Nghttpd&) = delete;

  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }

 private:
  void launch(const std::filesystem::path& program);

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tessary::test
