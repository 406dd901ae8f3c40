/*
 * Checks the steps that turn raw findings into a clean span list: the name tables, ranking and
 * overlap removal, the variant that keeps a loser's uncovered pieces, person aliases and the
 * joining of neighbours. Most tests use handwritten inputs built with `make`, from offsets alone,
 * or `on`, from a word in a text. Two tests draw random spans from fixed seeds; one compares the
 * result with a simple pairwise walk, the other checks properties that must hold for any input.
 */
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "masking/spans/aliases.hpp"
#include "masking/spans/resolve.hpp"
#include "masking/spans/span.hpp"

namespace tessary::masking {
namespace {

// Leaves `text` empty, which is enough where only offsets and rank count. `detector` is a view, so
// callers pass string literals.
DetectedSpan make(std::uint64_t start, std::uint64_t end, Certainty certainty = Certainty::strong,
                  SpanKind kind = SpanKind::person, bool cued = false,
                  std::string_view detector = "d") {
  DetectedSpan s;
  s.start = start;
  s.end = end;
  s.certainty = certainty;
  s.kind = kind;
  s.cued = cued;
  s.detector = detector;
  return s;
}

// Marks the first occurrence of `word` at or after `from`, which must exist, since a failed find
// would give a meaningless offset. The certainty is fixed, so length decides the rank first and
// certainty never does.
DetectedSpan on(std::string_view text, std::string_view word, SpanKind kind, std::size_t from = 0) {
  const std::size_t at = text.find(word, from);
  DetectedSpan s = make(at, at + word.size(), Certainty::heuristic, kind);
  s.text = std::string(word);
  return s;
}

TEST(SpanKind, NamesLabelsAndPrefixes) {
  EXPECT_EQ(kind_name(SpanKind::credit_card), "credit_card");
  EXPECT_EQ(kind_label(SpanKind::tckn), "T.C. kimlik numarası");
  EXPECT_EQ(kind_label(SpanKind::tax_number), "vergi numarası");
  EXPECT_EQ(kind_placeholder_prefix(SpanKind::date_of_birth), "DOGUMTARIHI");
  EXPECT_EQ(kind_placeholder_prefix(SpanKind::person), "KISI");
  EXPECT_EQ(certainty_name(Certainty::validated), "validated");
}

// Several cases give the loser the edge on a lower criterion to prove the order of the criteria.
// In the first ranked case the span of length 5 is validated and cued, yet the weak, uncued one of
// length 6 wins. The "cued first" case uses two country kinds, so the kind cannot decide it.
TEST(ResolveOverlaps, ChoosesByRank) {
  struct Case {
    std::string name;
    std::vector<DetectedSpan> in;
    std::vector<std::string_view> want_detectors;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"longer wins at same start",
       {make(0, 5, Certainty::validated, SpanKind::tckn, true, "short"),
        make(0, 6, Certainty::weak, SpanKind::tckn, false, "long")},
       {"long"}},
      {"higher certainty at equal length",
       {make(0, 5, Certainty::strong, SpanKind::tckn, false, "strong"),
        make(0, 5, Certainty::validated, SpanKind::tckn, false, "validated")},
       {"validated"}},
      {"Turkish kind before country kind",
       {make(0, 5, Certainty::validated, SpanKind::national_id, true, "country"),
        make(0, 5, Certainty::validated, SpanKind::tckn, false, "turkish")},
       {"turkish"}},
      {"cued first",
       {make(0, 5, Certainty::weak, SpanKind::tax_number, false, "plain"),
        make(0, 5, Certainty::weak, SpanKind::national_id, true, "cued")},
       {"cued"}},
      {"long heuristic covers short validated",
       {make(2, 7, Certainty::validated, SpanKind::tckn, false, "inner"),
        make(0, 10, Certainty::heuristic, SpanKind::person, false, "outer")},
       {"outer"}},
      {"touching spans both survive, sorted by start",
       {make(5, 9, Certainty::weak, SpanKind::tckn, false, "b"),
        make(0, 5, Certainty::weak, SpanKind::tckn, false, "a")},
       {"a", "b"}},
      {"equal spans: the first to arrive",
       {make(0, 5, Certainty::strong, SpanKind::tckn, false, "first"),
        make(0, 5, Certainty::strong, SpanKind::tckn, false, "second")},
       {"first"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> got;
    // Detectors identify the winners, since these spans have no text.
    for (const auto& s : resolve_overlaps(c.in)) got.push_back(s.detector);
    EXPECT_EQ(got, c.want_detectors) << c.name;
  }
}

// The plain walk: each span against every kept one.
std::vector<DetectedSpan> resolve_quadratic(std::vector<DetectedSpan> spans) {
  // Uses the same stable sort as the code under test, so ties fall the same way and only the
  // overlap search is compared.
  std::stable_sort(spans.begin(), spans.end(), span_ranks_before);
  std::vector<DetectedSpan> kept;
  for (auto& s : spans) {
    bool clash = false;
    // Both comparisons are strict: [0,5) and [5,9) do not clash, an empty span at 3 clashes with
    // [0,5), and one at 0 does not. Two empty spans at the same position are both kept.
    for (const auto& k : kept) clash = clash || (s.start < k.end && k.start < s.end);
    if (!clash) kept.push_back(s);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  return kept;
}

TEST(ResolveOverlaps, SameResultAsThePlainWalk) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<DetectedSpan> spans;
    const int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t start = rng() % 100;
      // About 30% of the spans come out empty: a quarter by the first draw, and one in fifteen of
      // the rest by the second.
      const std::uint64_t len = rng() % 4 == 0 ? 0 : rng() % 15;  // empty spans too
      spans.push_back(make(start, start + len, static_cast<Certainty>(rng() % 5),
                           static_cast<SpanKind>(rng() % kSpanKindCount), rng() % 2 == 0,
                           i % 2 ? "odd" : "even"));
      // The index makes every span distinct, so the comparison below also notices when the wrong
      // one of two otherwise equal spans was kept.
      spans.back().text = std::to_string(i);
    }
    ASSERT_EQ(resolve_overlaps(spans), resolve_quadratic(spans)) << round;
  }
}

// What the winners leave of a loser is masked as the loser: "Mehmet" of a person span whose
// other words went to a longer court span must not stay in the text.
TEST(ResolveKeepingRemainders, TheUncoveredWordsOfALoserStayAsItsOwnSpans) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string_view, SpanKind>> in;  // heuristic, by rank of length
    std::vector<std::pair<std::string_view, SpanKind>> want;
  };
  const std::string court_text =
      "Av. Mehmet Ali Can Yıldırım\nAnkara Bölge Adliye Mahkemesi 3. Hukuk Dairesi";
  const std::string_view court = "Ali Can Yıldırım\nAnkara Bölge Adliye Mahkemesi";
  // In the first case the court is longer and wins, leaving "Mehmet " of the person, which is
  // trimmed to "Mehmet". In the second the outer spans are 15 bytes long and the middle one 14, at
  // [11,25); the winners leave [15,21), and trimming gives "cccc" at [16,20). In the third the
  // leftover "--" holds no letter or digit and vanishes. In the last one nothing of "Ankara" is
  // left uncovered.
  const std::vector<Case> cases = {
      {"a court that took a name's last words",
       court_text,
       {{"Mehmet Ali Can", SpanKind::person}, {court, SpanKind::court}},
       {{"Mehmet", SpanKind::person}, {court, SpanKind::court}}},
      {"covered on both sides: the middle stays",
       "aaaaaaaaaa bbbb cccc dddd eeeeeeeeee",
       {{"aaaaaaaaaa bbbb", SpanKind::address},
        {"bbbb cccc dddd", SpanKind::person},
        {"dddd eeeeeeeeee", SpanKind::court}},
       {{"aaaaaaaaaa bbbb", SpanKind::address},
        {"cccc", SpanKind::person},
        {"dddd eeeeeeeeee", SpanKind::court}}},
      {"only punctuation left over",
       "--Mehmet Kaya",
       {{"--Me", SpanKind::phone}, {"Mehmet Kaya", SpanKind::person}},
       {{"Mehmet Kaya", SpanKind::person}}},
      {"wholly covered",
       court_text,
       {{court, SpanKind::court}, {"Ankara", SpanKind::person}},
       {{court, SpanKind::court}}},
  };
  for (const auto& c : cases) {
    std::vector<DetectedSpan> in;
    for (const auto& [word, kind] : c.in) in.push_back(on(c.text, word, kind));
    std::vector<std::pair<std::string_view, SpanKind>> got;
    // Kept in a variable because `got` stores views into the texts of these spans.
    const auto out = resolve_overlaps_keeping_remainders(c.text, in);
    for (const auto& s : out) got.emplace_back(s.text, s.kind);
    EXPECT_EQ(got, c.want) << c.name;
    for (const auto& s : out) {
      EXPECT_EQ(s.text, c.text.substr(s.start, s.end - s.start)) << c.name;
      // A remainder inherits the certainty of the span it was cut from.
      EXPECT_EQ(s.certainty, Certainty::heuristic) << c.name;
    }
  }
}

