// The shared pieces of the sealed stores: machine id, storage key, seal and open, atomic writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "crypto/bytes.hpp"
#include "platform/machine_id.hpp"
#include "support/subprocess.hpp"
#include "token_store/atomic_file_write.hpp"
#include "token_store/machine_guid.hpp"
#include "token_store/sealed_blob.hpp"
#include "token_store/session_key.hpp"
#include "token_store/token_store_error.hpp"

namespace tessary::token_store {
namespace {

namespace fs = std::filesystem;

// Fills the key with consecutive bytes that wrap after 255. Keys of different fills differ in
// every byte: test_key(1) begins 1, 2, 3 and test_key(2) begins 2, 3, 4.
SessionKey test_key(std::uint8_t fill) {
  SessionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

// Passes the length along, so zero bytes in the plaintext do not end the text early.
std::string text_of(const SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view content) {
  // The temporary stream is closed at the end of this statement, so the content can be read as
  // soon as the function returns.
  std::ofstream(path, std::ios::binary) << content;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permission, set-id and sticky bits, so the result
  // compares directly with 0600. After a failed stat it is 0, as st starts zeroed.
  return st.st_mode & 07777;
}

// A fresh folder under the system's temporary folder, removed with the fixture.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tessary-sealed-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in place, which is why pattern is a
    // writable string of its own.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(TokenStoreError, DisplayAndJsonForms) {
  const auto unavailable = TokenStoreError::unavailable("no \"folder\"");
  EXPECT_EQ(token_store_error_display(unavailable), "token store unavailable: no \"folder\"");
  // The display text keeps the quotes as they are, while the JSON form must escape them.
  EXPECT_EQ(token_store_error_serialize(unavailable),
            R"({"kind":"unavailable","message":"no \"folder\""})");
  const auto other = TokenStoreError::other("Is a directory");
  EXPECT_EQ(token_store_error_display(other), "token store operation failed: Is a directory");
  EXPECT_EQ(token_store_error_serialize(other), R"({"kind":"other","message":"Is a directory"})");
}

TEST(SealedBlob, SealsToNoncePlusCiphertextPlusTagAndOpens) {
  const SessionKey key = test_key(1);
  // The empty plaintext gives the smallest blob that opens: 12 bytes of nonce and 16 of tag, 28 in
  // all.
  for (std::string_view plaintext :
       {std::string_view(""), std::string_view("tessary:session:v2\nx\n")}) {
    auto blob = session_seal(crypto::as_bytes(plaintext), key);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size(), plaintext.size() + kSealedBlobOverhead);
    auto opened = sealed_blob_open(*blob, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(text_of(*opened), plaintext);
  }
  // A fresh nonce every time: the same plaintext never seals the same way twice.
  const auto a = session_seal(crypto::as_bytes("same"), key).value();
  const auto b = session_seal(crypto::as_bytes("same"), key).value();
  EXPECT_NE(a, b);
  // Compares the nonces alone, the part that has to differ between two blobs of the same
  // plaintext.
  EXPECT_NE(std::vector(a.begin(), a.begin() + 12), std::vector(b.begin(), b.begin() + 12));
  EXPECT_TRUE(sealed_blob_open(b, key));
}

TEST(SealedBlob, ShortDamagedOrForeignBlobsDoNotOpen) {
  const SessionKey key = test_key(1);
  const auto blob = session_seal(crypto::as_bytes("secret"), key).value();
  // Lengths 0 and 12 fail the size check in sealed_blob_open. Lengths 13 and 27 pass it and must
  // be refused by the cipher, because even 27 leaves only 15 bytes after the nonce, one less than
  // a tag.
  for (std::size_t length : {0u, 12u, 13u, 27u}) {
    std::vector<std::uint8_t> short_blob(length, 0x41);
    EXPECT_FALSE(sealed_blob_open(short_blob, key)) << length;
  }
  EXPECT_FALSE(sealed_blob_open(crypto::ByteView(blob).first(blob.size() - 1), key));
  // The blob of "secret" has 34 bytes: nonce 0 to 11, ciphertext 12 to 17, tag 18 to 33. A changed
  // bit in any of the three parts must stop it from opening.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    auto flipped = blob;
    flipped[i] ^= 0x80;
    EXPECT_FALSE(sealed_blob_open(flipped, key)) << "byte " << i;
  }
  EXPECT_FALSE(sealed_blob_open(blob, test_key(2)));
}

