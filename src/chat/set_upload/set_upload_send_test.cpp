/*
 * Runs the upload commands from the page's invoke down to a test service, and compares both the
 * answer given to the page and the request the service received. The fixture prepares a folder
 * tree and a stored roots file that already lists it, so a path upload passes the picked-folder
 * check without a pick. Each test adds the service's replies it needs, and most sign in first. The
 * stall test instead calls set_upload_file directly, to hand it shorter time windows.
 */
#include "chat/set_upload/set_upload_send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chat/set_upload/set_upload_test_support.hpp"
#include "crypto/hash.hpp"

namespace tessary::chat::set_upload {
namespace {

namespace fs = std::filesystem;
using shell::testing::err;
using shell::testing::ok;
using testing::TempFolder;

constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class SetUploadSendTest : public testing::SetUploadFixture {
 protected:
  void SetUp() override {
    SetUploadFixture::SetUp();
    fs::create_directories(root());
    fs::create_directories(roots_dir());
    // The file name has to be the key that set_owner_key makes from the fixture's identity; under
    // another name the root would count as not picked. The path is put between the quotes
    // unescaped, so it must hold no quote or backslash.
    std::ofstream(roots_dir() / "e4de44bcbe7594cd76caef5086a7ad41.json")
        << "[\"" << root().string() << "\"]";
  }
  fs::path root() const { return tree_.path() / "root"; }
  void answer(test::Reply reply) {
    service_->add_route(test::RouteMatch::starts_with("PUT", "/v2/collections/"), std::move(reply));
  }
  shell::InvokeResponse upload_path(std::string_view relative,
                                    std::string_view collection = "c-1") {
    // The JSON is glued together without escaping, so the arguments must be text that can stand in
    // a JSON string as it is.
    return call("set_upload_path", std::string(R"({"identity":)") + std::string(kIdentity) +
                                       R"(,"collectionId":")" + std::string(collection) +
                                       R"(","root":")" + root().string() + R"(","relativePath":")" +
                                       std::string(relative) + R"(","contentType":"text/plain"})");
  }
  shell::InvokeResponse upload_file(std::string_view bytes, std::string meta) {
    shell::headless::InvokeOptions options;
    options.headers.push_back({"x-tessary-upload", std::move(meta)});
    return shell::testing::await(gateway_->page("main")->invoke(
        "set_upload_file", shell::Payload::bytes({bytes.begin(), bytes.end()}),
        std::move(options)));
  }

  TempFolder tree_{"set-send"};
};

TEST_F(SetUploadSendTest, AFileOfOnePartGoesUpWithItsDigest) {
  sign_in();
  answer(test::Reply::text(200, R"({"fileId":"f-1"})", "application/json"));
  std::string bytes(kMaxSingleUploadBytes, '\0');
  // The values run 0, 131, 11 and so on, repeating after 251 bytes. That length does not divide
  // the 65,536-byte steps of the reader, so a block lost or put in the wrong place would change
  // the digest.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  fs::create_directories(root() / "sub");
  // The stream is a temporary, closed at the end of this statement, so the whole file is written
  // before the upload opens it.
  std::ofstream(root() / "sub" / "x y.txt", std::ios::binary) << bytes;

  // The space, the slash and the two UTF-8 bytes of "é" each need percent-encoding, so the
  // collection id stays a single path segment.
  EXPECT_EQ(upload_path("sub/x y.txt", "c 1/é"), ok(R"({"fileId":"f-1"})"));
  const auto sent = service_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target, "/v2/collections/c%201%2F%C3%A9/files?relativePath=sub%2Fx%20y.txt");
  EXPECT_EQ(sent[0].body_size, kMaxSingleUploadBytes);
  // Compares the digest the client announced with the one the service worked out from the body it
  // received.
  EXPECT_EQ(sent[0].header("x-content-sha256"), sent[0].body_sha256);
  EXPECT_EQ(sent[0].body_sha256, crypto::sha256_hex(crypto::as_bytes(bytes)));
  EXPECT_EQ(sent[0].header("content-type"), "text/plain");
  EXPECT_TRUE(sent[0].header("authorization")->starts_with("Bearer "));
}

