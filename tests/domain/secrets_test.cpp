/*
 * Fixes the behaviour of the types that wrap secret text. Compile-time assertions keep the kinds
 * apart from each other and from plain strings; the run-time tests cover validation, copying and
 * moving, printing, equality and hashing. The secret comes back through reveal(), whereas the
 * printed forms tested here show only a mask.
 */
#include "app/domain/secrets.h"

#include <gtest/gtest.h>

#include <concepts>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace velko::domain {
namespace {

// Cross-kind comparisons and conversions to text do not compile at all.
static_assert(!std::equality_comparable_with<SessionCredential, TransferTicket>);
static_assert(!std::equality_comparable_with<MachineDigest, SensitiveValue>);
static_assert(!std::equality_comparable_with<TransferTicket, AnalysisReceipt>);
static_assert(!std::equality_comparable_with<SessionCredential, std::string>);
static_assert(!std::convertible_to<SessionCredential, std::string>);
// The opposite direction is closed too: a plain string becomes a credential only where the code
// names the type.
static_assert(!std::convertible_to<std::string, SessionCredential>);
static_assert(!std::convertible_to<TransferTicket, AnalysisReceipt>);
// The positive counterpart: without it, the refusals above would also hold for a type that has no
// equality at all.
static_assert(std::equality_comparable<SessionCredential>);

std::string message_of(const std::function<void()>& build) {
  try {
    build();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "accepted";
}

// At namespace scope, so the lambdas in the table can use it without a capture; the local cjk
// string needs one.
const std::string DIGEST(64, 'a');

TEST(SensitiveValue, ValidationTable) {
  const std::string empty_text = "sensitive value must be a non-empty string";
  const std::string too_long = "sensitive value exceeds the allowed size";
  const std::string bad_digest = "machine digest must be 64 lowercase hexadecimal characters";
  std::string cjk;
  // Exactly at the limit in characters but three times above it in bytes, so accepting it proves
  // that characters are counted.
  for (int i = 0; i < 16384; ++i) cjk += "\xE7\x95\x8C";  // 界, 49152 bytes

  struct Case {
    const char* what;
    std::function<void()> build;
    std::string expected;
  };
  // Ill-formed UTF-8 gets the same message as empty text. The base checks run before the digest's
  // own: 65 letters give the digest message, but 16385 give the size message. Braces around a lone
  // variable, as in MachineDigest{DIGEST}, are needed because parentheses would declare a new
  // variable of that name.
  const std::vector<Case> cases = {
      {"empty", [] { SensitiveValue(""); }, empty_text},
      {"one space", [] { SensitiveValue(" "); }, "accepted"},
      {"control characters", [] { SessionCredential("\t\x01"); }, "accepted"},
      {"ill-formed UTF-8", [] { SessionCredential("\xC0\xAF"); }, empty_text},
      {"16384 characters", [] { TransferTicket(std::string(16384, 'a')); }, "accepted"},
      {"16385 characters", [] { TransferTicket(std::string(16385, 'a')); }, too_long},
      {"16384 CJK characters", [&] { SessionCredential{cjk}; }, "accepted"},
      {"16385 CJK characters", [&] { AnalysisReceipt(cjk + "\xE7\x95\x8C"); }, too_long},
      {"digest", [] { MachineDigest{DIGEST}; }, "accepted"},
      {"digest of all digits", [] { MachineDigest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"); },
       "accepted"},
      {"digest upper case", [] { MachineDigest(std::string(64, 'A')); }, bad_digest},
      {"digest 63", [] { MachineDigest(std::string(63, 'a')); }, bad_digest},
      {"digest 65", [] { MachineDigest(std::string(65, 'a')); }, bad_digest},
      {"digest with line break", [] { MachineDigest{DIGEST + "\n"}; }, bad_digest},
      {"digest with g", [] { MachineDigest(std::string(63, 'a') + "g"); }, bad_digest},
      {"digest empty: base check first", [] { MachineDigest(""); }, empty_text},
      {"digest too long: base check first", [] { MachineDigest(std::string(16385, 'a')); }, too_long},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.build), c.expected) << c.what;
}

// Surrounding spaces and line breaks belong to the secret and must survive, as must the text after
// a copy, an assignment and a move.
TEST(SensitiveValue, RevealsTheTextUnchanged) {
  EXPECT_EQ(SensitiveValue(" ").reveal(), " ");
  EXPECT_EQ(SessionCredential("  tok\n").reveal(), "  tok\n");
  const MachineDigest digest(DIGEST);
  const MachineDigest copy = digest;
  EXPECT_EQ(copy.reveal(), DIGEST);
  MachineDigest assigned(std::string(64, 'b'));
  assigned = digest;
  EXPECT_EQ(assigned, digest);
  // Only the new object is read from here on; nothing is assumed about the one moved from.
  MachineDigest moved = std::move(assigned);
  EXPECT_EQ(moved.reveal(), DIGEST);
}

// The repr and the stream output carry the kind's name, while str() gives the mask alone. For
// GoogleTest's own printing only the absence of the secret is required.
template <class Kind>
void expect_redacted(const Kind& value, const std::string& secret, const std::string& name) {
  EXPECT_EQ(value.repr(), name + "(<redacted>)");
  EXPECT_EQ(value.str(), "<redacted>");
  std::ostringstream out;
  out << value;
  EXPECT_EQ(out.str(), name + "(<redacted>)");
  EXPECT_EQ(testing::PrintToString(value).find(secret), std::string::npos);
}

TEST(SensitiveValue, NoTextFormShowsTheSecret) {
  expect_redacted(SensitiveValue("hunter2-secret"), "hunter2-secret", "SensitiveValue");
  expect_redacted(MachineDigest(DIGEST), DIGEST, "MachineDigest");
  expect_redacted(SessionCredential("st_9f8e7d6c"), "st_9f8e7d6c", "SessionCredential");
  expect_redacted(TransferTicket("tk_video_1080"), "tk_video_1080", "TransferTicket");
  expect_redacted(AnalysisReceipt("rcpt_5b1e9a"), "rcpt_5b1e9a", "AnalysisReceipt");
}

TEST(SensitiveValue, EqualityAndHashWithinAKind) {
  const SessionCredential a("same"), b("same"), c("other");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(std::hash<SessionCredential>{}(a), std::hash<SessionCredential>{}(b));
  std::unordered_set<SessionCredential> set{a, b, c};
  // Three insertions leave two entries, because a and b are equal and hash alike.
  EXPECT_EQ(set.size(), 2u);
  // The hash depends on the text and not on the kind. That mixes nothing up, since a set holds one
  // kind and different kinds cannot be compared.
  EXPECT_EQ(std::hash<TransferTicket>{}(TransferTicket("same")), std::hash<SessionCredential>{}(a));
}

}  // namespace
}  // namespace velko::domain