TEST(ResolveKeepingRemainders, EveryLetterOfASpanStaysCoveredAndNothingOverlaps) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int i = 0; i < 80; ++i)
      text.push_back(rng() % 4 == 0 ? ' ' : static_cast<char>('a' + rng() % 26));
    std::vector<DetectedSpan> spans;
    // Only letters are tracked, because trimming may rightly leave spaces at the edges of a
    // remainder uncovered.
    std::vector<bool> letter_covered(text.size(), false);
    // Zero is possible, so empty input is covered as well.
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t start = rng() % text.size();
      // The length is 1 to 20 before the cut at the end of the text. As `start` lies inside the
      // text, no span is empty.
      const std::uint64_t end = std::min<std::uint64_t>(text.size(), start + 1 + rng() % 20);
      // Draws from heuristic to human; weak is left out.
      spans.push_back(make(start, end, static_cast<Certainty>(1 + rng() % 4),
                           static_cast<SpanKind>(rng() % kSpanKindCount)));
      spans.back().text = text.substr(start, end - start);
      for (auto at = start; at < end; ++at)
        letter_covered[at] = letter_covered[at] || text[at] != ' ';
    }
    const auto out = resolve_overlaps_keeping_remainders(text, spans);
    std::vector<bool> covered(text.size(), false);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i > 0) {
        // The output is sorted by start, so comparing neighbours is enough to rule out any
        // overlap. Touching spans are allowed.
        ASSERT_LE(out[i - 1].end, out[i].start) << round;
      }
      // A remainder must carry its own slice, not the text of the whole span it came from.
      ASSERT_EQ(out[i].text, text.substr(out[i].start, out[i].length())) << round;
      for (auto at = out[i].start; at < out[i].end; ++at) covered[at] = true;
    }
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (letter_covered[at]) {
        ASSERT_TRUE(covered[at]) << round << " at " << at;
      }
    }
  }
}

