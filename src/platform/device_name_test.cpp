#include "platform/device_name.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

TEST(DeviceName, IsComputerNameOnlyWithNoHostNameFallback) {
  EXPECT_EQ(device_name_of("DESK-1"), "DESK-1");
  // A set but empty variable is still the name.
  EXPECT_EQ(device_name_of(""), "");
  EXPECT_EQ(device_name_of("bad\xff"), std::nullopt);
  EXPECT_EQ(device_name_of(std::nullopt), std::nullopt);

  const char* saved = std::getenv("COMPUTERNAME");
  const std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(device_name(), std::nullopt);  // the host name is never taken in its place
  ::setenv("COMPUTERNAME", "Ofis PC", 1);
  EXPECT_EQ(device_name(), "Ofis PC");
  if (restore) {
    ::setenv("COMPUTERNAME", restore->c_str(), 1);
  } else {
    ::unsetenv("COMPUTERNAME");
  }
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
