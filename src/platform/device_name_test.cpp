#include "platform/device_name.hpp"

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

TEST(DeviceName, PrefersComputerNameThenTheHostNameAndRefusesNonUtf8) {
  EXPECT_EQ(device_name_choose("DESK-1", "host"), "DESK-1");
  EXPECT_EQ(device_name_choose(std::nullopt, "host"), "host");
  // A set but empty variable is still the chosen name.
  EXPECT_EQ(device_name_choose("", "host"), "");
  EXPECT_EQ(device_name_choose(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(device_name_choose("bad\xff", "host"), std::nullopt);
  EXPECT_EQ(device_name_choose(std::nullopt, "h\xc3"), std::nullopt);
}

TEST(DeviceLabelClean, KeepsLettersDigitsAndFewMarksUpTo24Characters) {
  struct Case {
    std::string_view name;
    std::string_view label;
  } cases[] = {
      {"DESKTOP-AB12_x", "DESKTOP-AB12_x"},
      {"Ali's  PC", "Ali's  PC"},                 // inner spaces stay
      {"  (my) laptop!  ", "my laptop"},          // dropped marks, then trimmed
      {"Çalışma Masası №7", "Çalışma Masası 7"},  // any script; '№' is a symbol
      {"ПК-٣", "ПК-٣"},                           // Arabic-Indic digit
      {"a.b:c/d\\e", "abcde"},
      {"\u200b\t", ""},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwx"},
      {"ğğğğğğğğğğğğğğğğğğğğğğğğğ", "ğğğğğğğğğğğğğğğğğğğğğğğğ"},  // characters, not bytes
      {"abcdefghijklmnopqrstuvw x", "abcdefghijklmnopqrstuvw"},   // the 24th kept is a space
  };
  for (const auto& c : cases) EXPECT_EQ(device_label_clean(c.name), c.label) << c.name;
}

TEST(DeviceDisplayName, IsNoneWhenTheNameIsMissingOrCleansToNothing) {
  EXPECT_EQ(device_display_name_of("  Work PC  "), "Work PC");
  EXPECT_EQ(device_display_name_of("!!!"), std::nullopt);
  EXPECT_EQ(device_display_name_of(std::nullopt), std::nullopt);
  EXPECT_EQ(device_display_name(), device_display_name());
}

}  // namespace
}  // namespace tessary::platform
