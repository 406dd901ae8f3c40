/*
 * Finds personal data in a text and returns it as spans in the order the passes add them, not in
 * text order, with overlaps left in. The text becomes one Subject; the country detectors append
 * their spans first, then Passes appends numbers, IBANs and cards, phones to dates, and plates to
 * people. Patterns propose candidates, and for many of them checksums, nearby cue words or word
 * lists decide whether they are kept and how certain they are. The Turkish patterns are compiled
 * once and shared, and the first error ends the run without returning any spans.
 */
#include "masking/detect/detect_spans.hpp"

#include <algorithm>
#include <string>

#include "base/text/digits.hpp"
#include "base/text/unicode.hpp"
#include "masking/countries/country_packs.hpp"
#include "masking/detect/tables.hpp"
#include "masking/detect/turkish_checksums.hpp"
#include "masking/spans/aliases.hpp"
#include "masking/turkish/cue_near.hpp"
#include "masking/turkish/folding.hpp"
#include "masking/turkish/stop_words.hpp"
#include "masking/turkish/word_pattern.hpp"

namespace tessary::masking {

namespace {

// Spaces and tabs, or one line break with optional spacing around it. Two line breaks in a row do
// not match, so a phrase can wrap onto the next line but cannot cross an empty one.
constexpr std::string_view kWordGap = R"((?:[ \t]+|[ \t]*\r?\n[ \t]*))";
// The gap between the words of a person's name as written text has it: one line's ordinary
// spacing. A run of layout spaces, a tab or a line break separates columns and lines (a
// signature block, a letterhead), so the words on either side belong to different things.
constexpr std::string_view kNameGap = "[ ]{1,2}";

std::string W(std::string_view word) { return turkish_word_pattern(word); }

// Fills each "{}" of `tmpl` with the next argument.
std::string fill(std::string_view tmpl, std::initializer_list<std::string> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // Only an empty pair of braces is a slot, so quantifiers such as {1,4} pass through unchanged:
    // "a{}b{1,2}" filled with "x" gives "axb{1,2}". Inserted text is not scanned again, and a slot
    // left without an argument is copied as it stands.
    if (tmpl.substr(i, 2) == "{}" && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

// The result has no group of its own, so a template has to put it inside (?:...), or the
// alternation would split the whole pattern.
std::string joined(std::span<const std::string_view> words) {
  std::string out;
  for (const std::string_view word : words) {
    if (!out.empty()) out.push_back('|');
    out += W(word);
  }
  return out;
}

std::string role_alternation() {
  std::vector<std::string_view> roles(kRoleWords.begin(), kRoleWords.end());
  // Longer words go first so that, where one role word begins another, the longer one is tried
  // before its own beginning. Length is counted in characters, not bytes, and equally long words
  // keep their table order.
  std::stable_sort(roles.begin(), roles.end(), [](std::string_view a, std::string_view b) {
    return text::utf8_count(a) > text::utf8_count(b);
  });
  return joined(roles);
}

// The fields are filled by position in turkish_patterns(). They share one type, so a new or moved
// field must change place in the initialiser and in all() too; a swap would still compile.
struct TurkishPatterns {
  Pattern tckn, vkn, grouped, iban_bad, iban_start, card, phone, email, case_cued, case_suffixed,
      case_bare, court, address, dob_cued, dob_suffix, plate, org, role, run;

  std::vector<const Pattern*> all() const {
    return {&tckn,       &vkn,       &grouped,       &iban_bad,  &iban_start, &card,    &phone,
            &email,      &case_cued, &case_suffixed, &case_bare, &court,      &address, &dob_cued,
            &dob_suffix, &plate,     &org,           &role,      &run};
  }
};

const TurkishPatterns& turkish_patterns() {
  // Built on the first call, which the language makes safe across threads, and kept until the
  // process ends. Pointers from all() therefore stay valid for callers of detection_patterns().
  static const TurkishPatterns patterns = [] {
    const auto p = Pattern::compile_or_panic;
    const std::string gap(kWordGap);
    const std::string name_gap(kNameGap);
    // A role word names a party's part, never a person: it is never a word of a name, so a name
    // ends before it and the next one may begin after it.
    const std::string name_word = fill(R"((?!(?:{})(?!\w)))", {role_alternation()});
    return TurkishPatterns{
        p("tckn-checksum", R"(\b[1-9][0-9]{10}\b)"),
        p("vkn-checksum", R"(\b[0-9]{10}\b)"),
        p("tckn-grouped", R"([0-9][0-9 .\-]{9,22}[0-9])"),
        p("iban-cued-bad-checksum", R"(\b[A-Z]{2}[0-9]{2}[0-9A-Z ]{10,32}[0-9A-Z]\b)"),
        p("iban-mod97", R"(\b[A-Z]{2}[0-9]{2})"),
        p("luhn", R"(\b[0-9](?:[ \-]?[0-9]){12,18}\b)"),
        // The context around a number is looked at, not consumed, so that a second number
        // after one space or line break is found too.
        p("phone-tr",
          R"((?<![0-9A-Za-z+])((?:\+[ ]?90|0090|0)[ .\-]?\(?[ ]?[2-5][0-9]{2}[ ]?\)?[ .\-]?[0-9]{3}[ .\-]?[0-9]{2}[ .\-]?[0-9]{2})(?![0-9]))"),
        p("email", R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,24})"),
        p("case-cued",
          fill(
              R"((?:{}|{}|{})[ ]*(?:{}|{}|{})?[ ]*[:.]?[ ]*((?:19|20)[0-9]{2}[ ]?/[ ]?[0-9]{1,6}))",
              {W("esas"), W("karar"), W("dosya"), W("numarası"), W("no"), W("nu")})),
        p("case-suffixed", fill(R"(\b((?:19|20)[0-9]{2}[ ]?/[ ]?[0-9]{1,6})[ ]*(?:[EK]\.|{}|{}))",
                                {W("esas"), W("karar")})),
        p("case-bare", R"(\b(?:19|20)[0-9]{2}/[0-9]{1,6}\b)"),
        p("court-suffix",
          fill(R"((?:(?:[0-9]{1,3}\.|{}|\p{Lu}\w*){}){1,6}(?:{}\w*|{}|{}|{}))",
               {W("ve"), gap, W("mahkeme"), W("müdürlüğü"), W("başsavcılığı"), W("başkanlığı")})),
        p("address-street-type",
          fill(
              R"((?:(?:[0-9]{1,4}\.|\p{Lu}\w*)[ ]){1,4}(?:{})\b\.?(?:[ ,]*(?:{})[:. ]*[0-9]+(?:[ ]?/[ ]?[0-9]+)?)?(?:[ ,]*(?:{}|{}|{}|[DK])[:. ]*[0-9]{1,4}\p{Lu}?)*(?:[ ,]+\p{Lu}\w*[ ]?/[ ]?\p{Lu}\w*)?)",
              {joined(kStreetTypes), W("no"), W("daire"), W("kat"), W("blok")})),
        p("dob-cued",
          fill(R"((?:{}|{})[ ]*:?[ ]*((?:[0-3]?[0-9])[./-](?:[01]?[0-9])[./-](?:19|20)[0-9]{2}))",
               {W("doğum tarihi"), W("d.t.")})),
        p("dob-suffix", fill(R"(((?:[0-3]?[0-9])[./-](?:[01]?[0-9])[./-](?:19|20)[0-9]{2})[ ]*{})",
                             {W("doğum")})),
        p("plate-tr",
          R"((?<![0-9A-Za-z])((?:0[1-9]|[1-7][0-9]|8[01])[ ]?[A-Z]{1,3}[ ]?[0-9]{2,5})(?![0-9A-Za-z]))"),
        p("org-legal-form",
          fill(R"((?:(?:{}|\p{Lu}[\w.]*){}){1,8}(?:{}\.?[ ]?{}\.?|{}\.[ ]?{}\.?|{}[ ]{}|{}[ ]{}))",
               {W("ve"), gap, W("a"), W("ş"), W("ltd"), W("şti"), W("limited"), W("şirketi"),
                W("anonim"), W("şirketi")})),
        p("person-role-cue",
          fill(R"((?:^|[^\w])(?:{})(?:[ \t]*:)?[ \t]+((?:{}\p{Lu}\w*)(?:{}{}\p{Lu}\w*){0,3}))",
               {role_alternation(), name_word, name_gap, name_word})),
        p("person-gazetteer",
          fill(R"({}\p{Lu}\w*(?:{}{}\p{Lu}\w*){0,4})", {name_word, name_gap, name_word})),
    };
  }();
  return patterns;
}

// Byte offsets into the full text, with end one past the last byte.
struct Word {
  std::size_t start;
  std::size_t end;
};

// Maximal runs of characters that are not White_Space in [from, to), with absolute offsets.
std::vector<Word> split_words_with_offsets(std::string_view text, std::size_t from,
                                           std::size_t to) {
  std::vector<Word> words;
  std::size_t pos = from;
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t start = kNone;
  while (pos < to) {
    // Decoding moves pos past the character, so its first byte is remembered before: that is where
    // a word starts, or where the word before a white space ends.
    const std::size_t at = pos;
    if (text::is_white_space(text::utf8_decode_at(text, pos))) {
      if (start != kNone) words.push_back({start, at});
      start = kNone;
    } else if (start == kNone) {
      start = at;
    }
  }
  // A word that reaches the end of the range has no white space after it to close it.
  if (start != kNone) words.push_back({start, to});
  return words;
}

std::string_view slice(std::string_view text, std::size_t start, std::size_t end) {
  return text.substr(start, end - start);
}

// Drops stop words from the front, then from the back.
std::span<const Word> trim_stop_words(std::string_view text, std::span<const Word> words) {
  // Stop words inside the run stay, since only the two ends are trimmed. If every word is a stop
  // word the result is empty. The result is a view into the caller's words, which must outlive it.
  std::size_t first = 0;
  std::size_t last = words.size();
  while (first < last && is_name_stop_word(slice(text, words[first].start, words[first].end))) {
    ++first;
  }
  while (last > first &&
         is_name_stop_word(slice(text, words[last - 1].start, words[last - 1].end))) {
    --last;
  }
  return words.subspan(first, last - first);
}

// Holds the state of one detection run. It keeps references to the subject, the cue source and the
// output list, so it must not outlive them.
class Passes {
 public:
  Passes(const Subject& subject, const CueSource& cues, std::vector<DetectedSpan>& out)
      : subject_(subject), text_(subject.text()), cues_(cues), out_(out) {}

  std::expected<void, DetectError> run() {
    const TurkishPatterns& p = turkish_patterns();
    // The order of the four groups is the order of their spans in the output. After an error the
    // later groups are skipped, while spans already added stay in out_; detect_spans then drops
    // the whole list.
    auto r = numbers(p);
    if (r) r = ibans_and_cards(p);
    if (r) r = phones_to_dates(p);
    if (r) r = plates_to_people(p);
    return r;
  }

 private:
  using Result = std::expected<void, DetectError>;

  void add(std::size_t start, std::size_t end, std::string_view detector, SpanKind kind,
           Certainty certainty) {
    DetectedSpan span;
    span.text = std::string(slice(text_, start, end));
    span.detector = detector;
    span.start = start;
    span.end = end;
    span.certainty = certainty;
    span.kind = kind;
    out_.push_back(std::move(span));
  }

  bool cued(const Match& m, std::span<const std::string_view> cues) const {
    // The cue source is asked with offsets of the subject's text, so when it holds a different
    // text, positions in the two have to correspond.
    return cues_.near(m.start, m.end, cues);
  }

  std::string_view matched(const Match& m) const { return slice(text_, m.start, m.end); }

  // Calls f(match) for every match of `pattern`.
  template <typename F>
  Result each(const Pattern& pattern, F&& f) {
    // Matches are collected before the first callback, so f is not called at all if matching
    // fails.
    auto matches = pattern.find_all(subject_);
    if (!matches) return std::unexpected(std::move(matches.error()));
    for (const Match& m : *matches) f(m);
    return {};
  }

  // Calls f(group 1 start, end) for every match whose group 1 took part.
  template <typename F>
  Result each_group1(const Pattern& pattern, F&& f) {
    return each(pattern, [&](const Match& m) {
      // Reporting group 1 keeps cue words out of the span: in "esas no: 2021/345" only "2021/345"
      // is recorded.
      if (m.group1) f(m.group1->first, m.group1->second);
    });
  }

  Result numbers(const TurkishPatterns& p) {
    // Numbers that pass their checksum are reported without a cue. The same two patterns run again
    // at the end for the numbers that fail it, where a cue is required, so one match cannot be
    // reported by both runs.
    auto r = each(p.tckn, [&](const Match& m) {
      if (tckn_valid(matched(m)))
        add(m.start, m.end, "tckn-checksum", SpanKind::tckn, Certainty::validated);
    });
    if (r)
      r = each(p.vkn, [&](const Match& m) {
        if (vkn_valid(matched(m)))
          add(m.start, m.end, "vkn-checksum", SpanKind::vkn, Certainty::validated);
      });
    if (r)
      r = each(p.grouped, [&](const Match& m) {
        const std::string_view run = matched(m);
        // The pattern also matches a plain run of digits; those belong to the ungrouped passes.
        if (run.find_first_of(" .-") == std::string_view::npos) return;
        std::string digits;
        text::collect_ascii_digits(run, digits);
        // The pattern limits characters, 11 to 24 of them, not digits. "123 456 789 01" has 14
        // characters and 11 digits and goes on; "1-2-3-4-5-6" has 11 characters but 6 digits and
        // is dropped.
        if (digits.size() != 11) return;
        if (tckn_valid(digits)) {
          add(m.start, m.end, "tckn-grouped", SpanKind::tckn, Certainty::validated);
        } else if (cued(m, kTcknCues)) {
          add(m.start, m.end, "tckn-grouped-bad-checksum", SpanKind::tckn, Certainty::weak);
        }
      });
    if (r)
      r = each(p.tckn, [&](const Match& m) {
        if (!tckn_valid(matched(m)) && cued(m, kTcknCues)) {
          add(m.start, m.end, "tckn-cued-bad-checksum", SpanKind::tckn, Certainty::weak);
        }
      });
    if (r)
      r = each(p.vkn, [&](const Match& m) {
        if (!vkn_valid(matched(m)) && cued(m, kVknCues)) {
          add(m.start, m.end, "vkn-cued-bad-checksum", SpanKind::vkn, Certainty::weak);
        }
      });
    return r;
  }

  // Pass 7: the end of an IBAN comes from its country's length; single spaces between groups
  // are passed over.
  void iban_walk(const Match& m) {
    // The match covers just the country letters and two digits. The walk finds the end by length
    // because a greedy pattern would also take in capitals or digits that follow the number. A
    // country without a known length yields nothing.
    const auto length = iban_length(slice(text_, m.start, m.start + 2));
    if (!length) return;
    const auto counted = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    int count = 0;
    std::size_t pos = m.start;
    // Letters and digits count towards the length, single spaces do not: 26 characters in groups
    // of four contain six spaces, so pos ends 32 bytes after the start. A double space or any
    // other character stops the walk. The loop ends right at the last counted character, so no
    // trailing space enters the span.
    while (count < *length && pos < text_.size()) {
      const char c = text_[pos];
      if (counted(c)) {
        ++count;
        ++pos;
      } else if (c == ' ' && count > 0 && pos + 1 < text_.size() && text_[pos + 1] != ' ') {
        ++pos;
      } else {
        break;
      }
    }
    if (count < *length) return;
    if (pos < text_.size()) {
      const char next = text_[pos];
      // An ASCII letter or digit directly after the last character means a longer run, not an IBAN
      // of this length. Other bytes, such as an apostrophe before a suffix, are accepted.
      if (counted(next) || (next >= 'a' && next <= 'z')) return;
    }
    if (iban_mod97_valid(slice(text_, m.start, pos))) {
      add(m.start, pos, "iban-mod97", SpanKind::iban, Certainty::validated);
    }
  }

  Result ibans_and_cards(const TurkishPatterns& p) {
    auto r = each(p.iban_bad, [&](const Match& m) {
      if (!iban_mod97_valid(matched(m)) && cued(m, kIbanCues)) {
        add(m.start, m.end, "iban-cued-bad-checksum", SpanKind::iban, Certainty::weak);
      }
    });
    if (r) r = each(p.iban_start, [&](const Match& m) { iban_walk(m); });
    if (r)
      r = each(p.card, [&](const Match& m) {
        std::string digits;
        text::collect_ascii_digits(matched(m), digits);
        // One digit plus 12 to 18 more already gives 13 to 19, so in practice the Luhn sum decides
        // between a validated span and one that needs a cue.
        if (digits.size() >= 13 && digits.size() <= 19 && luhn_valid(digits)) {
          add(m.start, m.end, "luhn", SpanKind::credit_card, Certainty::validated);
        } else if (cued(m, kCardCues)) {
          add(m.start, m.end, "card-cued-bad-luhn", SpanKind::credit_card, Certainty::weak);
        }
      });
    return r;
  }

  Result phones_to_dates(const TurkishPatterns& p) {
    const auto group1 = [&](std::string_view id, SpanKind kind) {
      // The callbacks copy id and kind, because the parameters of group1 are gone by the time
      // each_group1 calls them.
      return [this, id, kind](std::size_t s, std::size_t e) {
        add(s, e, id, kind, Certainty::strong);
      };
    };
    const auto whole = [&](std::string_view id, SpanKind kind, Certainty certainty) {
      return
          [this, id, kind, certainty](const Match& m) { add(m.start, m.end, id, kind, certainty); };
    };
    auto r = each_group1(p.phone, group1("phone-tr", SpanKind::phone));
    if (r) r = each(p.email, whole("email", SpanKind::email, Certainty::strong));
    if (r) r = each_group1(p.case_cued, group1("case-cued", SpanKind::case_number));
    if (r) r = each_group1(p.case_suffixed, group1("case-suffixed", SpanKind::case_number));
    // A bare year and number has nothing around it that marks a case, hence weak. It also matches
    // inside cued and suffixed case numbers written without spaces, which then carry two spans.
    if (r) r = each(p.case_bare, whole("case-bare", SpanKind::case_number, Certainty::weak));
    if (r) r = each(p.court, whole("court-suffix", SpanKind::court, Certainty::strong));
    if (r) r = each(p.address, whole("address-street-type", SpanKind::address, Certainty::strong));
    if (r) r = each_group1(p.dob_cued, group1("dob-cued", SpanKind::date_of_birth));
    if (r) r = each_group1(p.dob_suffix, group1("dob-suffix", SpanKind::date_of_birth));
    return r;
  }

  void plate(std::size_t start, std::size_t end) {
    // Digits are counted over the whole plate, including the two of the leading code from 01 to
    // 81.
    int letters = 0;
    int digits = 0;
    bool foreign = false;
    for (const char c : slice(text_, start, end)) {
      if (c >= 'A' && c <= 'Z') {
        ++letters;
        foreign = foreign || c == 'Q' || c == 'W' || c == 'X';
      } else if (c >= '0' && c <= '9') {
        ++digits;
      }
    }
    const bool is_cued = cues_.near(start, end, kPlateCues);
    // Q, W and X are not in the Turkish alphabet. This test comes before the counts, so a plate
    // with one of them needs a cue even if its length is right.
    if (foreign) {
      if (is_cued) add(start, end, "plate-tr-foreign-letters", SpanKind::plate, Certainty::weak);
      return;
    }
    // Less the two leading digits, one letter takes 4 or 5 digits, two letters 3 or 4, and three
    // letters 2 or 3. "34 ABC 123" has 3 letters and 5 digits and is strong; "34 AB 12" has 2 and
    // 4 and is reported only with a cue.
    if ((letters == 1 && (digits == 6 || digits == 7)) ||
        (letters == 2 && (digits == 5 || digits == 6)) ||
        (letters == 3 && (digits == 4 || digits == 5))) {
      add(start, end, "plate-tr", SpanKind::plate, Certainty::strong);
    } else if (is_cued) {
      add(start, end, "plate-tr-malformed", SpanKind::plate, Certainty::weak);
    }
  }

  // From the first of `words` to the end of the third (or of the last, if fewer).
  void first_three(std::span<const Word> words, std::string_view id, Certainty certainty) {
    // Needs at least one word, as an empty list would make size() - 1 wrap round; both callers
    // check this. Five words give index 2, two words give index 1.
    const Word& last = words[std::min<std::size_t>(2, words.size() - 1)];
    add(words.front().start, last.end, id, SpanKind::person, certainty);
  }

  void role_cue(std::size_t start, std::size_t end) {
    const auto words = split_words_with_offsets(text_, start, end);
    const auto kept = trim_stop_words(text_, words);
    // The minimum is three characters, not bytes, so a short first word with Turkish letters is
    // measured fairly. Only the first word left after trimming is tested.
    if (kept.empty() || text::utf8_count(slice(text_, kept[0].start, kept[0].end)) < 3) return;
    first_three(kept, "person-role-cue", Certainty::heuristic);
  }

  void capitalised_run(const Match& m) {
    const auto words = split_words_with_offsets(text_, m.start, m.end);
    const auto kept = trim_stop_words(text_, words);
    if (kept.size() < 2) return;
    // Goes through the untrimmed words, so an institution word counts even where trimming removed
    // it. One hit settles the run as weak and skips the gazetteer.
    for (const Word& w : words) {
      const std::string lower = turkish_lowercase(slice(text_, w.start, w.end));
      for (const std::string_view stem : kInstitutionStems) {
        if (lower.starts_with(stem)) {
          first_three(kept, "person-capitalised-run", Certainty::weak);
          return;
        }
      }
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (!gazetteer_contains(slice(text_, kept[i].start, kept[i].end))) continue;
      // A known name in last place has no surname after it, so the run falls through to the weak
      // span below.
      if (i + 1 == kept.size()) break;
      // The span runs from the known name over at most two more words: in five words, a hit at
      // index 1 ends at index 3, and a hit at index 3 ends at index 4.
      const Word& last = kept[std::min(i + 2, kept.size() - 1)];
      add(kept[i].start, last.end, "person-gazetteer", SpanKind::person, Certainty::heuristic);
      return;
    }
    first_three(kept, "person-capitalised-run", Certainty::weak);
  }

  Result plates_to_people(const TurkishPatterns& p) {
    auto r = each_group1(p.plate, [&](std::size_t s, std::size_t e) { plate(s, e); });
    if (r)
      r = each(p.org, [&](const Match& m) {
        add(m.start, m.end, "org-legal-form", SpanKind::organization, Certainty::strong);
      });
    // The run pass that follows is not tied to role words, so a name of two or more words after a
    // role word can be reported by both.
    if (r) r = each_group1(p.role, [&](std::size_t s, std::size_t e) { role_cue(s, e); });
    if (r) r = each(p.run, [&](const Match& m) { capitalised_run(m); });
    return r;
  }

  const Subject& subject_;
  std::string_view text_;
  const CueSource& cues_;
  std::vector<DetectedSpan>& out_;
};

}  // namespace

std::expected<std::vector<DetectedSpan>, DetectError> detect_spans(std::string_view text,
                                                                   const CueSource& cues,
                                                                   const async::Clock& clock) {
  // Spans, cue lookups and both groups of passes share this one subject and its byte offsets.
  const auto subject = Subject::make(text);
  if (!subject) return std::unexpected(DetectError{"", "text is not valid UTF-8"});
  std::vector<DetectedSpan> spans;
  auto countries = country_pass(*subject, clock, spans, cues);
  if (!countries) return std::unexpected(std::move(countries.error()));
  auto turkish = Passes(*subject, cues, spans).run();
  if (!turkish) return std::unexpected(std::move(turkish.error()));
  return spans;
}

std::expected<std::vector<DetectedSpan>, DetectError> detect_spans(std::string_view text,
                                                                   const async::Clock& clock) {
  // Cue words are looked up in the text itself, so offsets agree without further care.
  return detect_spans(text, CueSource(text), clock);
}

// Lists patterns, not span ids: one pattern can yield several ids, as the "luhn" pattern also
// produces "card-cued-bad-luhn". The pointers refer to objects that live as long as the process,
// so callers do not own them.
std::vector<std::pair<std::string_view, const Pattern*>> detection_patterns() {
  std::vector<std::pair<std::string_view, const Pattern*>> out;
  for (const Pattern* p : turkish_patterns().all()) out.emplace_back(p->id(), p);
  for (const CountryDetector& d : country_detectors()) out.emplace_back(d.id, &d.pattern);
  out.emplace_back("person-alias", &person_alias_pattern());
  return out;
}

}  // namespace tessary::masking
