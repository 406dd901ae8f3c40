/*
 * Exercises the two commands that PUT a document's bytes, from the upload header to the request
 * that leaves. A test stubs the service with routes, pushes a payload and its metadata through
 * upload(), then compares the outcome and the recorded requests. sign_in() has to come first
 * wherever a request is expected, because the commands answer not_initialized without it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/files/content_put.hpp"
#include "chat/files/files_test_support.hpp"
#include "gateway/agent_computer.hpp"

namespace tessary::chat::files {
namespace {

using testing::bytes_of;
using testing::err;
using testing::ok;

const std::string kWord(gateway::kWordDocumentType);

class Puts : public testing::FilesTest {
 protected:
  void serve_puts() {
    // The prefix matches both commands' URLs. The spaces around the JSON let a test see that the
    // answer is passed on as text, not parsed and written again.
    service_->add_route(test::RouteMatch::starts_with("PUT", "/v2/"),
                        test::Reply::text(200, R"( {"fileId":"new"} )", "application/json"));
  }
};

TEST_F(Puts, TheContentTypeFollowsThePdfMagic) {
  EXPECT_EQ(artifact_content_type(bytes_of("%PDF-")), kPdfType);
  EXPECT_EQ(artifact_content_type(bytes_of("%PDF-1.7\n")), kPdfType);
  // One byte short of "%PDF-", so it is not a PDF; zip magic and empty input take the same Word
  // fallback.
  EXPECT_EQ(artifact_content_type(bytes_of("%PDF")), kWord);
  EXPECT_EQ(artifact_content_type(bytes_of("PK\3\4")), kWord);
  EXPECT_EQ(artifact_content_type({}), kWord);
}

TEST_F(Puts, DocumentsArePutWithEncodedIdsAndTheAnswerComesBackUnchanged) {
  sign_in();
  serve_puts();
  // The header is percent-decoded before it is parsed: %7B becomes the opening brace. The unknown
  // key "extra" is ignored.
  EXPECT_EQ(upload("artifact_put_content", shell::Payload::bytes(bytes_of("%PDF-")),
                   R"(%7B"fileId":"a/b","baseFileId":"x&y","extra":true})"),
            ok(R"( {"fileId":"new"} )"));
  // Metadata may also be an array, read by position as conversation, file and base. "%zz" is no
  // valid escape, so it stays as it is and its percent sign is encoded as %25 in the URL.
  EXPECT_EQ(upload("chat_put_docx_reviewed", shell::Payload::bytes(bytes_of("%PDF-1")),
                   R"(["c 1","f","b%zz"])"),
            ok(R"( {"fileId":"new"} )"));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/v2/artifacts/a%2Fb/content?baseFileId=x%26y");
  EXPECT_EQ(sent[0].header("content-type"), "application/pdf");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[0].body, "%PDF-");
  EXPECT_EQ(sent[1].target, "/v2/conversations/c%201/files/f/docx/reviewed?baseFileId=b%25zz");
  // The body starts like a PDF, yet this command sends the Word type: only artifact_put_content
  // looks at the bytes.
  EXPECT_EQ(sent[1].header("content-type"), kWord);
  EXPECT_EQ(sent[1].body, "%PDF-1");
}

TEST_F(Puts, AnswersThatAreNotJsonOrNotSuccessFail) {
  sign_in();
  // A success status is not enough: an empty or non-JSON body is reported as a network error.
  route("PUT", "/v2/artifacts/none/content", test::Reply::text(204, ""));
  route("PUT", "/v2/artifacts/text/content", test::Reply::text(200, "saved"));
  route("PUT", "/v2/artifacts/conflict/content", test::Reply::text(409, "stale base"));
  const shell::Payload doc = shell::Payload::bytes(bytes_of("PK"));
  for (const char* id : {"none", "text"}) {
    const auto got = upload("artifact_put_content", doc,
                            R"({"fileId":")" + std::string(id) + R"(","baseFileId":"b"})");
    EXPECT_TRUE(got.json_text.starts_with(R"({"kind":"network")")) << id << " " << got.json_text;
  }
  EXPECT_EQ(upload("artifact_put_content", doc, R"({"fileId":"conflict","baseFileId":"b"})"),
            err(R"({"kind":"http","status":409,"body":"stale base"})"));
}

TEST_F(Puts, FaultsAreJudgedBodyFirstThenHeaderThenRecordThenSignIn) {
  const std::string missing =
      R"({"kind":"invalid_argument","message":"missing x-tessary-upload header"})";
  const shell::Payload doc = shell::Payload::bytes(bytes_of("PK"));
  // Body and header are both bad here, so the message shows which is judged first.
  const auto bad_body = upload("artifact_put_content", shell::Payload::json("[300]"), std::nullopt);
  EXPECT_TRUE(bad_body.json_text.find("upload body: ") != std::string::npos) << bad_body.json_text;
  EXPECT_EQ(upload("chat_put_docx_reviewed", doc, std::nullopt), err(missing));
  // A raw 0xFF byte makes the header count as absent.
  EXPECT_EQ(upload("artifact_put_content", doc, "{\"fileId\":\"\xFF\"}"), err(missing));
  const auto no_base = upload("artifact_put_content", doc, R"({"fileId":"f"})");
  EXPECT_TRUE(no_base.json_text.starts_with(R"({"kind":"serialization")")) << no_base.json_text;
  EXPECT_NE(no_base.json_text.find("baseFileId"), std::string::npos) << no_base.json_text;
  // A repeated key is refused; neither value wins.
  const auto twice = upload("chat_put_docx_reviewed", doc,
                            R"({"conversationId":"c","fileId":"f","fileId":"g","baseFileId":"b"})");
  EXPECT_TRUE(twice.json_text.starts_with(R"({"kind":"serialization")")) << twice.json_text;
  EXPECT_NE(twice.json_text.find("fileId"), std::string::npos) << twice.json_text;
  // Nothing is wrong but the sign-in, which this test leaves out.
  EXPECT_EQ(upload("artifact_put_content", doc, R"({"fileId":"f","baseFileId":"b"})"),
            err(R"({"kind":"not_initialized"})"));
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace tessary::chat::files
