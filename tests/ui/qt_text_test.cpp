/*
 * Checks that to_qstring() and to_utf8() undo each other without losing a character, and that
 * either one throws std::invalid_argument on input that is not well-formed Unicode.
 */
#include "app/ui/qt_text.h"

#include <gtest/gtest.h>

namespace velko::ui {
namespace {

TEST(QtText, RoundTripKeepsEveryCharacter) {
  // The NUL is appended separately because inside the literal it would end the string early.
  const std::string text = "中文 · 😀 a\tb\n" + std::string(1, '\0') + "\xef\xbf\xbe";
  const QString q = to_qstring(text);
  EXPECT_EQ(q.size(), 14);  // the astral character takes two UTF-16 units
  EXPECT_EQ(to_utf8(q), text);
}

TEST(QtText, LeadingByteOrderMarkIsKept) {
  const QString q = to_qstring("\xef\xbb\xbf" "a");
  ASSERT_EQ(q.size(), 2);
  EXPECT_EQ(q.at(0).unicode(), 0xFEFF);
  EXPECT_EQ(to_utf8(q), "\xef\xbb\xbf" "a");
}

TEST(QtText, MalformedUtf8IsRefused) {
  // In order: an impossible byte, an overlong form, an encoded surrogate, a cut sequence, a value
  // above U+10FFFF, a stray continuation byte.
  for (const char* bad : {"\xff", "a\xc0\xaf", "\xed\xa0\x80", "\xe4\xb8", "\xf4\x90\x80\x80", "\x80"}) {
    EXPECT_THROW(to_qstring(bad), std::invalid_argument) << testing::PrintToString(bad);
  }
}

TEST(QtText, LoneSurrogatesAreRefused) {
  const char16_t high = 0xD83D, low = 0xDE00;
  const QString cases[] = {
      QString(QChar(high)),
      QStringLiteral("a") + QChar(low),
      QString(QChar(low)) + QChar(high),
      QString(QChar(high)) + QStringLiteral("x") + QChar(low),
  };
  for (const QString& s : cases) EXPECT_THROW(to_utf8(s), std::invalid_argument);
  EXPECT_EQ(to_utf8(QString(QChar(high)) + QChar(low)), "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace velko::ui
