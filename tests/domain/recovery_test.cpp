/*
 * Exercises the validation, creation and text form of recovery records and of the owners attached
 * to them. One helper supplies a valid set of fields; table rows alter a copy of it and compare
 * the resulting exception text, which also reveals the order of the checks when two fields are
 * bad. Creation is tested with a given time and with the current time, both leading to a seven-day
 * lifetime. Printed records and owners are searched or compared to confirm that payload, folder
 * and owner key stay hidden.
 */
#include "app/domain/recovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace velko::domain {
namespace {

// Already in canonical form, lower case with hyphens, so rows can derive malformed variants from
// it.
const std::string TASK_ID = "3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f";

// Gives the refusal text, or a fixed word when construction succeeds. The unnamed namespace keeps
// it local to this translation unit, so another test may define a helper of the same name in
// velko::domain.
std::string outcome(const std::function<void()>& build) {
  try {
    build();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "accepted";
}

// Dereferences the parse result without a check, so it must be given only literals that are known
// to parse.
OffsetDateTime at(const char* text) { return *OffsetDateTime::parse(text); }

// A record that passes validation as it stands, with material and no ticket. Each row can then
// break one rule and be sure that the refusal comes from its own change.
RecoveryRecord::Fields material_fields() {
  return {.task_id = TASK_ID,
          .material = "看看 https://v.example.com/s/Ab3/ 复制",
          .output_dir = "/home/u/out",
          .owner = RecoveryOwner::user("10086"),
          .created_at = at("2024-03-01T10:00:00+08:00"),
          .expires_at = at("2024-03-08T10:00:00+08:00")};
}

TEST(RecoveryOwner, ValidationAndTextForm) {
  // Keys run from 1 to 128 characters and are not trimmed, so three spaces count as a key.
  EXPECT_EQ(outcome([] { RecoveryOwner::user(""); }), "invalid recovery owner key");
  EXPECT_EQ(outcome([] { RecoveryOwner::user(std::string(128, 'k')); }), "accepted");
  EXPECT_EQ(outcome([] { RecoveryOwner::user(std::string(129, 'k')); }), "invalid recovery owner key");
  EXPECT_EQ(outcome([] { RecoveryOwner::user("   "); }), "accepted");
  EXPECT_EQ(outcome([] { RecoveryOwner("User", "k"); }), "invalid recovery owner kind");
  EXPECT_EQ(outcome([] { RecoveryOwner("device", "k"); }), "invalid recovery owner kind");
  EXPECT_EQ(outcome([] { RecoveryOwner("device", ""); }), "invalid recovery owner kind");  // kind first
  // The bytes C0 AF are an overlong encoding, which is not well-formed UTF-8, so the key is
  // refused for its content and not its length.
  EXPECT_EQ(outcome([] { RecoveryOwner("machine", "\xC0\xAF"); }), "invalid recovery owner key");

  const RecoveryOwner user = RecoveryOwner::user("email:Secret@Example.com");
  EXPECT_EQ(user.kind(), "user");
  EXPECT_EQ(user.key(), "email:Secret@Example.com");  // unchanged, not folded
  EXPECT_EQ(user.repr(), "RecoveryOwner(kind='user', key=<redacted>)");
  EXPECT_EQ(testing::PrintToString(user), "RecoveryOwner(kind='user', key=<redacted>)");
  EXPECT_EQ(RecoveryOwner::machine(std::string(64, 'a')).repr(), "RecoveryOwner(kind='machine', key=<redacted>)");
}

TEST(RecoveryOwner, EqualityAndHashingOverBothFields) {
  // Four owners go in and three remain: the repeated user entry collapses, while the machine owner
  // with the same key stays separate. Hash and equality therefore have to cover the kind as well
  // as the key.
  std::unordered_set<RecoveryOwner> owners{RecoveryOwner::user("10086"), RecoveryOwner::user("10086"),
                                           RecoveryOwner::machine("10086"), RecoveryOwner::user("10087")};
  EXPECT_EQ(owners.size(), 3u);
  EXPECT_TRUE(owners.contains(RecoveryOwner("user", "10086")));
  EXPECT_NE(RecoveryOwner::user("x"), RecoveryOwner::machine("x"));
}

TEST(RecoveryRecord, ValidationTable) {
  using Change = std::function<void(RecoveryRecord::Fields&)>;
  // A label for failure output, an edit applied to a valid set of fields, and the expected outcome
  // text.
  struct Case {
    const char* what;
    Change change;
    std::string expected;
  };
  const std::string payload = "invalid recovery payload";
  const std::string folder = "invalid recovery output directory";
  // Checks run in a fixed order, and the first failure decides the text: the id is judged before
  // the payload, and the folder before the expiry. Blankness is judged before size, so 20001
  // spaces count as a missing payload and not as one that is too large. Size is counted in
  // characters: 20000 CJK characters take 60000 bytes and still pass. Blank material beside a
  // ticket counts as absent, but real material beside a ticket is refused.
  const std::vector<Case> cases = {
      {"sample", [](auto&) {}, "accepted"},
      {"upper-case id", [](auto& f) { f.task_id = "3F2C6F0E-8A1B-4C3D-9E4F-5A6B7C8D9E0F"; }, "accepted"},
      {"version 1 id", [](auto& f) { f.task_id = "3f2c6f0e-8a1b-1c3d-9e4f-5a6b7c8d9e0f"; }, "accepted"},
      {"braces", [](auto& f) { f.task_id = "{" + TASK_ID + "}"; }, "recovery task id must be canonical"},
      {"no hyphens", [](auto& f) { f.task_id = "3f2c6f0e8a1b4c3d9e4f5a6b7c8d9e0f"; }, "recovery task id must be canonical"},
      {"urn", [](auto& f) { f.task_id = "urn:uuid:" + TASK_ID; }, "recovery task id must be canonical"},
      {"letters", [](auto& f) { f.task_id = "abc"; }, "invalid recovery task id"},
      {"empty id", [](auto& f) { f.task_id = ""; }, "invalid recovery task id"},
      {"bad id and bad payload", [](auto& f) { f.task_id = "abc"; f.material = ""; }, "invalid recovery task id"},
      {"empty material", [](auto& f) { f.material = ""; }, payload},
      {"blank material", [](auto& f) { f.material = " \t\xE3\x80\x80\x1f"; }, payload},
      {"material and ticket", [](auto& f) { f.recovery_ticket = "rt_77aa"; }, payload},
      {"ticket only", [](auto& f) { f.material = ""; f.recovery_ticket = "rt_77aa"; }, "accepted"},
      {"blank material, ticket", [](auto& f) { f.material = "  "; f.recovery_ticket = "rt"; }, "accepted"},
      {"ill-formed material", [](auto& f) { f.material = "\xC0\xAF"; }, payload},
      {"20001 spaces", [](auto& f) { f.material = std::string(20001, ' '); }, payload},
      {"20000 characters", [](auto& f) { f.material = std::string(20000, 'm'); }, "accepted"},
      {"20000 CJK characters", [](auto& f) { f.material.clear(); for (int i = 0; i < 20000; ++i) f.material += "素"; }, "accepted"},
      {"20001 characters", [](auto& f) { f.material = std::string(20001, 'm'); }, "recovery material is too large"},
      {"ticket of 8192", [](auto& f) { f.material = ""; f.recovery_ticket = std::string(8192, 't'); }, "accepted"},
      {"ticket of 8193", [](auto& f) { f.material = ""; f.recovery_ticket = std::string(8193, 't'); }, "recovery ticket is too large"},
      {"stem of 180", [](auto& f) { f.filename_stem = std::string(180, 's'); }, "accepted"},
      {"stem of 181", [](auto& f) { f.filename_stem = std::string(181, 's'); }, "recovery filename stem is too large"},
      {"folder of 4096", [](auto& f) { f.output_dir = "/" + std::string(4095, 'd'); }, "accepted"},
      {"folder of 4097", [](auto& f) { f.output_dir = "/" + std::string(4096, 'd'); }, folder},
      {"empty folder", [](auto& f) { f.output_dir = ""; }, folder},
      {"bad folder and bad expiry", [](auto& f) { f.output_dir = ""; f.expires_at = f.created_at; }, folder},
      {"expiry equal", [](auto& f) { f.expires_at = f.created_at; }, "invalid recovery expiry"},
      {"expiry earlier", [](auto& f) { f.expires_at = f.created_at - std::chrono::seconds{1}; }, "invalid recovery expiry"},
      // Later as an instant although its wall clock reads earlier.
      {"expiry later as instant", [](auto& f) { f.expires_at = at("2024-03-01T03:00:00+00:00"); }, "accepted"},
      {"short lifetime", [](auto& f) { f.expires_at = f.created_at + std::chrono::microseconds{1}; }, "accepted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] {
                // A fresh copy for each row keeps one row's edit from reaching the next.
                auto f = material_fields();
                c.change(f);
                // The braces matter: with parentheses this statement would declare a new variable
                // named f instead of building a record from the edited fields.
                RecoveryRecord{f};
              }),
              c.expected)
        << c.what;
  }
}

