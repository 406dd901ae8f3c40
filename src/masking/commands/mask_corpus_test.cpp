// Realistic documents (tests/masking_corpus) masked end to end: none is refused, no word of a
// name the detectors found is left in the text that would be sent, and restoring the
// placeholders gives the document back, except where one vault keeps one spelling for a value
// (the same name in capitals) or an alias stands for its full name.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/manual_clock.hpp"
#include "base/text/unicode.hpp"
#include "masking/commands/mask_in_vault.hpp"
#include "masking/commands/vault_commands.hpp"
#include "masking/detect/detect_spans.hpp"
#include "masking/turkish/folding.hpp"
#include "masking/turkish/stop_words.hpp"
#include "support/read_file.hpp"
#include "support/source_paths.hpp"

namespace tessary::masking {
namespace {

struct Document {
  std::string file;
  // The people of the document: every name masked must be made of their words.
  std::vector<std::string> people;
};

const std::vector<Document> kCorpus = {
    {"dilekce_is_davasi.txt",
     {"Zeynep Arslan", "Hüseyin Çelik", "Murat Demir", "Elif Yıldız", "Mustafa Koç",
      "Emine Şahin"}},
    {"kira_sozlesmesi.txt", {"Mustafa AYDIN", "Elif KURT"}},
    {"ihtarname_yabanci.txt", {"Kaan Öztürk", "Selin Doğan"}},
    {"icra_takibi.txt", {"Burak Yıldırım", "Ahmet Şahin"}},
    {"istinaf_dilekcesi.txt", {"Mehmet Ali Can Yıldırım", "Ayşe Kaya", "Ferhat Demir"}},
};

// The words of `text` of three or more letters that are no stop word, Turkish lower-cased.
std::set<std::string> name_words(std::string_view text) {
  std::set<std::string> out;
  std::string word;
  const auto flush = [&] {
    if (text::utf8_count(word) >= 3 && !is_name_stop_word(word))
      out.insert(turkish_lowercase(word));
    word.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = text::utf8_decode_at(text, pos);
    if (text::is_alphabetic(c) || text::is_numeric(c)) {
      word.append(text.substr(at, pos - at));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// Every word of `text` outside its placeholders, Turkish lower-cased.
std::set<std::string> words_outside_placeholders(std::string text) {
  for (std::size_t open; (open = text.find('[')) != std::string::npos;) {
    const std::size_t close = text.find(']', open);
    if (close == std::string::npos) break;
    text.replace(open, close - open + 1, " ");
  }
  std::set<std::string> out;
  std::string word;
  for (std::size_t pos = 0; pos <= text.size();) {
    const std::size_t at = pos;
    const char32_t c = pos < text.size() ? text::utf8_decode_at(text, pos) : U' ';
    if (at == text.size()) ++pos;
    if (text::is_alphabetic(c) || text::is_numeric(c)) {
      word.append(text.substr(at, pos - at));
    } else if (!word.empty()) {
      out.insert(turkish_lowercase(word));
      word.clear();
    }
  }
  return out;
}

TEST(MaskCorpus, DocumentsAreMaskedWithoutLeaksAndRestoredAsWritten) {
  for (const Document& doc : kCorpus) {
    SCOPED_TRACE(doc.file);
    const auto file = test::read_file(test::source_dir() + "/tests/masking_corpus/" + doc.file);
    ASSERT_TRUE(file);
    const std::string& text = *file;
    async::ManualClock clock;
    VaultStore store(clock);
    const auto result = mask_in_vault(store, std::nullopt, text, {}, 0, {});
    ASSERT_TRUE(result) << result.error();

    // No word of a name that detection would mask is sent.
    const auto detected = detect_spans(text);
    ASSERT_TRUE(detected);
    const auto sent = words_outside_placeholders(result->text);
    for (const DetectedSpan& span : *detected) {
      if (span.kind != SpanKind::person || span.certainty < Certainty::heuristic) continue;
      for (const std::string& word : name_words(span.text)) {
        EXPECT_FALSE(sent.contains(word)) << "'" << word << "' of '" << span.text << "' was sent";
      }
    }
    std::set<std::string> people_words;
    for (const std::string& person : doc.people) {
      for (const std::string& word : name_words(person)) {
        people_words.insert(word);
        EXPECT_FALSE(sent.contains(word)) << "'" << word << "' of '" << person << "' was sent";
      }
    }

    // Restoring gives each stretch back: as written, or as the one spelling the vault keeps,
    // or, for an alias, as the full name it stands for.
    const auto names = mask_names_apply(store, result->text);
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->unresolved.empty());
    std::string rebuilt;
    std::uint64_t copied = 0;
    for (const MaskedEntry& entry : result->masked) {
      rebuilt += text.substr(copied, entry.start - copied);
      rebuilt += entry.placeholder;
      copied = entry.end;
      const auto original = names->names.find(entry.placeholder);
      ASSERT_NE(original, names->names.end()) << entry.placeholder;
      const std::string& back = original->second;
      const bool same = turkish_lowercase(back) == turkish_lowercase(entry.original);
      const bool alias_of_it = entry.detector == "person-alias" &&
                               name_words(back).contains(turkish_lowercase(entry.original));
      EXPECT_TRUE(same || alias_of_it) << "'" << entry.original << "' restored as '" << back << "'";
      if (entry.kind == SpanKind::person) {
        for (const std::string& word : name_words(back)) {
          EXPECT_TRUE(people_words.contains(word))
              << "'" << word << "' of '" << back << "' was masked as a person's name";
        }
      }
    }
    rebuilt += text.substr(copied);
    EXPECT_EQ(rebuilt, result->text);
  }
}

}  // namespace
}  // namespace tessary::masking
