/*
 * Checks how a machine GUID, read through an injected function, becomes a digest: it is trimmed,
 * lower-cased, salted and hashed, or refused when it is unusable. Most cases go through
 * digest_for, which wraps a fixed string in a fresh provider; the failure cases use readers that
 * throw or count. The last test uses the default reader on the real host and skips where no id can
 * be read.
 */
#include "app/platform/machine_identity.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "app/domain/errors.h"

namespace velko::platform {
namespace {
using domain::MachineIdentityError;

// sha256 of the salt "VelkoAiDownloader/machine/v1" NUL followed by "abcdef0123", by sha256sum.
constexpr const char* EXPECTED = "163717291c48326f87d2eda0fd1dbf9417abbd68c3b80aa600a1538ab302cd8a";

std::string digest_for(std::string guid) {
  return WindowsMachineIdentityProvider([guid] { return guid; }).product_digest().reveal();
}

TEST(MachineDigestTest, NormalisedGuidGivesTheSaltedDigest) {
  EXPECT_EQ(digest_for("abcdef0123"), EXPECTED);
  // U+3000 is the ideographic space, so trimming has to know Unicode blanks and not only the ASCII
  // ones.
  for (const char* variant : {"ABCDEF0123", "  abcdef0123\n", "\tAbCdEf0123 \r\n", "\u3000abcdef0123"})
    EXPECT_EQ(digest_for(variant), EXPECTED) << variant;
  // Braces and hyphens stay part of the identity.
  EXPECT_NE(digest_for("{abcdef0123}"), EXPECTED);
  // Lower-casing is full Unicode, not ASCII only.
  EXPECT_EQ(digest_for("ÄB"), digest_for("äb"));
}

TEST(MachineDigestTest, UnusableGuidsFail) {
  // The length 5 matters: without it the string would end at the NUL and become a plain "ab".
  for (const std::string& bad : {std::string(), std::string(" \n\t"), std::string(1025, 'a'),
                                std::string("ab\0cd", 5), std::string("\xff\xfe")}) {
    EXPECT_THROW(digest_for(bad), MachineIdentityError) << bad.size();
  }
  EXPECT_NO_THROW(digest_for(std::string(1024, 'a')));
  // 1026 characters come in and 1024 are left after trimming, so the limit applies to the trimmed
  // text.
  EXPECT_NO_THROW(digest_for(std::string(1024, 'a') + "  "));
}

TEST(MachineDigestTest, ReaderFailures) {
  const MachineIdentityError original;
  WindowsMachineIdentityProvider passing([&]() -> std::string { throw original; });
  try {
    passing.product_digest();
    FAIL();
  } catch (const MachineIdentityError& error) {
    EXPECT_EQ(error.code(), original.code());
  }
  WindowsMachineIdentityProvider foreign([]() -> std::string { throw std::runtime_error("registry gone"); });
  try {
    foreign.product_digest();
    FAIL();
  } catch (const MachineIdentityError& error) {
    // The foreign exception is replaced, and its own text must not leak into the new message.
    EXPECT_EQ(std::string(error.what()).find("registry"), std::string::npos);
  }
  // Each call asks the reader again.
  int calls = 0;
  WindowsMachineIdentityProvider counting([&] {
    ++calls;
    return std::string("abc");
  });
  counting.product_digest();
  counting.product_digest();
  EXPECT_EQ(calls, 2);
}

TEST(MachineDigestTest, TextFormHidesGuidAndDigest) {
  WindowsMachineIdentityProvider provider([] { return std::string("abcdef0123"); });
  std::ostringstream out;
  out << provider;
  EXPECT_EQ(out.str(), "WindowsMachineIdentityProvider(<protected>)");
  EXPECT_EQ(provider.to_string(), out.str());
}

TEST(MachineDigestTest, DefaultReaderUsesThisMachinesId) {
  std::string guid;
  try {
    guid = read_machine_guid();
  } catch (const MachineIdentityError&) {
    GTEST_SKIP() << "no usable machine id on this machine";
  }
  EXPECT_EQ(WindowsMachineIdentityProvider().product_digest().reveal(), digest_for(guid));
  EXPECT_EQ(guid.find_first_not_of("0123456789abcdef\n"), std::string::npos);
}

}  // namespace
}  // namespace velko::platform
