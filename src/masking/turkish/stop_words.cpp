/*
 * Answers whether a word is on a fixed list of Turkish court, company and everyday terms, or
 * continues one of the longer entries, as inflected forms do. The word is lower-cased by the
 * Turkish rules, looked up whole in a hash set, and then compared with the long entries as
 * prefixes. Both lookup structures are built from the table on first use and kept for the rest of
 * the process.
 */
#include "masking/turkish/stop_words.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include "base/text/unicode.hpp"
#include "masking/turkish/folding.hpp"

namespace tessary::masking {

// Entries are compared byte for byte with lower-cased input, so a capital letter here would keep
// an entry from matching. The array size has to follow the number of entries: too few would leave
// empty views at the end, and the empty word would then count as a stop word. A repeated entry
// changes no answer.
const std::array<std::string_view, 157> kNameStopWords = {
    "ocak",        "şubat",        "mart",
    "mayıs",       "haziran",      "temmuz",
    "ağustos",     "kasım",        "aralık",
    "pazartesi",   "salı",         "çarşamba",
    "perşembe",    "cuma",         "cumartesi",
    "pazar",       "mahkeme",      "mahkemesi",
    "mahkemesine", "mahkemesinde", "mahkemesinden",
    "esas",        "karar",        "dosya",
    "dava",        "davacı",       "davalı",
    "sanık",       "müşteki",      "mağdur",
    "tanık",       "vekil",        "vekili",
    "avukat",      "hakim",        "hâkim",
    "savcı",       "savcılık",     "başsavcılık",
    "daire",       "asliye",       "sulh",
    "ağır",        "ceza",         "hukuk",
    "ticaret",     "icra",         "iflas",
    "aile",        "tüketici",     "kadastro",
    "vergi",       "idare",        "bölge",
    "adliye",      "istinaf",      "temyiz",
    "yargıtay",    "danıştay",     "anayasa",
    "duruşma",     "celse",        "tebligat",
    "gerekçeli",   "ilam",         "müvekkil",
    "müvekkilim",  "müdürlüğü",    "müdürlük",
    "başkanlığı",  "genel",        "cumhuriyet",
    "türkiye",     "kanun",        "madde",
    "fıkra",       "bent",         "sayılı",
    "tarihli",     "numaralı",     "konu",
    "talep",       "beyan",        "dilekçe",
    "cevap",       "bilirkişi",    "rapor",
    "keşif",       "haciz",        "ihtiyati",
    "tedbir",      "tazminat",     "anonim",
    "limited",     "şirketi",      "şirket",
    "sanayi",      "ticaret",      "holding",
    "grup",        "bu",           "şu",
    "o",           "ancak",        "ayrıca",
    "bunun",       "buna",         "sonuç",
    "netice",      "yukarıda",     "aşağıda",
    "ilgili",      "söz",          "konusu",
    "tarafımızca", "tarafından",   "hakkında",
    "nedeniyle",   "sayın",        "bay",
    "bayan",       "adına",        "yerine",
    "gereği",      "üzere",        "olarak",
    "için",        "av",           "dr",
    "prof",        "doç",          "borçlu",
    "alacaklı",    "arabulucu",    "mirasçı",
    "müşteki",     "varis",        "işveren",
    "işçi",        "adli",         "icra",
    "iflas",       "başkan",       "müdür",
    "başsavcı",    "müdürlüğüne",  "başkanlığa",
    "kimlik",      "no",           "nu",
    "tckn",        "vkn",          "iban",
    "referans",    "fatura",       "tutarı",
    "ekte",
};

namespace {

// The views point into the string literals of kNameStopWords, so the index owns no text.
struct StopWordIndex {
  std::unordered_set<std::string_view> exact;
  std::vector<std::string_view> prefixes;  // entries of 5 characters or more
};

const StopWordIndex& stop_word_index() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const StopWordIndex index = [] {
    StopWordIndex built;
    for (const std::string_view word : kNameStopWords) {
      built.exact.insert(word);
      // The length is counted in characters, not bytes: "salı" takes 5 bytes but has 4 characters,
      // so it matches only as a whole word.
      if (text::utf8_count(word) >= 5) built.prefixes.push_back(word);
    }
    return built;
  }();
  return index;
}

}  // namespace

bool is_name_stop_word(std::string_view word) {
  // Turkish lower-casing keeps the two i letters apart: "İCRA" becomes "icra" and matches, while
  // "ICRA" becomes "ıcra" and does not.
  const std::string lower = turkish_lowercase(word);
  const StopWordIndex& index = stop_word_index();
  if (index.exact.contains(lower)) return true;
  for (const std::string_view prefix : index.prefixes) {
    // "davacılar" is caught here through the entry "davacı".
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace tessary::masking
