/*
 * Holds the fixed word lists and the IBAN length table that Turkish detection reads, with two
 * lookups over them. One lookup scans the length table by country code and serves the IBAN
 * checksum; the other lower-cases a word by Turkish rules and looks it up in a set built from the
 * given names. Array sizes are part of the declared types, so adding or removing an entry means
 * changing the count both here and in the header: surplus entries do not compile, while missing
 * ones leave empty entries at the end.
 */
#include "masking/detect/tables.hpp"

#include <string>
#include <unordered_set>

#include "masking/turkish/folding.hpp"

namespace tessary::masking {

// Written in lower case, although the tests also cue with "T.C. Kimlik No" and "TCKN". The dotted
// and undotted spellings are separate entries. "vergi kimlik no" contains both "kimlik no" from
// this list and "vergi kimlik" from the next.
const std::array<std::string_view, 6> kTcknCues = {
    "t.c. kimlik", "tc kimlik", "t.c kimlik", "tckn", "kimlik no", "kimlik numarası",
};
const std::array<std::string_view, 4> kVknCues = {
    "vergi kimlik",
    "vkn",
    "vergi no",
    "vergi numarası",
};
const std::array<std::string_view, 4> kIbanCues = {
    "iban",
    "hesap no",
    "hesap numarası",
    "hesabına",
};
// "kart numara" is left without an ending, so it is also the beginning of "kart numarası".
const std::array<std::string_view, 8> kCardCues = {
    "kredi kartı", "kredi kartım", "banka kartı", "kart no",
    "kart numara", "kartla ödeme", "cvv",         "son kullanma",
};
const std::array<std::string_view, 9> kPlateCues = {
    "plaka", "plakalı", "plakası", "plakam", "araç", "araba", "otopark", "tescil", "ruhsat",
};

// Lengths count the whole IBAN without spaces, country code and check digits included: 26 for TR.
// They run from 15 (NO) to 33 (RU), inside the 15 to 34 that iban_mod97_valid accepts before it
// looks here; a row outside that range would have no effect there.
const std::array<IbanLength, 111> kIbanLengths = {{
    {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AO", 25}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16},
    {"BF", 28}, {"BG", 22}, {"BH", 22}, {"BI", 27}, {"BJ", 28}, {"BR", 29}, {"BY", 28}, {"CF", 27},
    {"CG", 27}, {"CH", 21}, {"CI", 28}, {"CM", 27}, {"CR", 22}, {"CV", 25}, {"CY", 28}, {"CZ", 24},
    {"DE", 22}, {"DJ", 27}, {"DK", 18}, {"DO", 28}, {"DZ", 24}, {"EE", 20}, {"EG", 29}, {"ES", 24},
    {"FI", 18}, {"FK", 18}, {"FO", 18}, {"FR", 27}, {"GA", 27}, {"GB", 22}, {"GE", 22}, {"GI", 23},
    {"GL", 18}, {"GQ", 27}, {"GR", 27}, {"GT", 28}, {"GW", 25}, {"HN", 28}, {"HR", 21}, {"HU", 28},
    {"IE", 22}, {"IL", 23}, {"IQ", 23}, {"IR", 26}, {"IS", 26}, {"IT", 27}, {"JO", 30}, {"KM", 27},
    {"KW", 30}, {"KZ", 20}, {"LB", 28}, {"LC", 32}, {"LI", 21}, {"LT", 20}, {"LU", 20}, {"LV", 21},
    {"LY", 25}, {"MA", 28}, {"MC", 27}, {"MD", 24}, {"ME", 22}, {"MG", 27}, {"MK", 19}, {"ML", 28},
    {"MN", 20}, {"MR", 27}, {"MT", 31}, {"MU", 30}, {"MZ", 25}, {"NE", 28}, {"NI", 28}, {"NL", 18},
    {"NO", 15}, {"OM", 23}, {"PK", 24}, {"PL", 28}, {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24},
    {"RS", 22}, {"RU", 33}, {"SA", 24}, {"SC", 31}, {"SD", 18}, {"SE", 24}, {"SI", 19}, {"SK", 24},
    {"SM", 27}, {"SN", 28}, {"SO", 23}, {"ST", 25}, {"SV", 28}, {"TD", 27}, {"TG", 28}, {"TL", 23},
    {"TN", 24}, {"TR", 26}, {"UA", 29}, {"VA", 22}, {"VG", 24}, {"XK", 20}, {"YE", 30},
}};

// A word added here must also be a name stop word, which a test checks after dropping a final
// period. Spelling variants such as "Hâkim" and "Hakim" need their own entries.
const std::array<std::string_view, 29> kRoleWords = {
    "Av.",       "Avukat",  "Sayın", "Dr.",        "Prof.",    "Doç.",   "Hâkim",  "Hakim",
    "Savcı",     "Bay",     "Bayan", "Müvekkilim", "Müvekkil", "Davacı", "Davalı", "Sanık",
    "Müşteki",   "Mağdur",  "Tanık", "Borçlu",     "Alacaklı", "Vekili", "Vekil",  "Arabulucu",
    "Bilirkişi", "Mirasçı", "Varis", "İşveren",    "İşçi",
};
// The order matters because it becomes the order of a pattern's alternatives and some entries
// begin others, as "cad" begins "cadde". Moving one can change which alternative is tried first.
const std::array<std::string_view, 20> kStreetTypes = {
    "caddesi", "caddesinde", "cadde",   "cad",       "sokağı", "sokakta",     "sokak",
    "sok",     "sk",         "bulvarı", "bulvar",    "bulv",   "mahallesi",   "mahalle",
    "mah",     "meydanı",    "sitesi",  "apartmanı", "yolu",   "küme evleri",
};
// Several stems stop before a consonant that changes with the ending: "bakanlı" begins both
// "bakanlık" and "bakanlığı".
const std::array<std::string_view, 27> kInstitutionStems = {
    "üniversite", "fakülte",  "komutanlı", "kuvvetleri", "ofisi",   "odası",    "hizmetleri",
    "bakanlı",    "enstitü",  "akademi",   "hastane",    "okulu",   "lisesi",   "derneği",
    "vakfı",      "birliği",  "kurumu",    "kurulu",     "ajansı",  "bankası",  "sigorta",
    "mahsulleri", "ürünleri", "bilişim",   "sağlık",     "müdürlü", "başkanlı",
};
// Entries must already be in the form turkish_lowercase gives, with dotted and dotless i kept
// apart ("ipek", "pınar"). One written with a capital would not be found, since only the looked-up
// word is folded.
const std::array<std::string_view, 192> kGivenNameGazetteer = {
    "abdullah", "ada",     "ahmet",  "ali",      "alp",     "aras",    "arda",     "aslı",
    "asya",     "atlas",   "ayaz",   "aynur",    "aysel",   "ayşe",    "aziz",     "azra",
    "bade",     "banu",    "baran",  "barış",    "batuhan", "bekir",   "beren",    "berk",
    "berna",    "bora",    "burak",  "burcu",    "büşra",   "can",     "canan",    "cansu",
    "cem",      "cemal",   "cengiz", "ceren",    "damla",   "defne",   "demir",    "deniz",
    "derya",    "dilara",  "dilek",  "doruk",    "duygu",   "ebru",    "ece",      "eda",
    "efe",      "ege",     "ekim",   "ekin",     "ela",     "elif",    "emine",    "emre",
    "enes",     "engin",   "ercan",  "erdem",    "eren",    "erhan",   "esra",     "eylül",
    "eymen",    "fatma",   "ferhat", "filiz",    "funda",   "furkan",  "gamze",    "gizem",
    "gonca",    "gökhan",  "gökçe",  "gül",      "gülay",   "hakan",   "halil",    "hande",
    "hanife",   "hasan",   "hatice", "havva",    "hülya",   "hüseyin", "ibrahim",  "idil",
    "ipek",     "irem",    "ismail", "işıl",     "kaan",    "kadir",   "kayra",    "kemal",
    "kerem",    "koray",   "kuzey",  "kübra",    "lale",    "levent",  "leyla",    "mehmet",
    "melek",    "melis",   "mert",   "merve",    "meryem",  "metin",   "mina",     "miraç",
    "murat",    "mustafa", "naz",    "nazlı",    "necati",  "nehir",   "neslihan", "nihat",
    "nilüfer",  "nisan",   "nur",    "nurcan",   "nuri",    "okan",    "onur",     "orhan",
    "osman",    "oya",     "ozan",   "poyraz",   "pınar",   "rabia",   "ramazan",  "recep",
    "reyhan",   "rıza",    "sabri",  "salih",    "seda",    "sedat",   "selim",    "selin",
    "sema",     "semih",   "serkan", "serpil",   "sevgi",   "sevil",   "sibel",    "simge",
    "sinan",    "su",      "sultan", "süleyman", "sıla",    "taha",    "tarık",    "tolga",
    "toprak",   "tuana",   "tuncay", "tunç",     "tuğba",   "tülay",   "ufuk",     "umut",
    "vedat",    "vildan",  "volkan", "yaren",    "yasemin", "yağmur",  "yaşar",    "yeliz",
    "yiğit",    "yusuf",   "zara",   "zehra",    "zeki",    "zerrin",  "zeynep",   "çağrı",
    "çiğdem",   "ömer",    "özge",   "özlem",    "ülkü",    "şaban",   "şerife",   "şule",
};

std::optional<int> iban_length(std::string_view country) {
  // The comparison is exact, so "tr" finds nothing; iban_mod97_valid converts to capitals before
  // it asks.
  for (const IbanLength& row : kIbanLengths) {
    if (row.country == country) return row.length;
  }
  return std::nullopt;
}

bool gazetteer_contains(std::string_view word) {
  // Built on the first call, and the language makes that safe when several threads arrive
  // together. The views point at string literals, which live as long as the program.
  static const std::unordered_set<std::string_view> names(kGivenNameGazetteer.begin(),
                                                          kGivenNameGazetteer.end());
  // Turkish folding decides the result: "İPEK" becomes "ipek" and is found, while "Ipek" becomes
  // "ıpek" and is not.
  return names.contains(turkish_lowercase(word));
}

}  // namespace tessary::masking