// The constructor accepts lifetimes as short as a microsecond, as the table shows; the seven days
// come from the creation functions, which derive the expiry from the creation time.
TEST(RecoveryRecord, CreateUsesTheTtl) {
  const auto record = RecoveryRecord::create({.task_id = TASK_ID,
                                              .material = "m",
                                              .output_dir = "/home/u/out",
                                              .owner = RecoveryOwner::user("10086"),
                                              .now = at("2024-03-01T10:00:00+08:00")});
  // The caller's offset is kept for both times, so the expiry shows the same wall clock seven days
  // later.
  EXPECT_EQ(record.created_at().to_iso8601(), "2024-03-01T10:00:00+08:00");
  EXPECT_EQ(record.expires_at().to_iso8601(), "2024-03-08T10:00:00+08:00");
  EXPECT_EQ(record.recovery_ticket(), "");
  EXPECT_EQ(record.filename_stem(), "");
  EXPECT_FALSE(record.use_analysis_title());
  EXPECT_EQ(record.task_id(), TASK_ID);

  // No time is passed here, so the record reads the clock itself. Readings taken on both sides
  // bracket its creation time without assuming an exact value; a clock set back in between would
  // break the comparison.
  const auto before = OffsetDateTime::now();
  const auto fresh = RecoveryRecord::from_ticket({.task_id = "3F2C6F0E-8A1B-4C3D-9E4F-5A6B7C8D9E0F",
                                                  .recovery_ticket = "rt_77aa",
                                                  .output_dir = "/out",
                                                  .owner = RecoveryOwner::machine(std::string(64, 'a')),
                                                  .filename_stem = "stem",
                                                  .use_analysis_title = true});
  const auto after = OffsetDateTime::now();
  EXPECT_LE(before, fresh.created_at());
  EXPECT_LE(fresh.created_at(), after);
  EXPECT_EQ(fresh.created_at().offset(), std::chrono::seconds{0});
  // Compares the difference as a duration, which holds whatever the current date is.
  EXPECT_EQ(fresh.expires_at() - fresh.created_at(), std::chrono::microseconds{std::chrono::days{7}});
  EXPECT_EQ(fresh.material(), "");
  EXPECT_EQ(fresh.task_id(), "3F2C6F0E-8A1B-4C3D-9E4F-5A6B7C8D9E0F");  // kept as given
  EXPECT_TRUE(fresh.use_analysis_title());

  // Creation goes through the same validation as direct construction and reports the same text, so
  // callers must expect it to throw.
  EXPECT_EQ(outcome([] {
              RecoveryRecord::create({.task_id = TASK_ID, .material = "", .output_dir = "/o",
                                      .owner = RecoveryOwner::user("u")});
            }),
            "invalid recovery payload");
}

