/*
 * Checks single ids as path segments first, then whole references from JSON to request path. The
 * last test separates the two stages at which a reference can be refused: while it is parsed, or
 * when its path is built.
 */
#include "doc_cache/doc_ref.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessary::doc_cache {
namespace {

TEST(DocRef, IdsThatAreRefused) {
  // 513 bytes is one over the limit; the 512 checked below is the longest id accepted.
  for (const std::string& id : {std::string(), std::string("."), std::string(".."),
                                std::string("..."), std::string(513, 'a')}) {
    auto encoded = encode_doc_id_segment(id);
    ASSERT_FALSE(encoded.has_value()) << id;
    EXPECT_EQ(encoded.error(), gateway::GatewayError::invalid_argument("not a document id"));
  }
  EXPECT_TRUE(encode_doc_id_segment(std::string(512, 'a')).has_value());
  EXPECT_EQ(encode_doc_id_segment(".a.").value(), ".a.");
}

TEST(DocRef, IdsAreEncodedAsOneSegment) {
  EXPECT_EQ(encode_doc_id_segment("a/b c").value(), "a%2Fb%20c");
  EXPECT_EQ(encode_doc_id_segment("A-z_0.~").value(), "A-z_0.~");
  // Encoding goes byte by byte, so one two-byte UTF-8 letter gives two escapes.
  EXPECT_EQ(encode_doc_id_segment("\xC3\xA9?").value(), "%C3%A9%3F");
}

TEST(DocRef, EachKindGivesItsPath) {
  struct Case {
    const char* json;
    const char* key;
  };
  // The cases also cover an unknown member, an id with a slash and a "kind" that does not come
  // first.
  const Case cases[] = {
      {R"({"kind":"file","runId":"r1","filename":"a b.pdf","extra":1})",
       "/v2/runs/r1/artifacts/a%20b.pdf/download"},
      {R"({"kind":"artifact","fileId":"f/1"})", "/v2/artifacts/f%2F1/content"},
      {R"({"fileId":"f","kind":"chatFile","conversationId":"c"})",
       "/v2/conversations/c/files/f/download"},
  };
  for (const Case& c : cases) {
    auto ref = json::read_as<DocRef>(c.json);
    ASSERT_TRUE(ref.has_value()) << c.json << ": " << ref.error().to_string();
    EXPECT_EQ(doc_ref_key(*ref).value(), c.key);
  }
}

TEST(DocRef, MalformedReferencesAreRefused) {
  // In order: no filename, an unknown kind, a number as the id, no kind, and a string in place of
  // the object.
  for (const char* json : {R"({"kind":"file","runId":"r"})", R"({"kind":"blob","fileId":"f"})",
                           R"({"kind":"artifact","fileId":7})", R"({"fileId":"f"})", R"("file")"}) {
    EXPECT_FALSE(json::read_as<DocRef>(json).has_value()) << json;
  }
  auto ref = json::read_as<DocRef>(R"({"kind":"artifact","fileId":".."})");
  ASSERT_TRUE(ref.has_value());
  EXPECT_FALSE(doc_ref_key(*ref).has_value());
}

}  // namespace
}  // namespace tessary::doc_cache
