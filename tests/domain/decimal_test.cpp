/*
 * Checks number formatting and floored integer division against fixed results. The rounding cases
 * are repeated under a decimal-comma locale, built in a temporary folder and removed afterwards,
 * to show that the output does not follow the process locale.
 */
#include "app/domain/decimal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace velko::decimal {
namespace {

TEST(Decimal, HalfToEvenOnTheBinaryValue) {
  struct Case {
    double value;
    int digits;
    const char* text;
  };
  // Ties go to the even digit, but only when the binary value is an exact tie. 1.25 is exact and
  // gives 1.2, while 1.35 is stored slightly above the tie and gives 1.4.
  const std::vector<Case> cases = {
      {1.25, 1, "1.2"},  {1.35, 1, "1.4"},  {1.05, 1, "1.1"},   {0.125, 2, "0.12"},
      {2.5, 0, "2"},     {3.5, 0, "4"},     {1.5, 1, "1.5"},    {1024.0, 1, "1024.0"},
      {0.0, 1, "0.0"},   {-1.25, 1, "-1.2"}, {1023.95, 1, "1024.0"}, {8.6, 1, "8.6"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.value, c.digits), c.text) << c.value;
}

// The application takes its locale from the environment; a decimal comma must not leak in.
TEST(Decimal, IgnoresADecimalCommaLocale) {
  namespace fs = std::filesystem;
  // The process id keeps parallel test runs out of each other's folders.
  const fs::path folder = fs::temp_directory_path() / ("velko-locale-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string compile = "localedef -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  const bool compiled = std::system(compile.c_str()) == 0;
  ::setenv("LOCPATH", folder.c_str(), 1);
  const bool switched = compiled && std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  if (switched) {
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5");  // the locale really is in force
    EXPECT_EQ(format_fixed(1.25, 1), "1.2");
    EXPECT_EQ(format_fixed_trimmed(2.5, 1), "2.5");
  }
  // Locale and LOCPATH are process-wide, so both are reset before the test can leave through the
  // skip below, which returns at once.
  std::setlocale(LC_NUMERIC, "C");
  ::unsetenv("LOCPATH");
  fs::remove_all(folder);
  if (!switched) GTEST_SKIP() << "no de_DE locale could be built here";
}

TEST(Decimal, TrimmedDropsOnlyTheFractionZeros) {
  EXPECT_EQ(format_fixed_trimmed(1.0, 1), "1");
  EXPECT_EQ(format_fixed_trimmed(1024.0, 1), "1024");
  EXPECT_EQ(format_fixed_trimmed(100.0, 0), "100");  // no point: integer zeros stay
  EXPECT_EQ(format_fixed_trimmed(1.25, 1), "1.2");
  EXPECT_EQ(format_fixed_trimmed(1.5, 3), "1.5");
}

TEST(Decimal, FloorDivision) {
  // C++ division truncates -7 / 2 to -3; flooring gives -4, and the remainder is -7 - (-4 * 2) =
  // 1, taking the divisor's sign.
  EXPECT_EQ(floor_div(7, 2), 3);
  EXPECT_EQ(floor_div(-7, 2), -4);
  EXPECT_EQ(floor_div(7, -2), -4);
  EXPECT_EQ(floor_div(-8, 2), -4);
  EXPECT_EQ(floor_mod(-7, 2), 1);
  EXPECT_EQ(floor_mod(7, -2), -1);
}

}  // namespace
}  // namespace velko::decimal