// Debian's Python with python3-cryptography, an independent AES-GCM.
std::string python_aesgcm(const std::vector<std::string>& args) {
  // Uses the same layout as session_seal: the first 12 bytes are the nonce, and the library itself
  // keeps the tag at the end of the ciphertext. None stands for no associated data, which matches
  // the empty view passed on the C++ side.
  static constexpr const char* kScript = R"(
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, op, data = bytes.fromhex(sys.argv[1]), sys.argv[2], bytes.fromhex(sys.argv[3])
if op == "open":
    out = AESGCM(key).decrypt(data[:12], data[12:], None)
else:
    nonce = os.urandom(12)
    out = nonce + AESGCM(key).encrypt(nonce, data, None)
sys.stdout.write(out.hex())
)";
  std::vector<std::string> argv = {"python3", "-c", kScript};
  // With -c, Python puts "-c" in sys.argv[0], so args arrive from index 1 as the key, the
  // operation and the data, with key and data in hex.
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = test::run_process("/usr/bin/python3", argv);
  // An ASSERT macro needs a function that returns void, so a failed run is only recorded here and
  // the caller goes on with whatever was printed.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

TEST(SealedBlob, OpensWithAnIndependentAesGcmBothWays) {
  const SessionKey key = test_key(7);
  const std::string key_hex = crypto::hex_encode(key);
  const std::string plaintext = "tessary:session:v2\nbearer\nrefresh \xc3\xa9";
  // Sealed here and opened by Python, then the reverse below. A round trip through session_seal
  // and sealed_blob_open alone would not notice a mistake that both share.
  const auto ours = session_seal(crypto::as_bytes(plaintext), key).value();
  EXPECT_EQ(python_aesgcm({key_hex, "open", crypto::hex_encode(ours)}),
            crypto::hex_encode(crypto::as_bytes(plaintext)));

  const auto theirs = crypto::hex_decode(
      python_aesgcm({key_hex, "seal", crypto::hex_encode(crypto::as_bytes(plaintext))}));
  ASSERT_TRUE(theirs);
  auto opened = sealed_blob_open(*theirs, key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(text_of(*opened), plaintext);
}

TEST(MachineGuid, TrimsUnicodeWhiteSpaceAndKeepsAnEmptyId) {
  const struct {
    std::string raw;
    std::string trimmed;
  } cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {" \t3d12 19c7\r\n", "3d12 19c7"},
      {"\xe3\x80\x80id\xc2\xa0", "id"},  // ideographic space, no-break space
      {"", ""},
      {" \n ", ""},
  };
  // Only the ends are trimmed, so the space inside "3d12 19c7" stays. An identifier of nothing but
  // white space is a success with an empty string, not an error.
  for (const auto& c : cases) {
    const auto source = platform::FixedMachineIdSource::value(c.raw);
    EXPECT_EQ(machine_guid_read(source), c.trimmed) << c.raw;
  }
  EXPECT_EQ(machine_guid_read(platform::FixedMachineIdSource::failure("No such file or directory")),
            std::unexpected(TokenStoreError::unavailable("No such file or directory")));
}

TEST(MachineGuid, LinuxSourceReadsTheFileAndReportsTheSystemText) {
  TempDir dir;
  write_file(dir.path() / "machine-id", "abc123\n");
  // The source hands back the raw file with its line feed; trimming is left to machine_guid_read.
  EXPECT_EQ(platform::LinuxMachineIdSource(dir.path() / "machine-id").read(), "abc123\n");
  EXPECT_EQ(machine_guid_read(platform::LinuxMachineIdSource(dir.path() / "missing")),
            std::unexpected(TokenStoreError::unavailable("No such file or directory")));
}

