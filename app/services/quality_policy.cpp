/*
 * Orders video candidates best first by building one comparison key for each and sorting on the
 * keys. Measured values stand ahead of the label in the key, so the label's wording decides only
 * between candidates that tie on all of them. label_tier reads that wording through fixed words
 * and two patterns and reduces it to a single number.
 */
#include "app/services/quality_policy.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/domain/text.h"

namespace velko::services {
namespace {

// Above every height in the word table and above the 9999 that a four-digit resolution can reach.
constexpr int SOURCE_TIER = 10000;

struct WordTier {
  std::string_view word;
  int tier;
};
constexpr WordTier WORD_TIERS[] = {
    {"original", SOURCE_TIER}, {"source", SOURCE_TIER}, {"8k", 4320}, {"4k", 2160},
    {"2k", 1440},              {"fhd", 1080},           {"hd", 720},
};

// Makes \d match digits of any script and \b treat letters of any script as word characters.
constexpr QRegularExpression::PatternOptions UNICODE_CLASSES =
    QRegularExpression::UseUnicodePropertiesOption;

// Compiled once per thread: ranking runs on every download worker.
const QRegularExpression& full_hd() {
  // Explicit white-space class: PCRE2's \s misses U+001C..U+001F.
  thread_local const QRegularExpression re(
      QStringLiteral("\\bfull[\\x{9}-\\x{D}\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
                     "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}_-]*hd\\b"),
      UNICODE_CLASSES);
  return re;
}

const QRegularExpression& resolution() {
  // The look-behind refuses the tail of a longer number: "12160p" gives no match, not 2160.
  thread_local const QRegularExpression re(QStringLiteral("(?<!\\d)(\\d{3,4})p(?!\\d)"),
                                           UNICODE_CLASSES);
  return re;
}

// Compares whole runs of ASCII letters and digits, so "uhd" does not count as "hd", and "2k/4k"
// gives the larger tier, 2160. The text must be lower case already; bytes of other characters act
// as separators.
int word_tier(std::string_view folded) {
  int best = 0;
  std::size_t i = 0;
  while (i < folded.size()) {
    auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!word_char(folded[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < folded.size() && word_char(folded[end])) ++end;
    const std::string_view run = folded.substr(i, end - i);
    for (const WordTier& entry : WORD_TIERS) {
      if (entry.word == run) best = std::max(best, entry.tier);
    }
    i = end;
  }
  return best;
}

// Long multiplication on 32-bit halves. With a = b = 2^32 only hi_hi is non-zero, giving high 1
// and low 0.
detail::PixelCount multiply(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32;
  const std::uint64_t b_lo = b & 0xffffffffu, b_hi = b >> 32;
  const std::uint64_t lo_lo = a_lo * b_lo;
  const std::uint64_t hi_lo = a_hi * b_lo;
  const std::uint64_t lo_hi = a_lo * b_hi;
  const std::uint64_t hi_hi = a_hi * b_hi;
  // Three terms below 2^32 each, so this sum cannot overflow; its upper half is the carry into the
  // high word.
  const std::uint64_t middle = (lo_lo >> 32) + (hi_lo & 0xffffffffu) + (lo_hi & 0xffffffffu);
  return {hi_hi + (hi_lo >> 32) + (lo_hi >> 32) + (middle >> 32),
          (middle << 32) | (lo_lo & 0xffffffffu)};
}

// A plain cast would turn -1 into the largest value and rank it first.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

namespace detail {

int label_tier(std::string_view label) {
  std::string folded;
  try {
    folded = text::case_fold(text::strip(label));
  } catch (const std::invalid_argument&) {
    folded = text::ascii_lower(text::strip(label));  // a label is valid UTF-8; just in case
  }
  if (folded.find("原画") != std::string::npos || folded.find("原始") != std::string::npos) {
    return SOURCE_TIER;
  }
  const QString q = QString::fromUtf8(folded.data(), static_cast<qsizetype>(folded.size()));
  // Tested before word_tier, which would see a separate "hd" in "full hd" and answer 720.
  if (full_hd().match(q).hasMatch()) return 1080;

  int number = 0;
  const QRegularExpressionMatch found = resolution().match(q);
  if (found.hasMatch()) {
    // Digits of any script count by their decimal value.
    for (const char32_t c : found.captured(1).toUcs4()) {
      number = number * 10 + std::max(0, QChar::digitValue(c));
    }
  }
  return std::max(word_tier(folded), number);
}

// Keys compare field by field in declaration order, and the greater wins; the source order is
// negated so that the lower one does. 1920x1080 and 1080x1920 tie on pixels, so the height puts
// the portrait one first.
RankKey rank(const domain::VideoCandidate& candidate) {
  return RankKey{
      candidate.is_original() ? 1 : 0,
      multiply(non_negative(candidate.width()), non_negative(candidate.height())),
      candidate.height(),
      candidate.bitrate_bps(),
      candidate.size_bytes(),
      label_tier(candidate.quality_label()),
      -candidate.source_order(),
  };
}

}  // namespace detail

std::vector<domain::VideoCandidate> order_video_candidates(
    const std::vector<domain::VideoCandidate>& candidates) {
  std::vector<std::pair<detail::RankKey, std::size_t>> keyed;
  keyed.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    keyed.emplace_back(detail::rank(candidates[i]), i);
  }
  // Compares keys only, descending, leaving ties to the stable sort.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<domain::VideoCandidate> ordered;
  ordered.reserve(candidates.size());
  for (const auto& entry : keyed) ordered.push_back(candidates[entry.second]);
  return ordered;
}

}  // namespace velko::services
