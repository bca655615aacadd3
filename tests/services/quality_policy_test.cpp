/*
 * Checks how video candidates are ranked by quality. A quality label is first reduced to a numeric
 * tier, and a table pins which spellings count. The ordering tests then build candidates that tie
 * on the earlier criteria, so that each later one gets to decide, and compare the resulting order
 * by id. The last test uses sizes whose pixel count exceeds 64 bits.
 */
#include "app/services/quality_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/domain/resource.h"
#include "app/domain/secrets.h"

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

// The value 10000 places original quality above every numeric tier, so "source 720p" stays
// original. An explicit line count beats a name, as "HD 1080P" gives 1080, and of two counts the
// first wins. Names must stand as whole words: in "超清full hd" the preceding characters spoil "full
// hd", but "hd" after the space still matches and gives 720. A count needs three or four digits,
// so 99p and 12345p both give 0.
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

// The id is written last and replaces any id in the fields, so the name given at the call is the
// one that the order checks see.
domain::VideoCandidate candidate(const std::string& id, domain::VideoCandidate::Fields f) {
  f.candidate_id = id;
  return domain::VideoCandidate(std::move(f));
}

// Reduces an ordering to its ids, so that a failed comparison prints readable names.
std::vector<std::string> ids(const std::vector<domain::VideoCandidate>& ordered) {
  std::vector<std::string> out;
  for (const auto& c : ordered) out.push_back(c.candidate_id());
  return out;
}

const domain::TransferTicket T("ticket");

TEST(OrderVideoCandidates, KeyPositionsDecideInTurn) {
  // Original beats any size; then pixels, height, bit rate, size, label, source order.
  const std::vector<domain::VideoCandidate> given = {
      candidate("big", {.ticket = T, .width = 3840, .height = 2160, .bitrate_bps = 9000, .size_bytes = 900}),
      candidate("orig-small", {.ticket = T, .is_original = true, .width = 320, .height = 240}),
      candidate("tall", {.ticket = T, .width = 1080, .height = 1920}),
      candidate("wide", {.ticket = T, .width = 1920, .height = 1080}),
      candidate("fast", {.ticket = T, .width = 1280, .height = 720, .bitrate_bps = 20}),
      candidate("slow", {.ticket = T, .width = 1280, .height = 720, .bitrate_bps = 10, .size_bytes = 99}),
      candidate("slow-bigger", {.ticket = T, .width = 1280, .height = 720, .bitrate_bps = 10, .size_bytes = 100}),
  };
  // "tall" and "wide" both have 1920 × 1080 = 2,073,600 pixels, so height decides, 1920 over 1080.
  // The three 1280 × 720 entries tie on both: bit rate 20 puts "fast" ahead of 10, and 100 bytes
  // beat 99. "orig-small" leads with only 76,800 pixels.
  EXPECT_EQ(ids(order_video_candidates(given)),
            (std::vector<std::string>{"orig-small", "big", "tall", "wide", "fast", "slow-bigger", "slow"}));
}

TEST(OrderVideoCandidates, LabelThenSourceOrderThenInputOrder) {
  const std::vector<domain::VideoCandidate> given = {
      candidate("720p", {.ticket = T, .quality_label = "720p"}),
      candidate("1080p", {.ticket = T, .quality_label = "1080p"}),
      candidate("second", {.ticket = T, .source_order = 1}),
      candidate("first", {.ticket = T, .source_order = 0}),
      candidate("twin-a", {.ticket = T, .source_order = 0}),
  };
  // No candidate has dimensions, so the label tier decides first and unlabelled ones come last.
  // "first" and "twin-a" are equal in every criterion and must keep their input order, which
  // requires a stable sort.
  EXPECT_EQ(ids(order_video_candidates(given)),
            (std::vector<std::string>{"1080p", "720p", "first", "twin-a", "second"}));
  EXPECT_TRUE(order_video_candidates({}).empty());
}

TEST(OrderVideoCandidates, PixelCountDoesNotOverflow) {
  // 2^40 × 2^40 is 2^80, far beyond a 64-bit integer. The other candidate falls short by 2^40
  // pixels, and the wider product has to keep that difference.
  const std::int64_t huge = std::int64_t{1} << 40;
  const std::vector<domain::VideoCandidate> given = {
      candidate("a", {.ticket = T, .width = huge, .height = huge - 1}),
      candidate("b", {.ticket = T, .width = huge, .height = huge}),
  };
  EXPECT_EQ(ids(order_video_candidates(given)), (std::vector<std::string>{"b", "a"}));
  // A better candidate has the greater rank, so the list is ordered from the greatest rank down.
  EXPECT_GT(detail::rank(given[1]), detail::rank(given[0]));
}

}  // namespace
}  // namespace velko::services