TEST_F(SetUploadSendTest, FilesOverOnePartAreRefusedWithoutReadingThem) {
  sign_in();
  answer(test::Reply::text(200, "true"));
  const std::string too_large =
      R"({"kind":"invalid_argument","message":"file is larger than one upload part; send it in parts"})";
  // One byte over the limit, the smallest file that has to be refused.
  std::ofstream(root() / "over.bin", std::ios::binary)
      << std::string(kMaxSingleUploadBytes + 1, 'x');
  EXPECT_EQ(upload_path("over.bin"), err(too_large));
  // 8 GiB of holes: refused by its size, so memory never holds it.
  std::ofstream(root() / "huge.bin").close();
  fs::resize_file(root() / "huge.bin", 8ull << 30);
  EXPECT_EQ(upload_path("huge.bin"), err(too_large));
  // Neither refusal may reach the service, although a route that would accept the request is in
  // place.
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(SetUploadSendTest, AnswersAndRefusals) {
  sign_in();
  std::ofstream(root() / "empty.txt").close();
  // The collection id selects the reply, so one empty file can be sent against three different
  // answers.
  service_->add_route(test::RouteMatch::exact("PUT", "/v2/collections/true/files"),
                      test::Reply::text(201, "true"));
  service_->add_route(test::RouteMatch::exact("PUT", "/v2/collections/empty/files"),
                      test::Reply::text(200, ""));
  service_->add_route(test::RouteMatch::exact("PUT", "/v2/collections/taken/files"),
                      test::Reply::text(409, "taken \xFF"));

  EXPECT_EQ(upload_path("empty.txt", "true"), ok("true"));
  EXPECT_EQ(service_->requests().back().header("x-content-sha256"), std::string(kEmptyDigest));
  const auto empty = upload_path("empty.txt", "empty");
  ASSERT_EQ(empty.kind, shell::InvokeResponse::Kind::kErr);
  EXPECT_TRUE(empty.json_text.starts_with(R"({"kind":"serialization","message":)"))
      << empty.json_text;
  // The byte 0xFF is not valid UTF-8 and arrives as the replacement character, EF BF BD, which
  // keeps the error itself valid JSON.
  EXPECT_EQ(upload_path("empty.txt", "taken"),
            err("{\"kind\":\"http\",\"status\":409,\"body\":\"taken \xEF\xBF\xBD\"}"));
  EXPECT_EQ(
      upload_path("../empty.txt"),
      err(R"({"kind":"invalid_argument","message":"that file is not inside the picked folder"})"));
  // Nothing ever opens the pipe for writing, so a blocking open would hang the test here. The
  // message shows that the open returned and the type test refused it.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(
      upload_path("pipe"),
      err(R"({"kind":"invalid_argument","message":"file could not be read: not a regular file"})"));
}

TEST_F(SetUploadSendTest, BytesFromTheWebViewGoWithTheDigestAsGiven) {
  sign_in();
  answer(test::Reply::text(200, R"({"ok":1})"));
  // The digest is plainly not one of "hello". It must arrive unchanged, because for bytes from the
  // page the client neither computes nor compares it.
  EXPECT_EQ(upload_file("hello", R"({"collectionId":"c-9","relativePath":"a/b.txt",)"
                                 R"("contentType":"text/markdown","sha256":"not-the-digest"})"),
            ok(R"({"ok":1})"));
  const auto sent = service_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v2/collections/c-9/files?relativePath=a%2Fb.txt");
  EXPECT_EQ(sent[0].header("x-content-sha256"), "not-the-digest");
  EXPECT_EQ(sent[0].header("content-type"), "text/markdown");
  EXPECT_EQ(sent[0].body, "hello");

  // The first 26 characters reach just past the error kind, so the wording of the message is left
  // open.
  EXPECT_EQ(upload_file("x", R"({"collectionId":"c-9"})").json_text.substr(0, 26),
            R"({"kind":"serialization","m)");
  // A missing header is told apart from a bad one: this is an invalid_argument, while the
  // incomplete metadata above is a serialization error.
  shell::headless::InvokeOptions none;
  EXPECT_EQ(shell::testing::await(gateway_->page("main")->invoke(
                "set_upload_file", shell::Payload::bytes({1}), std::move(none))),
            err(R"({"kind":"invalid_argument","message":"missing x-tessary-upload header"})"));
}

TEST_F(SetUploadSendTest, NothingIsSentWithoutASignIn) {
  ASSERT_EQ(gateway_->init(service_->port()), ok("null"));
  EXPECT_EQ(upload_file("x", R"({"collectionId":"c","relativePath":"r","contentType":"t",)"
                             R"("sha256":"s"})"),
            err(R"({"kind":"not_initialized"})"));
  // The path command stops at the identity check, before it looks for a file, so it does not
  // matter that "x" does not exist. The bytes command has no such check and fails only when it
  // asks for the connection.
  EXPECT_EQ(upload_path("x"), err(R"({"kind":"identity_changed"})"));
}

class SetUploadStallTest : public SetUploadSendTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so that the value is in place while the fixture is being
    // prepared. A small receive buffer leaves little room for body bytes the service has not read.
    receive_buffer_bytes_ = 4096;
    SetUploadSendTest::SetUp();
  }
};

TEST_F(SetUploadStallTest, AServiceThatStopsReadingGivesTheStallError) {
  sign_in();
  test::Reply stuck = test::Reply::text(200, "true");
  stuck.stop_reading_after = 65'536;
  // The answer is held back for 3 seconds, ten times the 300 ms windows below, so it cannot arrive
  // in time to hide the stall.
  stuck.head_delay = std::chrono::seconds(3);
  answer(std::move(stuck));
  shell::Headers headers;
  headers.push_back({"x-tessary-upload", R"({"collectionId":"c","relativePath":"r",)"
                                         R"("contentType":"t","sha256":"s"})"});
  // The body is 8,388,608 bytes and the service stops after 65,536, so most of it is still unsent
  // when reading ends.
  const shell::Payload body = shell::Payload::bytes(shell::Bytes(8 << 20, 7));
  SendTiming timing;
  timing.policy.progress_window = std::chrono::milliseconds(300);
  timing.policy.answer_head_window = std::chrono::milliseconds(300);
  const auto outcome =
      gateway_->runtime().block_on(set_upload_file(gateway_->state(), body, headers, timing));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), R"({"kind":"network","message":"the upload stalled"})");
}

}  // namespace
}  // namespace tessary::chat::set_upload