// Of the name's words only "Mehmet" is kept: "Av" and "Öz" have fewer than three characters. Its
// first occurrence lies inside the given span and is skipped, "MEHMET" folds to the same word, and
// "Mehmetler" is looked up whole and not found. That leaves two aliases.
TEST(PersonAliases, CollectsWordsAndFindsCapitalisedForms) {
  const std::string text = "Av. Mehmet Öz geldi. Sonra MEHMET ve Öz ve Mehmetler ve Mehmet.";
  DetectedSpan person = on(text, "Av. Mehmet Öz", SpanKind::person);
  auto aliases = add_person_aliases(text, {person});
  ASSERT_TRUE(aliases);
  ASSERT_EQ(aliases->size(), 2u);
  EXPECT_EQ((*aliases)[0].text, "MEHMET");
  EXPECT_EQ((*aliases)[1].text, "Mehmet");
  // The last occurrence in the text, which shows that the match inside "Mehmetler" was not taken.
  EXPECT_EQ((*aliases)[1].start, text.rfind("Mehmet"));
  EXPECT_EQ((*aliases)[0].alias_of, "Av. Mehmet Öz");
  EXPECT_EQ((*aliases)[0].detector, "person-alias");
  EXPECT_EQ((*aliases)[0].certainty, Certainty::heuristic);
  EXPECT_EQ((*aliases)[0].kind, SpanKind::person);
}

