/*
 * Tests UUID generation and two ways of reading UUIDs. The canonical check accepts just the
 * lower-case, hyphenated version 4 form, while the lenient reader takes several spellings and
 * parse_uuid turns them into the canonical spelling.
 */
#include "app/domain/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velko::uuid {
namespace {

TEST(Uuid, GeneratedValuesAreCanonicalAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid4();
    EXPECT_TRUE(is_canonical_uuid4(id)) << id;
    seen.insert(id);
    const std::string hex = uuid4_hex();
    ASSERT_EQ(hex.size(), 32u);
    // The hex form has no hyphens, so it goes through parse_uuid to regain them before the
    // canonical check.
    EXPECT_TRUE(is_canonical_uuid4(*parse_uuid(hex))) << hex;
  }
  // A repeated value would leave the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, CanonicalTestTable) {
  struct Case {
    std::string text;
    bool canonical;
  };
  // The third group must start with the version digit 4 and the fourth with a variant digit; 8, 9
  // and b are accepted here, 7 and c refused.
  const std::vector<Case> cases = {
      {"3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f", true},
      {"3f2c6f0e-8a1b-4c3d-8e4f-5a6b7c8d9e0f", true},
      {"3f2c6f0e-8a1b-4c3d-be4f-5a6b7c8d9e0f", true},
      {"3F2C6F0E-8A1B-4C3D-9E4F-5A6B7C8D9E0F", false},  // upper case
      {"3f2c6f0e-8a1b-1c3d-9e4f-5a6b7c8d9e0f", false},  // version 1
      {"3f2c6f0e-8a1b-4c3d-cf4f-5a6b7c8d9e0f", false},  // variant nibble c
      {"3f2c6f0e-8a1b-4c3d-7e4f-5a6b7c8d9e0f", false},
      {"3f2c6f0e8a1b4c3d9e4f5a6b7c8d9e0f", false},      // no hyphens
      {"{3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f}", false},
      {"3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0g", false},
      {"3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_canonical_uuid4(c.text), c.canonical) << c.text;
}

TEST(Uuid, LenientReadingTable) {
  const std::string canonical = "3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f";
  struct Case {
    std::string text;
    bool reads;
  };
  // Lenient about case, hyphens, braces and the URN prefix, but not about digit count or a leading
  // space.
  const std::vector<Case> cases = {
      {canonical, true},
      {"3F2C6F0E-8A1B-4C3D-9E4F-5A6B7C8D9E0F", true},
      {"3f2c6f0e8a1b4c3d9e4f5a6b7c8d9e0f", true},
      {"{" + canonical + "}", true},
      {"urn:uuid:" + canonical, true},
      {"3f2c-6f0e-8a1b-4c3d-9e4f-5a6b-7c8d-9e0f", true},  // hyphens anywhere
      {"3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0", false},
      {canonical + "0", false},
      {"abc", false},
      {" " + canonical, false},
      {"3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0g", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reads_as_uuid(c.text), c.reads) << c.text;
    // The result is dereferenced only for rows that are expected to read, since a refused text has
    // no value to compare.
    if (c.reads) {
      EXPECT_EQ(*parse_uuid(c.text), canonical) << c.text;
    }
  }
}

}  // namespace
}  // namespace velko::uuid
