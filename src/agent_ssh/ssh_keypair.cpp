#include "agent_ssh/ssh_keypair.hpp"

#include <cstdint>
#include <vector>

#include "base/text/base64.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/random.hpp"

namespace tessary::agent_ssh {
namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::string_view kBeginLine = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEndLine = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::size_t kLineWidth = 70;

// Appends SSH wire fields to a byte buffer of any allocator.
template <class Buffer>
void put_u32(Buffer& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

template <class Buffer>
void put_string(Buffer& out, std::string_view bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes.data(), bytes.size());
}

std::string_view view(const ZeroizingString& s) { return {s.data(), s.size()}; }

}  // namespace

std::string ssh_ed25519_public_blob(std::string_view public_key) {
  std::string blob;
  put_string(blob, kKeyType);
  put_string(blob, public_key);
  return blob;
}

std::expected<SshKeyPair, std::string> generate_ssh_keypair(std::string_view comment) {
  SecretBytes seed(32);
  if (const auto r = crypto::random_bytes({seed.data(), seed.size()}); !r) {
    return std::unexpected("no randomness: " + std::string(r.error().what));
  }
  std::uint8_t check[4];
  if (const auto r = crypto::random_bytes(check); !r) {
    return std::unexpected("no randomness: " + std::string(r.error().what));
  }
  const crypto::Bytes<32> public_key = crypto::ed25519_public_from_seed({seed.data(), seed.size()});
  const std::string_view public_view(reinterpret_cast<const char*>(public_key.data()),
                                     public_key.size());
  const std::string public_blob = ssh_ed25519_public_blob(public_view);

  ZeroizingString key_field;  // seed then public key, as OpenSSH stores it
  key_field.append(reinterpret_cast<const char*>(seed.data()), seed.size());
  key_field.append(public_view);
  seed.clear();

  ZeroizingString section;
  section.append(reinterpret_cast<const char*>(check), 4);
  section.append(reinterpret_cast<const char*>(check), 4);
  put_string(section, kKeyType);
  put_string(section, public_view);
  put_string(section, view(key_field));
  put_string(section, comment);
  for (char pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);

  ZeroizingString blob;
  blob.append("openssh-key-v1", 15);  // with its zero byte
  put_string(blob, "none");
  put_string(blob, "none");
  put_string(blob, "");
  put_u32(blob, 1);
  put_string(blob, public_blob);
  put_string(blob, view(section));

  std::string encoded = text::base64_encode(view(blob));
  SshKeyPair pair;
  pair.private_key_text.reserve(encoded.size() + encoded.size() / kLineWidth + 80);
  pair.private_key_text.append(kBeginLine);
  pair.private_key_text.append("\n");
  for (std::size_t at = 0; at < encoded.size(); at += kLineWidth) {
    pair.private_key_text.append(std::string_view(encoded).substr(at, kLineWidth));
    pair.private_key_text.append("\n");
  }
  pair.private_key_text.append(kEndLine);
  pair.private_key_text.append("\n");
  zeroize_bytes(encoded);

  pair.public_key_line = std::string(kKeyType) + " " + text::base64_encode(public_blob);
  if (!comment.empty()) {
    pair.public_key_line += ' ';
    pair.public_key_line += comment;
  }
  return pair;
}

}  // namespace tessary::agent_ssh
