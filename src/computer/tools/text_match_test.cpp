/*
 * Checks label normalisation, the recognition of one-time code fields, hard outward phrases and
 * app-name comparison, mostly through tables of input and expected result. Each table loop streams
 * its input into the failure message, so a failing row can be told from the others. One test
 * compares the normalised words with those of a Python process and therefore needs an interpreter
 * at /usr/bin/python3.
 */
#include "computer/tools/text_match.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace tessary::computer {
namespace {

using Words = std::vector<std::string>;

TEST(TextNormalise, WordsOfLabels) {
  // The rows cover the camel-case threshold (split after "account", none after "a" or "i"), the
  // three forms of "i", and compatibility characters that NFKC replaces with plain letters.
  const std::vector<std::pair<std::string, Words>> cases = {
      {"Pay NOW!", {"pay", "now"}},
      {"\u0130ptal", {"iptal"}},
      {"KAPAT I\u0131", {"kapat", "ii"}},
      {"accountNumber", {"account", "number"}},
      {"aB", {"ab"}},
      {"iPhone", {"iphone"}},
      {"\ufb01le", {"file"}},                  // the ligature decomposes
      {"\uff33\uff45\uff4e\uff44", {"send"}},  // full-width letters
      {"one-time code", {"one", "time", "code"}},
      {"Sending", {"sending"}},
      {"  ...  ", {}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(text_normalise(text), words) << text;
  // Only the first 256 characters are read.
  std::string long_text(255, 'a');
  // The 255 letters and the space make up the 256 characters, so "bcd" is cut off and one word
  // remains.
  const Words first_word = {long_text};
  long_text.append(" bcd");
  EXPECT_EQ(text_normalise(long_text), first_word);
}

// Python's unicodedata is a second opinion on the NFKC step.
TEST(TextNormalise, AgreesWithPythonNfkc) {
  const std::string sample = "\ufb01 \u2460 \u00bd \u2163 \u3392 \u1e9b\u0323 \uff76";
  // The script also splits at "_", because Python's \w accepts it while text_normalise treats it
  // as a separator. The sample goes in on standard input.
  const auto result = test::run_process(
      "/usr/bin/python3",
      {"python3", "-c",
       "import sys,unicodedata,re;t=unicodedata.normalize('NFKC',sys.stdin.read()).lower();"
       "print(' '.join(w for w in re.split(r'[^\\w]|_',t) if w))"},
      sample);
  // Stops here if Python failed, so that its error text is reported and not a mismatch with
  // missing output.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::string ours;
  for (const std::string& word : text_normalise(sample)) {
    if (!ours.empty()) ours.push_back(' ');
    ours.append(word);
  }
  // Python's print ends its line with a newline, which the joined words lack.
  EXPECT_EQ(ours + "\n", result.out);
}

TEST(OneTimeCodeName, NamesOfCodeFields) {
  // The false rows guard the limits of the match: half a phrase, the right words in the wrong
  // order, and a code word that is only the start of a longer word.
  const std::pair<std::string, bool> cases[] = {
      {"Verification Code", true},
      {"smsOTPCode", true},  // split before the capital that starts "Code"
      {"one-time code", true},
      {"One Time Passcode", true},
      {"Enter your 2FA", true},
      {"totp", true},
      {"MFA token", true},
      {"tek kullanımlık şifreniz", true},
      {"Doğrulama kodu", true},
      {"authenticationCode", true},
      {"Code", false},
      {"Verification", false},
      {"time code one", false},
      {"otpauth", false},  // a word, not a prefix
      {"kod doğrulama", false},
      {"Password", false},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(one_time_code_name(text), code) << text;
  // Only the first 256 characters are read.
  std::string beyond(256, 'x');
  // The 256 letters use up the limit, so " otp" is not read. Erasing 6 of them leaves 250 + 4 =
  // 254 characters, and the code word is seen again.
  beyond.append(" otp");
  EXPECT_FALSE(one_time_code_name(beyond));
  beyond.erase(0, 6);
  EXPECT_TRUE(one_time_code_name(beyond));
}

TEST(OutwardPhrase, HardWhenItBeginsWithAHardVerb) {
  struct Case {
    std::string text;
    Words words;
    bool hard;
  };
  // "Sending" and "Resend" show that a verb must equal a whole word, and "Do not send" that it
  // must come first.
  const Case cases[] = {
      {"Send", {"send"}, true},
      {"Sending", {"sending"}, false},
      {"Send now!", {"send", "now"}, true},
      {"Resend", {"resend"}, false},
      {"Do not send", {"do", "not", "send"}, false},
      {"SATIN AL", {"satin", "al"}, true},  // dotless capitals lower to "i"
      {"Satın alın", {"satin", "alin"}, false},
      {"Gönderiyi paylaş", {"gönderiyi", "paylaş"}, true},
      {"Veröffentlichen", {"veröffentlichen"}, true},
      {"Ｐａｙ", {"pay"}, true},
      {"checkOut", {"check", "out"}, false},
  };
  for (const Case& c : cases) {
    const auto phrase = outward_phrase_make(c.text);
    // Must be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(phrase.has_value()) << c.text;
    EXPECT_EQ(phrase->words, c.words) << c.text;
    EXPECT_EQ(phrase->hard, c.hard) << c.text;
  }
  EXPECT_EQ(outward_phrase_make(" - ! "), std::nullopt);
}

TEST(AppNames, MatchAndAsciiEquality) {
  EXPECT_TRUE(app_names_match("Notepad.EXE", "notepad"));
  EXPECT_TRUE(app_names_match(".exe", ""));
  EXPECT_FALSE(app_names_match("notepad.exe.bak", "notepad"));
  // Folding here covers all of Unicode, so the accented capital matches its small letter.
  EXPECT_TRUE(app_names_match("\u00c9DITEUR", "\u00e9diteur.exe"));
  EXPECT_TRUE(app_name_eq_ascii("Word", std::string("WORD")));
  // Both letters take two bytes in UTF-8, so the size test passes and the unequal second byte
  // decides; ASCII folding leaves it alone.
  EXPECT_FALSE(app_name_eq_ascii("\u00c9", std::string("\u00e9")));
  EXPECT_FALSE(app_name_eq_ascii("Word", std::nullopt));
  EXPECT_FALSE(app_name_eq_ascii("Word", std::string("Words")));
}

}  // namespace
}  // namespace tessary::computer
