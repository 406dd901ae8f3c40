/*
 * Finds national identity and tax numbers in a text and grades how certain each hit is. A table of
 * rows pairs a regular expression with context words, called cues, and optional check functions;
 * it is compiled once, on first use, into a detector list shared by later calls. A pass runs the
 * detectors in table order, looks for cues near each match, and combines cue and check result into
 * a certainty or drops the match. Hits are appended to the caller's vector without merging, so one
 * stretch of text can appear under several detectors.
 */
#include "masking/countries/country_packs.hpp"

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "masking/countries/checksums.hpp"
#include "masking/turkish/cue_near.hpp"

namespace tessary::masking {

namespace {

// Gives a checker that needs no date the same two-argument signature as sg_uen_valid and
// za_id_valid. `F` is a template argument, so each use is a plain function with nothing captured.
template <bool (*F)(std::string_view)>
bool dateless(std::string_view text, const async::Clock&) {
  return F(text);
}

// N has to match the number of entries: too many fail to compile, but too few leave empty strings
// at the end of the list without an error. The arrays must also keep static storage, because the
// rows hold only spans into them.
template <std::size_t N>
using Cues = std::array<std::string_view, N>;

constexpr Cues<2> kAbnCues = {"australian business number", "abn"};
constexpr Cues<2> kAcnCues = {"australian company number", "acn"};
constexpr Cues<2> kTfnCues = {"tax file number", "tfn"};
constexpr Cues<1> kMedicareCues = {"medicare"};
constexpr Cues<9> kSinCues = {
    "sin", "sin number", "social insurance",           "social insurance number", "canada",
    "nas", "numéro nas", "numéro d'assurance sociale", "assurance sociale"};
constexpr Cues<4> kHetuCues = {"hetu", "henkilötunnus", "personbeteckningen",
                               "personal identity code"};
constexpr Cues<11> kDeTaxCues = {"steueridentifikationsnummer",
                                 "steuer-id",
                                 "steuerid",
                                 "steuerliche identifikationsnummer",
                                 "steuerliche identifikation",
                                 "persönliche identifikationsnummer",
                                 "steuer identifikation",
                                 "idnr",
                                 "steuer-idnr",
                                 "steuernummer",
                                 "bzst"};
constexpr Cues<2> kAadhaarCues = {"aadhaar", "uidai"};
constexpr Cues<2> kPanCues = {"permanent account number", "pan"};
constexpr Cues<6> kGstinCues = {
    "gstin",           "gst", "goods and services tax", "tax identification", "gst number",
    "gst registration"};
constexpr Cues<3> kVoterCues = {"voter", "epic", "elector photo identity card"};
constexpr Cues<2> kFiscalCues = {"codice fiscale", "cf"};
constexpr Cues<3> kVatCues = {"piva", "partita iva", "pi"};
constexpr Cues<6> kRrnCues = {"Korean RRN",
                              "Korean Resident Registration Number",
                              "Resident Registration Number",
                              "RRN",
                              "rrn",
                              "rrn#"};
constexpr Cues<6> kFrnCues = {"외국인등록번호",
                              "Korean FRN",
                              "FRN",
                              "Foreigner Registration Number",
                              "Korean Foreigner Registration Number",
                              "외국인번호"};
constexpr Cues<8> kBrnCues = {"사업자등록번호",
                              "사업자번호",
                              "사업자",
                              "BRN",
                              "Business Registration Number",
                              "Korean BRN",
                              "business number",
                              "tax registration number"};
constexpr Cues<5> kKrDriverCues = {"운전면허", "운전면허번호", "면허번호", "Korean driver license",
                                   "Korean driver's license"};
// "passport" is also a cue for the Philippine and UK rows. A single mention can therefore support
// hits of all three detectors, and the patterns have to tell the numbers apart.
constexpr Cues<6> kKrPassportCues = {"Korean passport", "Korean passport number",
                                     "대한민국 여권",   "여권",
                                     "passport",        "passport number"};
constexpr Cues<7> kPhTinCues = {
    "tin", "taxpayer identification number", "bir", "taxpayer id", "tax id",
    "rdo", "revenue district office"};
constexpr Cues<12> kPhPassportCues = {
    "passport",        "passport number",     "passport no",
    "passport no.",    "passport#",           "passport id",
    "travel document", "philippine passport", "philippines passport",
    "pasaporte",       "pasaporte number",    "dfa"};
constexpr Cues<11> kUmidCues = {"umid",
                                "unified multi-purpose id",
                                "crn",
                                "common reference number",
                                "sss",
                                "gsis",
                                "philhealth",
                                "pag-ibig",
                                "umid number",
                                "umid card",
                                "unified multipurpose id"};
constexpr Cues<1> kPeselCues = {"pesel"};
constexpr Cues<4> kNricCues = {"fin", "fin#", "nric", "nric#"};
constexpr Cues<4> kUenCues = {"uen", "unique entity number", "business registration", "ACRA"};
constexpr Cues<8> kZaIdCues = {"id",        "identity",         "identity number",
                               "id number", "south african id", "rsa id",
                               "smart id",  "national id"};
constexpr Cues<4> kNifCues = {"documento nacional de identidad", "dni", "nif", "identificación"};
constexpr Cues<2> kNieCues = {"número de identificación de extranjero", "nie"};
constexpr Cues<6> kPersonnummerCues = {
    "personnummer", "svenskt personnummer",     "svensk id",
    "ssn",          "personal identity number", "samordningsnummer"};
constexpr Cues<4> kOrgnrCues = {"organisationsnummer", "orgnr", "org nr", "företagsnummer"};
constexpr Cues<6> kTninCues = {"Thai National ID",  "Thai ID Number", "TNIN",
                               "เลขประจำตัวประชาชน", "เลขบัตรประชาชน",  "รหัสปชช"};
constexpr Cues<4> kNhsCues = {"national health service", "nhs", "health services authority",
                              "health authority"};
constexpr Cues<3> kNinoCues = {"national insurance", "ni number", "nino"};
constexpr Cues<8> kUkDrivingCues = {
    "driving licence", "driving license", "driver's licence", "driver's license", "dvla",
    "dl number",       "licence number",  "license number"};
constexpr Cues<9> kUkPassportCues = {"passport",    "passport number",  "travel document",
                                     "uk passport", "british passport", "her majesty",
                                     "his majesty", "hm passport",      "hmpo"};
constexpr Cues<5> kSsnCues = {"social", "security", "ssn", "ssns", "ssid"};
// "tin" is a cue for the Philippine tax number as well; the digit grouping in the patterns
// separates the two.
constexpr Cues<7> kItinCues = {"individual", "taxpayer", "itin", "tax", "payer", "taxid", "tin"};

// Spells out the permitted digits instead of excluding values afterwards: the area may not be 000
// or 666, the group not 00 and the serial not 0000. Areas from 900 up are allowed, so 912-70-1234
// matches both this pattern and the one for "us-itin" and can give two spans.
std::string us_ssn_pattern() {
  constexpr std::string_view kArea =
      "(?:00[1-9]|0[1-9][0-9]|[1-57-9][0-9]{2}|6[0-57-9][0-9]|66[0-57-9])";
  constexpr std::string_view kGroup = "(?:0[1-9]|[1-9][0-9])";
  constexpr std::string_view kSerial = "(?:000[1-9]|00[1-9][0-9]|0[1-9][0-9]{2}|[1-9][0-9]{3})";
  std::string alternatives;
  // One alternative per separator forces the same one in both places: 123-45-6789 matches, 123-45
  // 6789 does not. The dot is escaped because a bare one would match any character.
  for (std::string_view sep : {"-", " ", "\\."}) {
    if (!alternatives.empty()) alternatives += '|';
    // The braces inside the pieces, such as {2}, do no harm, because fmt interprets only the
    // format string and not its arguments.
    alternatives += fmt::format("{0}{1}{2}{1}{3}", kArea, sep, kGroup, kSerial);
  }
  // The group is needed so that both boundaries apply to all alternatives, not just to the first
  // and the last.
  return fmt::format("\\b(?:{})\\b", alternatives);
}

// A null `checksum` means that the pattern alone decides the shape, and such a hit can never
// become validated. `alternative_shape` recognises numbers that are readable but fail their check;
// only the two Korean resident rows set it. `source` owns its text because the SSN pattern is put
// together at run time.
struct Row {
  std::string_view pack;
  std::string_view id;
  SpanKind kind;
  std::string source;
  std::span<const std::string_view> cues;
  CountryCheck checksum = nullptr;
  CountryCheck alternative_shape = nullptr;
};

// The order of the rows is the order in which detectors run and spans are appended. "au-acn" must
// stay ahead of "au-tfn" for the compiled pattern to be reused.
std::vector<Row> rows() {
  constexpr auto nid = SpanKind::national_id;
  constexpr auto tax = SpanKind::tax_number;
  // The patterns are a first filter and admit more than the checks do. "au-acn" and "au-tfn" match
  // exactly the same text and differ only in cues and checksum. The Korean rows are kept apart by
  // the digit after the date: 1 to 4 for "kr-rrn", 5 to 8 for "kr-frn".
  return {
      {"australia", "au-abn", tax, R"(\b[1-9][0-9]{10}\b)", kAbnCues, dateless<au_abn_valid>},
      {"australia", "au-abn-grouped", tax, R"(\b\d{2}\s\d{3}\s\d{3}\s\d{3}\b)", kAbnCues,
       dateless<au_abn_valid>},
      {"australia", "au-acn", tax, R"(\b\d{3}\s\d{3}\s\d{3}\b)", kAcnCues, dateless<au_acn_valid>},
      {"australia", "au-tfn", tax, R"(\b\d{3}\s\d{3}\s\d{3}\b)", kTfnCues, dateless<au_tfn_valid>},
      {"australia", "au-medicare", nid, R"(\b[2-6]\d{3}\s\d{5}\s\d\b)", kMedicareCues,
       dateless<au_medicare_valid>},
      {"canada", "ca-sin", nid, R"(\b[1-79]\d{2}-\d{3}-\d{3}\b|\b[1-79]\d{2} \d{3} \d{3}\b)",
       kSinCues, dateless<ca_sin_valid>},
      {"finland", "fi-hetu", nid,
       R"((?i)\b(\d{6})([-+ABCDEFYXWVU])(\d{3})([0123456789ABCDEFHJKLMNPRSTUVWXY])\b)", kHetuCues,
       dateless<fi_hetu_valid>},
      {"germany", "de-tax-id", tax, R"(\b[1-9][0-9]{10}\b)", kDeTaxCues, dateless<de_tax_id_valid>},
      {"india", "in-aadhaar", nid, R"(\b[0-9]{12}\b)", kAadhaarCues, dateless<in_aadhaar_valid>},
      {"india", "in-pan", tax,
       R"(\b([A-Za-z]{3}[AaBbCcFfGgHhJjLlPpTt]{1}[A-Za-z]{1}[0-9]{4}[A-Za-z]{1})\b)", kPanCues},
      {"india", "in-gstin", tax, R"((?i)\b([0-9]{2}[A-Za-z0-9]{11}Z[A-Za-z0-9]{1})\b)", kGstinCues},
      {"india", "in-voter", nid,
       R"(\b([A-Za-z]{1}[ABCDGHJKMNPRSYabcdghjkmnprsy]{1}[A-Za-z]{1}([0-9]){7})\b)", kVoterCues},
      {"italy", "it-fiscal-code", nid,
       R"((?i)\b((?:[A-Z][AEIOU][AEIOUX]|[AEIOU]X{2}|[B-DF-HJ-NP-TV-Z]{2}[A-Z]){2}(?:[\dLMNP-V]{2}(?:[A-EHLMPR-T](?:[04LQ][1-9MNP-V]|[15MR][\dLMNP-V]|[26NS][0-8LMNP-U])|[DHPS][37PT][0L]|[ACELMRT][37PT][01LM]|[AC-EHLMPR-T][26NS][9V])|(?:[02468LNQSU][048LQU]|[13579MPRTV][26NS])B[26NS][9V])(?:[A-MZ][1-9MNP-V][\dLMNP-V]{2}|[A-M][0L](?:[1-9MNP-V][\dLMNP-V]|[0L][1-9MNP-V]))[A-Z])\b)",
       kFiscalCues, dateless<it_fiscal_code_valid>},
      {"italy", "it-vat-code", tax, R"(\b(?:[0-9]_?){11}\b)", kVatCues,
       dateless<it_vat_code_valid>},
      {"korea", "kr-rrn", nid,
       R"(\b\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12][0-9]|3[01])-?[1-4]\d{6}\b)", kRrnCues,
       dateless<kr_rrn_valid>, dateless<kr_rrn_shape_without_check>},
      {"korea", "kr-frn", nid,
       R"(\b\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12][0-9]|3[01])-?[5-8]\d{6}\b)", kFrnCues,
       dateless<kr_frn_valid>, dateless<kr_frn_shape_without_check>},
      {"korea", "kr-brn", tax, R"(\b\d{3}-\d{2}-\d{5}\b)", kBrnCues, dateless<kr_brn_valid>},
      {"korea", "kr-driver-license", nid, R"(\b(?:1[1-9]|2[0-68])[- ]?\d{2}[- ]?\d{6}[- ]?\d{2}\b)",
       kKrDriverCues},
      {"korea", "kr-passport", nid, R"((?i)\b[MSROD](?:\d{3}[A-Z]\d{4}|\d{8})\b)", kKrPassportCues},
      {"philippines", "ph-tin", tax, R"(\b\d{3}-\d{3}-\d{3}(?:-\d{3})?\b)", kPhTinCues,
       dateless<ph_tin_valid>},
      {"philippines", "ph-passport", nid, R"((?i)\b[A-Z]\d{7}[A-Z]\b)", kPhPassportCues},
      {"philippines", "ph-umid", nid, R"(\b\d{4}-\d{7}-\d\b)", kUmidCues},
      {"poland", "pl-pesel", nid,
       R"(\b[0-9]{2}(?:[02468][1-9]|[13579][012])(?:0[1-9]|1[0-9]|2[0-9]|3[01])[0-9]{5}\b)",
       kPeselCues, dateless<pl_pesel_valid>},
      {"singapore", "sg-nric-fin", nid, R"((?i)(\b[STFGM][0-9]{7}[A-Z]\b))", kNricCues},
      {"singapore", "sg-uen", tax,
       R"((?i)(?:\b\d{8}[A-Z]\b|\b\d{9}[A-Z]\b|\b[TSR]\d{2}[A-Z]{2}\d{4}[A-Z]\b))", kUenCues,
       sg_uen_valid},
      {"south_africa", "za-id", nid, R"(\b\d{10}[0-2][89]\d\b)", kZaIdCues, za_id_valid},
      {"spain", "es-nif", nid, R"((?i)\b[0-9]?[0-9]{7}[-]?[A-Z]\b)", kNifCues,
       dateless<es_nif_valid>},
      {"spain", "es-nie", nid, R"((?i)\b[X-Z]?[0-9]?[0-9]{7}[-]?[A-Z]\b)", kNieCues,
       dateless<es_nie_valid>},
      {"sweden", "se-personnummer", nid, R"(\b(\d{6,8})([-+]?)\d{4}\b)", kPersonnummerCues,
       dateless<se_personnummer_valid>},
      {"sweden", "se-orgnr", tax, R"(\b\d{6}[-]?\d{4}\b)", kOrgnrCues, dateless<se_orgnr_valid>},
      {"thailand", "th-tnin", nid,
       R"(\b[1-9](?:[134][0-9]|2[0-7]|5[0-8]|[67][01234567]|[89][0123456])\d{10}\b)", kTninCues,
       dateless<th_tnin_valid>},
      {"uk", "uk-nhs", nid, R"(\b([0-9]{3})[- ]?([0-9]{3})[- ]?([0-9]{4})\b)", kNhsCues,
       dateless<uk_nhs_valid>},
      {"uk", "uk-nino", nid,
       R"((?i)\b(?:[ACEHJLMOPRSWXY][A-CEGHJ-NPR-TW-Z]|B[A-CEHJ-NPR-TW-Z]|G[ACEGHJ-NPR-TW-Z]|N[A-CEGHJLMNPRSW-Z]|K[A-CEGHJ-MPR-TW-Z]|T[A-CEGHJ-MPR-TW-Z]|Z[A-CEGHJ-NPR-TW-Y]) ?[0-9]{2} ?[0-9]{2} ?[0-9]{2} ?[A-D]\b)",
       kNinoCues},
      {"uk", "uk-driving-licence", nid,
       R"((?i)\b(?:[A-Z]{5}|[A-Z]{4}9|[A-Z]{3}9{2}|[A-Z]{2}9{3}|[A-Z]9{4})[0-9](?:0[1-9]|1[0-2]|5[1-9]|6[0-2])(?:0[1-9]|[12][0-9]|3[01])[0-9][A-Z9]{2}[A-Z0-9][A-Z]{2}\b)",
       kUkDrivingCues},
      {"uk", "uk-passport", nid, R"(\b[A-Z]{2}\d{7}\b)", kUkPassportCues},
      {"us", "us-ssn", nid, us_ssn_pattern(), kSsnCues},
      {"us", "us-itin", tax, R"(\b9\d{2}[- ](5\d|6[0-5]|7\d|8[0-8]|9([0-2]|[4-9]))[- ]\d{4}\b)",
       kItinCues},
  };
}

// "\b" -> "(?-u:\b)": a boundary that counts only ASCII letters, digits and "_".
std::string ascii_boundaries(std::string_view source) {
  std::string out;
  for (std::size_t i = 0; i < source.size(); ++i) {
    // At the last character `substr` returns just that one character, so the comparison fails
    // without reading past the end.
    if (source.substr(i, 2) == "\\b") {
      out += "(?-u:\\b)";
      ++i;
    } else if (source[i] == '\\' && i + 1 < source.size()) {
      // Copies an escape as a pair, so that the second backslash of an escaped backslash is not
      // taken for the start of a boundary when a "b" follows.
      out += source.substr(i, 2);
      ++i;
    } else {
      out.push_back(source[i]);
    }
  }
  return out;
}

}  // namespace

// A pattern that does not compile as written panics, so a broken row cannot go unnoticed. Only the
// rewritten form is allowed to fail.
std::vector<CountryDetector> country_packs_build() {
  std::vector<CountryDetector> list;
  std::optional<Pattern> acn_as_written;
  for (Row& row : rows()) {
    // "au-tfn" shares the pattern compiled for "au-acn".
    Pattern as_written = row.id == "au-tfn" && acn_as_written
                             ? *acn_as_written
                             : Pattern::compile_or_panic(std::string(row.id), row.source);
    // Stored before the boundaries are rewritten; "au-tfn" takes this copy and then goes through
    // the rewrite below itself.
    if (row.id == "au-acn") acn_as_written = as_written;
    Pattern pattern = as_written;
    // With Unicode boundaries a digit directly after a Hangul or accented letter is not at a word
    // edge, so a number written without a space after such a word would be missed. ASCII
    // boundaries do match there.
    if (row.source.find("\\b") != std::string::npos) {
      // A rewrite that does not compile leaves the Unicode boundaries in place.
      auto rewritten = Pattern::try_compile(std::string(row.id), ascii_boundaries(row.source));
      if (rewritten) pattern = std::move(*rewritten);
    }
    // The rows vanish after the loop, but the cue spans and ids refer to static arrays and string
    // literals, so they stay valid in the detectors.
    list.push_back(CountryDetector{std::move(pattern), row.cues, row.id, row.checksum,
                                   row.alternative_shape, row.kind});
  }
  return list;
}

const std::vector<CountryDetector>& country_detectors() {
  // Built by the first caller; C++ makes other threads wait until this initialisation is finished.
  // That first call pays for compiling the patterns, and a panic in the build would surface there.
  static const std::vector<CountryDetector> list = country_packs_build();
  return list;
}

// Builds the cue lookup for this one pass; the temporary lives until the inner call returns. A
// caller that already has a `CueSource` can use the other overload.
std::expected<void, DetectError> country_pass(const Subject& subject, const async::Clock& clock,
                                              std::vector<DetectedSpan>& out) {
  return country_pass(subject, clock, out, CueSource(subject.text()));
}

// `cues` must come from the same text as `subject`, because match offsets in that text are used to
// search it.
std::expected<void, DetectError> country_pass(const Subject& subject, const async::Clock& clock,
                                              std::vector<DetectedSpan>& out,
                                              const CueSource& cues) {
  const std::string_view text = subject.text();
  for (const CountryDetector& detector : country_detectors()) {
    auto matches = detector.pattern.find_all(subject);
    // The first failing search ends the pass. Spans from earlier detectors are then already in
    // `out`, so after an error the caller holds a partial result.
    if (!matches) return std::unexpected(std::move(matches.error()));
    for (const Match& m : *matches) {
      const std::string_view found = text.substr(m.start, m.end - m.start);
      const bool cued = cues.near(m.start, m.end, detector.cues);
      Certainty certainty;
      // Tested before the checksum so that a readable Korean number with a wrong check digit is
      // kept. As "kr-rrn", 900101-1234560 is strong with a cue and weak without. A valid number is
      // not such a shape and goes on to the checksum, and so does one with region 96, which fails
      // there as well.
      if (detector.alternative_shape != nullptr && detector.alternative_shape(found, clock)) {
        certainty = cued ? Certainty::strong : Certainty::weak;
      } else if (detector.checksum != nullptr) {
        // A passing check outranks the cue: the hit is validated whether or not a cue is near.
        if (detector.checksum(found, clock)) {
          certainty = Certainty::validated;
        } else if (cued) {
          // A nearby cue keeps a number whose check fails, but only at the lowest grade used here.
          certainty = Certainty::weak;
        } else {
          // The only path that discards a match: there is a checksum, it failed, and no cue is
          // near.
          continue;
        }
      } else {
        // With no checksum to ask, the cue alone separates strong from weak.
        certainty = cued ? Certainty::strong : Certainty::weak;
      }
      DetectedSpan span;
      // Copies the matched text, so the span does not depend on the subject staying alive. `start`
      // and `end` are byte offsets, with `end` just past the match.
      span.text = std::string(found);
      span.detector = detector.id;
      span.start = m.start;
      span.end = m.end;
      span.cued = cued;
      span.certainty = certainty;
      span.kind = detector.kind;
      out.push_back(std::move(span));
    }
  }
  return {};
}

}  // namespace tessary::masking