TEST(SessionKey, DerivesFromTheTrimmedIdOnly) {
  const auto bare = platform::FixedMachineIdSource::value("3d1219c7c4c5404aaa1f6d2a48adfda4");
  const auto padded = platform::FixedMachineIdSource::value("  3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  // Differs from the first id in its last digit only.
  const auto other = platform::FixedMachineIdSource::value("3d1219c7c4c5404aaa1f6d2a48adfda5");
  SessionKeyCache bare_keys(bare);
  SessionKeyCache padded_keys(padded);
  SessionKeyCache other_keys(other);
  const auto key = bare_keys.get();
  ASSERT_TRUE(key);
  EXPECT_EQ(padded_keys.get(), key);
  EXPECT_NE(other_keys.get(), key);
  // The cache adds nothing of its own: its key is what session_key_derive gives for the trimmed
  // id.
  EXPECT_EQ(session_key_derive("3d1219c7c4c5404aaa1f6d2a48adfda4"), key);
  // An empty id is a key like any other.
  const auto blank = platform::FixedMachineIdSource::value("\n");
  SessionKeyCache empty_keys(blank);
  EXPECT_EQ(empty_keys.get(), session_key_derive(""));
}

// Fails until told otherwise, counting its reads.
class SwitchableSource final : public platform::MachineIdSource {
 public:
  std::expected<std::string, std::string> read() const override {
    // Counted before the check, so failed reads count too.
    ++reads;
    if (!available) return std::unexpected(std::string("No such file or directory"));
    return std::string("machine-a\n");
  }
  std::atomic<bool> available{false};
  // Mutable because read() is const in the interface and still has to count.
  mutable std::atomic<int> reads{0};
};

class RecordingSink final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    // Keeps lines whole if records arrive from more than one thread.
    std::lock_guard lock(mutex);
    lines.push_back(std::string(log::level_name(record.level)) + " " + std::string(record.target) +
                    ": " + std::string(record.message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(SessionKey, AFailureIsLoggedByTheWarmUpAndRetriedByTheNextCaller) {
  SwitchableSource source;
  SessionKeyCache keys(source);
  auto sink = std::make_shared<RecordingSink>();
  auto handle = log::add_sink(sink);

  // The warm-up reports its failure only through the log, so the sink has to be added before it
  // runs.
  session_key_prewarm(keys);
  EXPECT_EQ(sink->lines, std::vector<std::string>{
                             "WARN app_lib::token_store: token-store key prewarm failed (restore "
                             "will retry): token store unavailable: No such file or directory"});
  // The caller of get() receives the error itself. The single log line counted at the end of the
  // test shows that get() does not log it as well.
  EXPECT_EQ(keys.get().error(), TokenStoreError::unavailable("No such file or directory"));

  source.available = true;
  // Succeeds on the same cache that has just failed twice, so a failure is not remembered.
  const auto key = keys.get();
  ASSERT_TRUE(key);
  EXPECT_EQ(key, session_key_derive("machine-a"));
  // Filled once: later calls read no machine id and a later change of it does not matter.
  const int reads = source.reads;
  // With the source failing again, a further read would show up both as an error and in the count.
  source.available = false;
  EXPECT_EQ(keys.get(), key);
  // On a filled cache the warm-up neither reads the source nor logs.
  session_key_prewarm(keys);
  EXPECT_EQ(source.reads, reads);
  EXPECT_EQ(sink->lines.size(), 1u);
}

TEST(AtomicFileWrite, ReplacesTheTargetOwnerOnlyAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "session.bin";
  ASSERT_TRUE(atomic_file_write(target, crypto::as_bytes("first")));
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  // An existing file with another mode is made owner-only again.
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(atomic_file_write(target, crypto::as_bytes("second")));
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  // Empty content is valid and leaves an empty file in place of "second".
  ASSERT_TRUE(atomic_file_write(target, {}));
  EXPECT_EQ(read_file(target), "");
  // A name of 255 bytes, the most the file system takes, is written like any other.
  const fs::path longest = dir.path() / std::string(255, 'n');
  // A temporary name made by adding a suffix to this one would pass the limit and fail, so the
  // temporary file needs a short name of its own.
  ASSERT_TRUE(atomic_file_write(longest, crypto::as_bytes("long")));
  EXPECT_EQ(read_file(longest), "long");
  // The two entries are session.bin and the long name; a leftover temporary file would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(AtomicFileWrite, FailuresKeepTheTargetAndLeaveNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "mask-vaults.bin";
  // A folder in the target's place makes the replacement fail, since a file cannot be renamed over
  // a folder.
  fs::create_directory(target);
  write_file(target / "inside", "x");
  EXPECT_EQ(atomic_file_write(target, crypto::as_bytes("new")),
            std::unexpected(TokenStoreError::other("Is a directory")));
  // The iterator does not descend, so the one entry is the target folder itself and "inside" is
  // not counted.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "a temporary file outlived the failure";

  // The parent folder is not created on the way; its absence comes back as the system's error.
  EXPECT_EQ(atomic_file_write(dir.path() / "missing" / "a.bin", crypto::as_bytes("x")),
            std::unexpected(TokenStoreError::other("No such file or directory")));
  // Appending "" leaves a trailing slash and thus an empty file name, as in the first and third
  // paths; the last one has the file name "..", which is refused by comparison.
  for (const fs::path& no_name : {fs::path(), dir.path() / "", fs::path("/"), dir.path() / ".."}) {
    EXPECT_EQ(atomic_file_write(no_name, crypto::as_bytes("x")),
              std::unexpected(TokenStoreError::other("session path has no file name")))
        << no_name;
  }
}

}  // namespace
}  // namespace tessary::token_store