// "Yılmaz" occurs in both names, and the organization is passed first, so both aliases belong to
// it. Under Turkish folding "YILMAZ" becomes "yılmaz" with a dotless ı, while "Yilmaz" keeps its
// dotted i and does not match.
TEST(PersonAliases, TurkishCaseAndFirstSpanWins) {
  const std::string text = "Yılmaz Holding; Ahmet Yılmaz. YILMAZ, Yilmaz, Yılmaz.";
  DetectedSpan org = on(text, "Yılmaz Holding", SpanKind::organization);
  DetectedSpan person = on(text, "Ahmet Yılmaz", SpanKind::person);
  auto aliases = add_person_aliases(text, {org, person});
  ASSERT_TRUE(aliases);
  ASSERT_EQ(aliases->size(), 2u);
  EXPECT_EQ((*aliases)[0].text, "YILMAZ");
  EXPECT_EQ((*aliases)[1].text, "Yılmaz");
  for (const auto& a : *aliases) {
    EXPECT_EQ(a.kind, SpanKind::organization);
    EXPECT_EQ(a.alias_of, "Yılmaz Holding");
  }
  // Without names there are no words to search for, which is a success with no spans and not an
  // error.
  EXPECT_TRUE(add_person_aliases(text, {})->empty());
}

TEST(MergeAdjacentSpans, JoinsPiecesAcrossWhiteSpaceOnly) {
  const auto pieces = [](std::string_view text, std::string_view a, std::string_view b,
                         std::string_view canon_a, std::string_view canon_b) {
    const std::size_t at_a = text.find(a);
    // The search starts behind the first piece, so the two spans are in order and free of
    // overlaps, as merge_adjacent_spans requires.
    const std::size_t at_b = text.find(b, at_a + a.size());
    DetectedSpan x =
        make(at_a, at_a + a.size(), Certainty::heuristic, SpanKind::person, false, "person-alias");
    x.text = std::string(a);
    x.alias_of = std::string(canon_a);
    // Differs from the first piece in certainty and detector, so the checks below can tell which
    // piece each field came from.
    DetectedSpan y =
        make(at_b, at_b + b.size(), Certainty::validated, SpanKind::person, false, "other");
    y.text = std::string(b);
    y.alias_of = std::string(canon_b);
    return std::vector<DetectedSpan>{x, y};
  };
  // The first four texts join: the gap is a space, a line break, a no-break space (the bytes C2
  // A0) or nothing at all. The comma blocks the fifth, and in the sixth the canonical names differ
  // although the gap is a plain space.
  struct Case {
    std::string text;
    std::string canon_b;
    std::size_t want;
  } cases[] = {
      {"AHMET YILMAZ", "Ahmet Yılmaz", 1},        {"AHMET\nYILMAZ", "Ahmet Yılmaz", 1},
      {"AHMET\xC2\xA0YILMAZ", "Ahmet Yılmaz", 1}, {"AHMETYILMAZ", "Ahmet Yılmaz", 1},
      {"AHMET, YILMAZ", "Ahmet Yılmaz", 2},       {"AHMET YILMAZ", "Ali Yılmaz", 2},
  };
  for (const auto& c : cases) {
    auto merged =
        merge_adjacent_spans(c.text, pieces(c.text, "AHMET", "YILMAZ", "Ahmet Yılmaz", c.canon_b));
    ASSERT_EQ(merged.size(), c.want) << c.text;
    if (c.want == 1) {
      // The joined text is cut from the source again, so it includes the white space between the
      // pieces.
      EXPECT_EQ(merged[0].text, c.text);
      EXPECT_EQ(merged[0].end, c.text.size());
      // The higher certainty comes from the second piece, while the detector stays that of the
      // first.
      EXPECT_EQ(merged[0].certainty, Certainty::validated);
      EXPECT_EQ(merged[0].detector, "person-alias");
    }
  }
  EXPECT_TRUE(merge_adjacent_spans("", {}).empty());
}

}  // namespace
}  // namespace tessary::masking