TEST(RecoveryRecord, ChangedCopyAndRedactedTextForm) {
  auto f = material_fields();
  f.filename_stem = "secret-stem";
  f.recovery_ticket = "";
  const RecoveryRecord record(f);
  // This is a separate copy, so editing it leaves the source record as it was. A changed record is
  // made by building a new one from the edited fields, which validates them again.
  RecoveryRecord::Fields changed = record.fields();
  changed.filename_stem = "other";
  const RecoveryRecord copy(changed);
  // A different filename stem alone makes records unequal, even though that field does not appear
  // in the text form.
  EXPECT_NE(copy, record);
  EXPECT_EQ(copy.material(), record.material());

  // Goes through the test printer, so the same redaction applies when a failed comparison prints a
  // record. The task id and the two times stay readable, which is enough to identify a record.
  const std::string text = testing::PrintToString(record);
  EXPECT_EQ(text,
            "RecoveryRecord(task_id='" + TASK_ID +
                "', payload=<redacted>, output_dir=<redacted>, owner=<redacted>, "
                "created_at=2024-03-01T10:00:00+08:00, expires_at=2024-03-08T10:00:00+08:00)");
  // One fragment each from the material, stem, folder and owner key. The search names the leaking
  // field, where the full comparison above would only show that the texts differ.
  for (const char* hidden : {"v.example.com", "secret-stem", "/home/u/out", "10086"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

}  // namespace
}  // namespace velko::domain
