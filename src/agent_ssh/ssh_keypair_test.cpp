#include "agent_ssh/ssh_keypair.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/base64.hpp"
#include "crypto/ed25519.hpp"

namespace tessary::agent_ssh {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";

// Reads SSH wire fields, failing the test on a short buffer.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::uint32_t u32() {
    if (bytes_.size() < 4) {
      ADD_FAILURE() << "short u32";
      return 0;
    }
    const auto b = [&](int i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[i]));
    };
    const std::uint32_t v = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    bytes_.remove_prefix(4);
    return v;
  }
  std::string_view take(std::size_t n) {
    if (bytes_.size() < n) {
      ADD_FAILURE() << "short field";
      n = bytes_.size();
    }
    const std::string_view out = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return out;
  }
  std::string_view string() { return take(u32()); }
  std::string_view rest() const { return bytes_; }

 private:
  std::string_view bytes_;
};

struct Parsed {
  std::vector<std::size_t> line_lengths;
  std::string blob;
  std::string section;
  std::string public_key;
  std::string comment;
  std::string padding;
};

Parsed parse(const SshKeyPair& pair) {
  Parsed out;
  std::string_view text = pair.private_key_text.view();
  EXPECT_TRUE(text.starts_with(kBegin));
  EXPECT_TRUE(text.ends_with(kEnd));
  text = text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
  std::string base64;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    EXPECT_NE(end, std::string_view::npos);
    out.line_lengths.push_back(end);
    base64 += text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  const auto blob = text::base64_decode(base64);
  EXPECT_TRUE(blob);
  if (!blob) return out;
  out.blob.assign(blob->begin(), blob->end());

  Reader r(out.blob);
  EXPECT_EQ(r.take(15), std::string_view("openssh-key-v1\0", 15));
  EXPECT_EQ(r.string(), "none");
  EXPECT_EQ(r.string(), "none");
  EXPECT_EQ(r.string(), "");
  EXPECT_EQ(r.u32(), 1u);
  const std::string_view public_blob = r.string();
  out.section = r.string();
  EXPECT_EQ(r.rest(), "");

  Reader pub(public_blob);
  EXPECT_EQ(pub.string(), "ssh-ed25519");
  out.public_key = pub.string();
  EXPECT_EQ(out.public_key.size(), 32u);

  Reader s(out.section);
  EXPECT_EQ(s.u32(), s.u32());  // the two check integers
  EXPECT_EQ(s.string(), "ssh-ed25519");
  EXPECT_EQ(s.string(), out.public_key);
  const std::string_view key_field = s.string();
  EXPECT_EQ(key_field.size(), 64u);
  EXPECT_EQ(key_field.substr(32), out.public_key);
  const auto derived = crypto::ed25519_public_from_seed(crypto::as_bytes(key_field.substr(0, 32)));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(derived.data()), 32), out.public_key);
  out.comment = s.string();
  out.padding = s.rest();
  EXPECT_EQ(out.section.size() % 8, 0u);
  for (std::size_t i = 0; i < out.padding.size(); ++i) {
    EXPECT_EQ(out.padding[i], static_cast<char>(i + 1));
  }
  return out;
}

TEST(SshKeyPair, EmptyCommentLayout) {
  const auto pair = generate_ssh_keypair("");
  ASSERT_TRUE(pair);
  const Parsed parsed = parse(*pair);
  EXPECT_EQ(parsed.blob.size(), 234u);
  EXPECT_EQ(parsed.section.size(), 136u);
  EXPECT_EQ(parsed.padding.size(), 5u);
  EXPECT_EQ(parsed.line_lengths, (std::vector<std::size_t>{70, 70, 70, 70, 32}));
  EXPECT_EQ(parsed.comment, "");

  // Two words: the type and the base64 of the 51-byte blob.
  EXPECT_EQ(pair->public_key_line.find(' ', 12), std::string::npos);
  ASSERT_TRUE(pair->public_key_line.starts_with("ssh-ed25519 "));
  const auto blob = text::base64_decode(pair->public_key_line.substr(12));
  ASSERT_TRUE(blob);
  ASSERT_EQ(blob->size(), 51u);
  EXPECT_EQ(std::string(blob->begin(), blob->begin() + 19),
            std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19));
  EXPECT_EQ(std::string(blob->begin() + 19, blob->end()), parsed.public_key);
}

TEST(SshKeyPair, PaddingFollowsTheComment) {
  // 131 bytes before padding with an empty comment: a 5-byte comment ends on 136.
  const auto exact = generate_ssh_keypair("abcde");
  ASSERT_TRUE(exact);
  const Parsed p = parse(*exact);
  EXPECT_EQ(p.comment, "abcde");
  EXPECT_EQ(p.padding, "");
  EXPECT_TRUE(exact->public_key_line.ends_with(" abcde"));

  const auto seven = generate_ssh_keypair("abcdef");
  ASSERT_TRUE(seven);
  EXPECT_EQ(parse(*seven).padding, "\x01\x02\x03\x04\x05\x06\x07");
}

TEST(SshKeyPair, EveryPairIsFresh) {
  const auto a = generate_ssh_keypair("c");
  const auto b = generate_ssh_keypair("c");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key_line, b->public_key_line);
}

}  // namespace
}  // namespace tessary::agent_ssh
