#pragma once

#include <expected>
#include <span>
#include <string>

namespace tessary::test {

// A throw-away certificate authority and one server certificate it signed, all PEM.
struct TestPki {
  std::string ca_cert_pem{};
  std::string server_cert_pem{};
  std::string server_key_pem{};
};

// Generates a fresh CA and a server certificate valid for "localhost", "127.0.0.1" and
// `extra_names` (IP literals become IP entries, everything else DNS entries).
std::expected<TestPki, std::string> make_test_pki(std::span<const std::string> extra_names = {});

}  // namespace tessary::test
