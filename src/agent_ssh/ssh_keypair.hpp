#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/zeroize.hpp"

// A fresh Ed25519 key pair in the forms OpenSSH reads: the unencrypted "openssh-key-v1" private
// key file and the one-line public key.
namespace tessary::agent_ssh {

struct SshKeyPair {
  SecretString private_key_text;  // marker lines, base64 in lines of 70, each line ending "\n"
  std::string public_key_line;    // "ssh-ed25519 <base64>[ <comment>]", no line ending
};

// The 51-byte SSH wire blob of an Ed25519 public key: string "ssh-ed25519", string key.
std::string ssh_ed25519_public_blob(std::string_view public_key);

// A new pair from the system's random generator. Fails with "no randomness: " and the
// generator's text. Every buffer that held the seed or the private blob is zeroed.
std::expected<SshKeyPair, std::string> generate_ssh_keypair(std::string_view comment);

}  // namespace tessary::agent_ssh
