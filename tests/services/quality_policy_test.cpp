#include "app/services/quality_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace velko::services {
namespace {

struct TierCase {
  std::string label;
  int tier;
};

class LabelTier : public ::testing::TestWithParam<TierCase> {};

TEST_P(LabelTier, MatchesTheTable) {
  EXPECT_EQ(detail::label_tier(GetParam().label), GetParam().tier) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LabelTier,
    ::testing::Values(
        TierCase{"原画", 10000}, TierCase{"720p 原画", 10000}, TierCase{"原始画质", 10000},
        TierCase{"source", 10000}, TierCase{"Original Quality", 10000}, TierCase{"  SOURCE  ", 10000},
        TierCase{"HD", 720}, TierCase{"FHD", 1080}, TierCase{"4K", 2160}, TierCase{"8K", 4320},
        TierCase{"2K", 1440},
        TierCase{"Full HD", 1080}, TierCase{"full-hd", 1080}, TierCase{"FULL_HD", 1080},
        TierCase{"fullhd", 1080}, TierCase{"full  -  hd", 1080}, TierCase{"4K Full HD", 1080},
        TierCase{"full\x1fhd", 1080},
        TierCase{"fullhd60", 0}, TierCase{"uhd", 0}, TierCase{"hdr", 0}, TierCase{"sd", 0},
        TierCase{"超清", 0}, TierCase{"超清full hd", 720},
        TierCase{"HD 1080P", 1080}, TierCase{"source 720p", 10000},
        TierCase{"1080p", 1080}, TierCase{"480p", 480}, TierCase{"0720p", 720},
        TierCase{"1080p60", 0}, TierCase{"12345p", 0}, TierCase{"99p", 0},
        TierCase{"720p/1080p", 720},
        // Digits of another script count by value; full-width 1080p.
        TierCase{"\xef\xbc\x91\xef\xbc\x90\xef\xbc\x98\xef\xbc\x90p", 1080},
        TierCase{"", 0}, TierCase{"   ", 0},
        // Full folding: the sharp s and ligatures fold before matching.
        TierCase{"\xef\xac\x80hd", 0}, TierCase{"HD\xe2\x80\x89", 720}));

}  // namespace
}  // namespace velko::services
