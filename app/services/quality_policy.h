#pragma once

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/domain/resource.h"

namespace velko::services {

// The video candidates of an analysis, best first (stable: equal keys keep their order).
std::vector<domain::VideoCandidate> order_video_candidates(const std::vector<domain::VideoCandidate>& candidates);

namespace detail {

// width x height without overflow: the service sets no upper bound on either.
struct PixelCount {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend auto operator<=>(const PixelCount&, const PixelCount&) = default;
};

struct RankKey {
  int original = 0;
  PixelCount pixels;
  std::int64_t height = 0;
  std::int64_t bitrate_bps = 0;
  std::int64_t size_bytes = 0;
  int label_tier = 0;
  std::int64_t negated_source_order = 0;
  friend auto operator<=>(const RankKey&, const RankKey&) = default;
};

RankKey rank(const domain::VideoCandidate& candidate);
// The quality tier of a service label: a picture height, or 10000 for a source rendition.
int label_tier(std::string_view label);

}  // namespace detail

}  // namespace velko::services
