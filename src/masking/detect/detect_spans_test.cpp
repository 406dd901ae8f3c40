/*
 * Drives the whole detection entry point over short texts and pins what comes back: which detector
 * fired, with what certainty, over which bytes and in what order. The two tests built on case
 * tables share a helper that checks each span's offsets and then filters by detector id, so a row
 * states only the detectors it is about. Further tests cover cues read from a masked text's input,
 * placeholders, invalid UTF-8, calls from several threads and searches under reduced limits. The
 * last test calls the checksum functions directly.
 */
#include "masking/detect/detect_spans.hpp"

#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "masking/detect/tables.hpp"
#include "masking/detect/turkish_checksums.hpp"
#include "masking/spans/resolve.hpp"
#include "masking/turkish/stop_words.hpp"

namespace tessary::masking {
namespace {

using Found = std::tuple<std::string, Certainty, std::string>;  // detector, certainty, text

// Short forms for the expected rows. Certainty::human has none because no row expects it; the
// masked-text test uses it to mean that no span was found.
const auto V = Certainty::validated;
const auto S = Certainty::strong;
const auto H = Certainty::heuristic;
const auto Wk = Certainty::weak;

// The spans of the given detectors, in list order.
std::vector<Found> found(std::string_view text, const std::set<std::string_view>& detectors) {
  // This overload reads cue words from the text itself. A failed detection is recorded here and
  // gives an empty list, so a row that wants nothing still fails its test.
  auto spans = detect_spans(text);
  EXPECT_TRUE(spans) << (spans ? "" : spans.error().to_string());
  std::vector<Found> out;
  if (!spans) return out;
  for (const auto& s : *spans) {
    // Offsets are byte positions and the end is exclusive. This runs before the filter below, so
    // it also covers spans of detectors the row does not name.
    EXPECT_EQ(text.substr(s.start, s.end - s.start), s.text);
    // The cued flag may be set on national ids and tax numbers only; a cued IBAN or plate shows
    // its cue through its detector id instead.
    EXPECT_FALSE(s.cued && s.kind != SpanKind::national_id && s.kind != SpanKind::tax_number);
    if (detectors.contains(s.detector)) {
      out.emplace_back(std::string(s.detector), s.certainty, s.text);
    }
  }
  // The order of detection is kept, so the wanted lists are order-sensitive. "Ahmet Yılmaz
  // Mahkemesi" wants court-suffix before person-gazetteer, though both spans start at the same
  // byte.
  return out;
}

// One row of the edge-case table. Spans from detectors outside `detectors` are ignored, not
// treated as failures: a row for person-role-cue alone says nothing about the gazetteer span over
// the same name.
struct Case {
  std::string name;
  std::string text;
  std::set<std::string_view> detectors;
  std::vector<Found> want;
};

// Each set groups the detectors that compete for the same kind of text. A row with an empty want
// list thus shows that no detector of the group fired, not merely that the validated one stayed
// silent.
const std::set<std::string_view> kTckn = {"tckn-checksum", "tckn-grouped",
                                          "tckn-grouped-bad-checksum", "tckn-cued-bad-checksum"};
const std::set<std::string_view> kIban = {"iban-mod97", "iban-cued-bad-checksum"};
const std::set<std::string_view> kCard = {"luhn", "card-cued-bad-luhn"};
const std::set<std::string_view> kPlate = {"plate-tr", "plate-tr-malformed",
                                           "plate-tr-foreign-letters"};
const std::set<std::string_view> kPerson = {"person-role-cue", "person-gazetteer",
                                            "person-capitalised-run"};

// Many rows differ from a neighbour in one respect. The same bad number appears with and without a
// cue, which shows that a cue turns a failed checksum from no span into a weak one. 10000000147
// differs from the valid 10000000146 only in its last digit: the first ten digits, 1, seven zeros,
// 1 and 4, sum to 6, so the eleventh must be 6.
TEST(DetectSpans, EdgeCases) {
  const std::vector<Case> cases = {
      {"empty text", "", kTckn, {}},
      {"valid TCKN without a cue", "no 10000000146.", kTckn, {{"tckn-checksum", V, "10000000146"}}},
      {"bad TCKN without a cue", "no 10000000147.", kTckn, {}},
      {"bad TCKN with a cue",
       "T.C. Kimlik No: 10000000147",
       kTckn,
       {{"tckn-cued-bad-checksum", Wk, "10000000147"}}},
      {"grouped TCKN",
       "kimlik 100 000 001 46 ve 100.000.001-46",
       kTckn,
       {{"tckn-grouped", V, "100 000 001 46"}, {"tckn-grouped", V, "100.000.001-46"}}},
      {"grouped 10 and 12 digits", "a 100 000 001 4 b 100 000 001 466", kTckn, {}},
      {"grouped bad checksum with a cue",
       "TCKN: 100 000 001 47",
       kTckn,
       {{"tckn-grouped-bad-checksum", Wk, "100 000 001 47"}}},
      {"IBAN in groups of four",
       "IBAN: TR33 0006 1005 1978 6457 8413 26.",
       kIban,
       {{"iban-mod97", V, "TR33 0006 1005 1978 6457 8413 26"}}},
      {"IBAN with two spaces", "TR33 0006  1005 1978 6457 8413 26", kIban, {}},
      {"IBAN followed by a digit",
       "TR330006100519786457841326 7",
       kIban,
       {{"iban-mod97", V, "TR330006100519786457841326"}}},
      {"IBAN glued to a letter", "TR330006100519786457841326X", kIban, {}},
      {"IBAN in lower case", "iban tr33 0006 1005 1978 6457 8413 26", kIban, {}},
      {"IBAN bad checksum cued",
       "IBAN TR34 0006 1005 1978 6457 8413 26",
       kIban,
       {{"iban-cued-bad-checksum", Wk, "TR34 0006 1005 1978 6457 8413 26"}}},
      {"card passes Luhn", "kart 4111 1111 1111 1111", kCard, {{"luhn", V, "4111 1111 1111 1111"}}},
      {"card fails Luhn", "ref 4111 1111 1111 1112", kCard, {}},
      {"card fails Luhn, cued",
       "Kredi kartı: 4111 1111 1111 1112",
       kCard,
       {{"card-cued-bad-luhn", Wk, "4111 1111 1111 1112"}}},
      {"phone excludes its context",
       "(tel:+90 532 123 45 67)",
       {"phone-tr"},
       {{"phone-tr", S, "+90 532 123 45 67"}}},
      {"two phones one space apart",
       "0532 123 45 67 0212 555 66 77",
       {"phone-tr"},
       {{"phone-tr", S, "0532 123 45 67"}, {"phone-tr", S, "0212 555 66 77"}}},
      {"two phones one line break apart",
       "0532 123 45 67\n0212 555 66 77",
       {"phone-tr"},
       {{"phone-tr", S, "0532 123 45 67"}, {"phone-tr", S, "0212 555 66 77"}}},
      {"plates of each strong shape",
       "34 ABC 12, 06 AB 123, 35 A 1234",
       kPlate,
       {{"plate-tr", S, "34 ABC 12"}, {"plate-tr", S, "06 AB 123"}, {"plate-tr", S, "35 A 1234"}}},
      {"two plates one space and one line break apart",
       "34 AB 1234 06 AB 123\n35 A 1234",
       kPlate,
       {{"plate-tr", S, "34 AB 1234"}, {"plate-tr", S, "06 AB 123"}, {"plate-tr", S, "35 A 1234"}}},
      {"malformed plate uncued", "kod 34 A 12", kPlate, {}},
      {"malformed plate cued",
       "araç plakası 34 A 12",
       kPlate,
       {{"plate-tr-malformed", Wk, "34 A 12"}}},
      {"foreign letters uncued", "kod 34 AQ 123", kPlate, {}},
      {"foreign letters cued",
       "plaka 34 AQ 123",
       kPlate,
       {{"plate-tr-foreign-letters", Wk, "34 AQ 123"}}},
      {"province 82 and 00", "82 AB 123 00 AB 123", kPlate, {}},
      {"case number cued and bare",
       "Esas No: 2023/1234",
       {"case-cued", "case-bare"},
       {{"case-cued", S, "2023/1234"}, {"case-bare", Wk, "2023/1234"}}},
      {"case number suffixed",
       "2022/77 E. ve 2021 / 5 Karar",
       {"case-suffixed"},
       {{"case-suffixed", S, "2022/77"}, {"case-suffixed", S, "2021 / 5"}}},
      {"role cue",
       "Av. Ahmet Yılmaz geldi",
       {"person-role-cue"},
       {{"person-role-cue", H, "Ahmet Yılmaz"}}},
      {"role cue with a short first name", "Davacı Su Kaya", {"person-role-cue"}, {}},
      {"given name first", "Mehmet Kaya geldi", kPerson, {{"person-gazetteer", H, "Mehmet Kaya"}}},
      {"given name last",
       "Kaya Mehmet geldi",
       kPerson,
       {{"person-capitalised-run", Wk, "Kaya Mehmet"}}},
      {"institution stem",
       "İstanbul Üniversitesi",
       kPerson,
       {{"person-capitalised-run", Wk, "İstanbul Üniversitesi"}}},
      {"single capitalised word", "Ankara", kPerson, {}},
      {"gazetteer is Turkish lower-cased",
       "İPEK Demir ve Ipek Demir",
       kPerson,
       {{"person-gazetteer", H, "İPEK Demir"}, {"person-capitalised-run", Wk, "Ipek Demir"}}},
      {"stop word trimmed, court found",
       "Ahmet Yılmaz Mahkemesi",
       {"person-gazetteer", "court-suffix"},
       {{"court-suffix", S, "Ahmet Yılmaz Mahkemesi"}, {"person-gazetteer", H, "Ahmet Yılmaz"}}},
      {"legal form with dotted capital I",
       "ABC LTD. ŞTİ. ve ABC LTD. ŞTI.",
       {"org-legal-form"},
       {{"org-legal-form", S, "ABC LTD. ŞTİ."}}},
      {"address",
       "Atatürk Caddesi No: 5 D: 3 Kadıköy/İstanbul",
       {"address-street-type"},
       {{"address-street-type", S, "Atatürk Caddesi No: 5 D: 3 Kadıköy/İstanbul"}}},
      {"dates of birth",
       "Doğum tarihi: 01.02.1980 ve 3/4/1975 doğumlu",
       {"dob-cued", "dob-suffix"},
       {{"dob-cued", S, "01.02.1980"}, {"dob-suffix", S, "3/4/1975"}}},
      {"email", "yaz: ali.veli@ornek.com.tr.", {"email"}, {{"email", S, "ali.veli@ornek.com.tr"}}},
  };
  // EXPECT keeps going after a mismatch, so one run reports every failing row by its name.
  for (const auto& c : cases) EXPECT_EQ(found(c.text, c.detectors), c.want) << c.name;
}

// A name's words stand on one line with ordinary spacing: a signature block's columns, a tab or
// a line break end it, and so does a role word, so that no neighbouring label becomes a name.
TEST(DetectSpans, NamesEndAtLayoutSpacingLineBreaksAndRoleWords) {
  // Hides the namespace-level Case inside this test; there is no detector set because every row is
  // checked against kPerson.
  struct Case {
    std::string name;
    std::string text;
    std::vector<Found> want;
  };
  // Each pass covers the whole text before the next one starts, so the role-cue spans of both
  // parties come before the gazetteer spans of the same names. A name after a role word is
  // therefore wanted twice, once under each detector, since detection itself merges nothing.
  const std::vector<Case> cases = {
      {"signature columns",
       "Kiraya Veren Mustafa AYDIN                Kiracı Elif KURT",
       {{"person-gazetteer", H, "Mustafa AYDIN"}, {"person-gazetteer", H, "Elif KURT"}}},
      {"a double space is ordinary",
       "Mehmet  Kaya imzaladı",
       {{"person-gazetteer", H, "Mehmet  Kaya"}}},
      {"tab", "Mehmet\tKaya", {}},
      {"a line ends the name",
       "Elif KURT\nKiraya Veren",
       {{"person-gazetteer", H, "Elif KURT"}, {"person-capitalised-run", Wk, "Kiraya Veren"}}},
      {"role word inside a run",
       "Davacı Mehmet Kaya Davalı Ali Veli arasında",
       {{"person-role-cue", H, "Mehmet Kaya"},
        {"person-role-cue", H, "Ali Veli"},
        {"person-gazetteer", H, "Mehmet Kaya"},
        {"person-gazetteer", H, "Ali Veli"}}},
      {"role words in capitals",
       "DAVALI Ali Veli VEKİLİ Av. Can Demir",
       {{"person-role-cue", H, "Ali Veli"},
        {"person-role-cue", H, "Can Demir"},
        {"person-gazetteer", H, "Ali Veli"},
        {"person-gazetteer", H, "Can Demir"}}},
      {"role cue across layout spaces",
       "Davacı: Mehmet Kaya          Davalı: Ali Veli",
       {{"person-role-cue", H, "Mehmet Kaya"},
        {"person-role-cue", H, "Ali Veli"},
        {"person-gazetteer", H, "Mehmet Kaya"},
        {"person-gazetteer", H, "Ali Veli"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.text, kPerson), c.want) << c.name;
}

// Every role word is also a stop word, so none is ever collected as the word of a name.
TEST(DetectSpans, EveryRoleWordIsAStopWord) {
  for (std::string_view role : kRoleWords) {
    // Entries such as "Av." carry a period, while the stop-word check is made on the bare word.
    // The loop variable is a copy of the view, so trimming it leaves the table unchanged.
    if (role.ends_with('.')) role.remove_suffix(1);
    EXPECT_TRUE(is_name_stop_word(role)) << role;
  }
}

// A masked text's findings are cued as they were in its input: the placeholder that replaced a
// long court name brings no cue nearer, and a placeholder's own letters ("[TAXNO_", a disc
// such as "SSN...") are no cue.
TEST(DetectSpans, AMaskedTextReadsItsCuesInItsInput) {
  // The court name takes 44 characters and its placeholder 20, so masking moves "SSN" 24
  // characters closer to the number. That is enough to change the certainty, which makes the input
  // and the masked text distinguishable below.
  const std::string input =
      "SSN kaydı için İstanbul Anadolu 3. Asliye Ticaret Mahkemesi 123-45-6789";
  const std::string court = "İstanbul Anadolu 3. Asliye Ticaret Mahkemesi";
  const std::string placeholder = "[MAHKEME_1_BCDFGHJK]";
  std::string masked = input;
  const std::size_t at = input.find(court);
  masked.replace(at, court.size(), placeholder);
  // Gives the certainty of the first us-ssn span. The fallback differs from both values compared
  // below, so a missing span fails the test as well.
  const auto ssn = [](const std::vector<DetectedSpan>& spans) {
    for (const auto& s : spans) {
      if (s.detector == "us-ssn") return s.certainty;
    }
    return Certainty::human;  // none
  };
  const auto plain = detect_spans(masked);
  ASSERT_TRUE(plain);
  EXPECT_EQ(ssn(*plain), S);  // read in the masked text, the cue is now near
  // The edit holds the replaced byte range in the input, then the placeholder's range in the
  // masked text. Here it is {17, 62, 17, 37}: the starts agree because nothing earlier was
  // replaced, and everything after it sits 25 bytes lower in the masked text.
  const CueSource cues(input, {{at, at + court.size(), at, at + placeholder.size()}});
  const auto read_in_input = detect_spans(masked, cues, async::system_clock());
  ASSERT_TRUE(read_in_input);
  EXPECT_EQ(ssn(*read_in_input), Wk);
  // Detection on the input itself gives the reference: a masked text read through its cue source
  // must reach the same certainty.
  const auto original = detect_spans(input);
  ASSERT_TRUE(original);
  EXPECT_EQ(ssn(*original), Wk);

  // Both discs begin with letters that could pass for a cue word, and the placeholder stands right
  // before the numbers. The input holds no such word, so no span may come out cued or strong.
  for (const std::string disc : {"SSNBCDFG", "TAXBCDFG"}) {
    const std::string in = "Ahmet Kaya 123-45-6789 ve 912-78-1234";
    const std::string ph = "[TAXNO_7_" + disc + "]";
    const std::string out = ph + in.substr(10);
    // "Ahmet Kaya" is 10 bytes of ASCII and the placeholder 18, so the edit is {0, 10, 0, 18}. The
    // same 10 is used to cut the name off the input above.
    const CueSource from_input(in, {{0, 10, 0, ph.size()}});
    const auto spans = detect_spans(out, from_input, async::system_clock());
    ASSERT_TRUE(spans);
    for (const auto& s : *spans) {
      EXPECT_FALSE(s.cued) << disc << " " << s.detector;
      EXPECT_NE(s.certainty, S) << disc << " " << s.detector;
    }
  }
}

// The labels and numbers resemble cues and values, as in PLAKA followed by 34. No detector at all
// may fire, so the result is not filtered by id.
TEST(DetectSpans, PlaceholdersMakeNoSpan) {
  const std::string text =
      "[PLAKA_34_BCDFGHJK] [KISI_12_BCDFGHJK] [TCKN_3_BCDFGHJK] "
      "[IBAN_4_BCDFGHJK] [TELEFON_5_BCDFGHJK]";
  auto spans = detect_spans(text);
  ASSERT_TRUE(spans);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(spans->empty()) << spans->front().detector;
}

// The name stands before the passport number in the text, yet its span comes second: the list
// follows the passes, not positions. Code that needs text order has to sort.
TEST(DetectSpans, CountrySpansComeFirst) {
  auto spans = detect_spans("Mehmet Kaya, passport AB1234567");
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 2u);
  EXPECT_EQ((*spans)[0].detector, "uk-passport");
  EXPECT_TRUE((*spans)[0].cued);
  EXPECT_EQ((*spans)[1].detector, "person-gazetteer");
}

// 51894232824 passes both the TCKN and the Australian business number checks: each detector
// reports its own validated span over the same bytes, and resolution keeps the Turkish one.
TEST(DetectSpans, OneNumberSeveralValidatedDetectors) {
  // On the Turkish side the odd places sum to 28 and the even ones to 14; 28 * 7 - 14 = 182 gives
  // the tenth digit 2, and the first ten digits sum to 44, which gives the eleventh, 4.
  auto spans = detect_spans("no 51894232824");
  ASSERT_TRUE(spans);
  std::vector<std::string_view> validated;
  for (const auto& s : *spans) {
    if (s.certainty == V) validated.push_back(s.detector);
    EXPECT_EQ(s.text, "51894232824");
  }
  // Only validated spans are compared, since other detectors may also report the number with less
  // certainty. The order again shows the country detectors running first.
  EXPECT_EQ(validated, (std::vector<std::string_view>{"au-abn", "tckn-checksum"}));
  const auto kept = resolve_overlaps(*spans);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].detector, "tckn-checksum");
}

// The byte 0xFF cannot occur anywhere in UTF-8. The ASSERT must come before error(), which may be
// called only on a result that holds no value.
TEST(DetectSpans, RefusesTextThatIsNotUtf8) {
  auto spans = detect_spans("ab\xFF");
  ASSERT_FALSE(spans);
  EXPECT_EQ(spans.error().to_string(), "text is not valid UTF-8");
}

TEST(DetectSpans, NoCallCompilesAndThreadsAgree) {
  std::string text;
  for (int i = 0; i < 50; ++i) {
    text += "Av. Mehmet Kaya, T.C. Kimlik No: 10000000146, tel 0532 123 45 67, plaka 34 ABC 12. ";
  }
  const auto first = detect_spans(text);
  ASSERT_TRUE(first);
  detection_patterns();
  // Taken after one full detection and one listing of the patterns, so anything compiled on first
  // use is already counted. A later rise would mean that a call compiles patterns again.
  const std::uint64_t compiled = pattern_compile_count();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(detect_spans("Mehmet Kaya 0532 123 45 67"));
  EXPECT_EQ(pattern_compile_count(), compiled);

  std::vector<std::thread> threads;
  // Ints rather than bools: vector<bool> packs its elements into shared words, and threads writing
  // neighbouring ones would race. Each thread here writes only its own element.
  std::vector<int> same(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, so the threads must be joined before these locals go away.
    threads.emplace_back([&, t] {
      auto spans = detect_spans(text);
      same[t] = spans && *spans == *first;
    });
  }
  // The results are read only after every join, which also makes the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(same[t]) << t;
}

// Long runs of what the patterns look at stay far below the engine's limits: every pattern
// still finishes with a sixteenth of them.
TEST(DetectSpans, StressRunsStayFarBelowTheLimits) {
  const MatchLimits tight{MatchLimits{}.base / 16, MatchLimits{}.per_byte / 16};
  // Appends whole pieces until the text has at least 100,000 bytes, so a multi-byte letter is not
  // cut. "Ahmet " gives 16,667 copies, or 100,002 bytes.
  const auto repeat = [](std::string_view piece) {
    std::string s;
    while (s.size() < 100'000) s += piece;
    return s;
  };
  const std::string runs[] = {repeat("7"),   repeat("K"),         repeat(" "),  repeat("Ahmet "),
                              repeat("1 "),  repeat("A."),        repeat("1."), repeat("İ"),
                              repeat("ve "), repeat("Ahmet\r\n"), repeat("-0")};
  for (const std::string& run : runs) {
    auto subject = Subject::make(run);
    for (const auto& [id, pattern] : detection_patterns()) {
      // Tests that the search finished within the reduced limits, not that it matched anything.
      // Listing the patterns through detection_patterns() brings a newly listed one under this
      // check without a change here.
      EXPECT_TRUE(pattern->find_all(*subject, tight)) << id << " on " << run.substr(0, 8);
    }
    // The same run through the full entry point, under its own limits and with the work each pass
    // does around its search.
    EXPECT_TRUE(detect_spans(run)) << run.substr(0, 8);
  }
}

// Eleven zeros satisfy both TCKN check digits and are refused only for the leading zero. In
// 1234567890 all nine VKN terms are zero, so the sum is 0 and the check digit 0. The lower-case
// IBAN has a no-break space, and its literal is split because the digits after \xA0 would
// otherwise join the hex escape. 4111111111111111 has a Luhn sum of 30; ending in 2 it has 31.
TEST(TurkishChecksums, Table) {
  EXPECT_TRUE(tckn_valid("10000000146"));
  EXPECT_FALSE(tckn_valid("00000000000"));
  EXPECT_FALSE(tckn_valid("1000000014"));
  // Sum of the nine weighted values of 000000000 is 49, so the check digit is 1.
  EXPECT_TRUE(vkn_valid("0000000001"));
  EXPECT_FALSE(vkn_valid("0000000002"));
  EXPECT_TRUE(vkn_valid("1234567890"));
  EXPECT_TRUE(iban_mod97_valid("TR33 0006 1005 1978 6457 8413 26"));
  EXPECT_TRUE(
      iban_mod97_valid("tr33\xC2\xA0"
                       "0006100519786457841326"));
  EXPECT_FALSE(iban_mod97_valid("TR33 0006 1005 1978 6457 8413 2"));
  EXPECT_FALSE(iban_mod97_valid("GB82 WEST 1234 5698 7654 3"));
  EXPECT_TRUE(iban_mod97_valid("GB82 WEST 1234 5698 7654 32"));
  EXPECT_TRUE(luhn_valid("4111111111111111"));
  EXPECT_FALSE(luhn_valid("4111111111111112"));
  EXPECT_EQ(iban_length("TR"), 26);
  EXPECT_EQ(iban_length("ZZ"), std::nullopt);
}

}  // namespace
}  // namespace tessary::masking
