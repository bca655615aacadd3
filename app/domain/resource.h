#pragma once

// What one analysis hands back: the media kind, video and image candidates with their
// transfer tickets, the receipt, the ticket expiry, the quotas and the title; and the answer
// to a release. The candidates and the result validate themselves on construction
// (std::invalid_argument with the texts below); a record that exists passed every check.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/domain/account.h"
#include "app/domain/datetime.h"
#include "app/domain/secrets.h"

namespace velko::domain {

enum class MediaKind { VIDEO, IMAGE, MIXED };
inline constexpr std::array<MediaKind, 3> ALL_MEDIA_KINDS = {MediaKind::VIDEO, MediaKind::IMAGE, MediaKind::MIXED};
// "video", "image", "mixed".
std::string_view to_string(MediaKind kind) noexcept;
// Exact match; std::invalid_argument("unknown media kind") otherwise.
MediaKind media_kind_from_string(std::string_view text);

namespace detail {
// "resource numeric values cannot be negative" when any value is below zero.
void require_non_negative(std::initializer_list<std::int64_t> values);
}  // namespace detail

// One downloadable video variant. Checks, in order: candidate_id of 1..128 characters
// ("invalid candidate identifier"), quality_label of at most 64 ("quality label exceeds the
// allowed size"), the five counts not negative.
class VideoCandidate {
 public:
  struct Fields {
    std::string candidate_id{};
    TransferTicket ticket;
    std::string quality_label{};
    bool is_original = false;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bitrate_bps = 0;
    std::int64_t size_bytes = 0;
    std::int64_t source_order = 0;

    bool operator==(const Fields&) const = default;
  };

  explicit VideoCandidate(Fields fields);

  const std::string& candidate_id() const noexcept { return _f.candidate_id; }
  const TransferTicket& ticket() const noexcept { return _f.ticket; }
  const std::string& quality_label() const noexcept { return _f.quality_label; }
  bool is_original() const noexcept { return _f.is_original; }
  std::int64_t width() const noexcept { return _f.width; }
  std::int64_t height() const noexcept { return _f.height; }
  std::int64_t bitrate_bps() const noexcept { return _f.bitrate_bps; }
  std::int64_t size_bytes() const noexcept { return _f.size_bytes; }
  std::int64_t source_order() const noexcept { return _f.source_order; }
  // The fields, for building a changed record.
  const Fields& fields() const noexcept { return _f; }

  bool operator==(const VideoCandidate&) const = default;
  // The ticket prints redacted.
  std::string repr() const;

 private:
  Fields _f;
};

// One downloadable image. Checks: candidate_id of 1..128 characters, ordinal and size_bytes
// not negative.
class ImageCandidate {
 public:
  struct Fields {
    std::string candidate_id{};
    TransferTicket ticket;
    std::int64_t ordinal = 0;
    std::int64_t size_bytes = 0;

    bool operator==(const Fields&) const = default;
  };

  explicit ImageCandidate(Fields fields);

  const std::string& candidate_id() const noexcept { return _f.candidate_id; }
  const TransferTicket& ticket() const noexcept { return _f.ticket; }
  std::int64_t ordinal() const noexcept { return _f.ordinal; }
  std::int64_t size_bytes() const noexcept { return _f.size_bytes; }
  const Fields& fields() const noexcept { return _f; }

  bool operator==(const ImageCandidate&) const = default;
  std::string repr() const;

 private:
  Fields _f;
};

// One analysis. Checks, in order: request_id of 1..64 characters ("invalid request
// identifier"); title of at most 180 characters without U+0000 ("invalid analysis title");
// VIDEO needs a video ("video analysis result requires a video candidate"), IMAGE an image
// ("image analysis result requires an image candidate"), MIXED both ("mixed analysis result
// requires video and image candidates"). Receipt, times, quotas and repeated ids are not checked.
class AnalysisResult {
 public:
  struct Fields {
    std::string request_id{};
    AnalysisReceipt analysis_receipt;
    MediaKind kind = MediaKind::VIDEO;
    std::vector<VideoCandidate> videos{};
    std::vector<ImageCandidate> images{};
    OffsetDateTime ticket_expires_at{};
    QuotaSnapshot quota{};
    QuotaSnapshot display_quota{};
    QuotaSnapshot permanent_quota{};
    std::string title{};

    bool operator==(const Fields&) const = default;
  };

  explicit AnalysisResult(Fields fields);

  const std::string& request_id() const noexcept { return _f.request_id; }
  const AnalysisReceipt& analysis_receipt() const noexcept { return _f.analysis_receipt; }
  MediaKind kind() const noexcept { return _f.kind; }
  const std::vector<VideoCandidate>& videos() const noexcept { return _f.videos; }
  const std::vector<ImageCandidate>& images() const noexcept { return _f.images; }
  const OffsetDateTime& ticket_expires_at() const noexcept { return _f.ticket_expires_at; }
  const QuotaSnapshot& quota() const noexcept { return _f.quota; }
  const QuotaSnapshot& display_quota() const noexcept { return _f.display_quota; }
  const QuotaSnapshot& permanent_quota() const noexcept { return _f.permanent_quota; }
  const std::string& title() const noexcept { return _f.title; }
  // The fields, for a changed copy: AnalysisResult f = r.fields(); f.images.clear(); AnalysisResult(f).
  const Fields& fields() const noexcept { return _f; }
  // The three quotas as one summary.
  QuotaSummary quota_summary() const { return {_f.quota, _f.display_quota, _f.permanent_quota}; }

  bool operator==(const AnalysisResult&) const = default;
  // Every field; the receipt and tickets redacted.
  std::string repr() const;

 private:
  Fields _f;
};

// The answer to a release.
struct AnalysisRelease {
  bool released = false;
  QuotaSnapshot quota{};
  QuotaSnapshot display_quota{};
  QuotaSnapshot permanent_quota{};

  QuotaSummary quota_summary() const { return {quota, display_quota, permanent_quota}; }
  bool operator==(const AnalysisRelease&) const = default;
  std::string repr() const;
};

std::ostream& operator<<(std::ostream& os, const VideoCandidate& value);
std::ostream& operator<<(std::ostream& os, const ImageCandidate& value);
std::ostream& operator<<(std::ostream& os, const AnalysisResult& value);
std::ostream& operator<<(std::ostream& os, const AnalysisRelease& value);
// Field sets print redacted, so a failed test never dumps a ticket or receipt.
std::ostream& operator<<(std::ostream& os, const VideoCandidate::Fields& value);
std::ostream& operator<<(std::ostream& os, const ImageCandidate::Fields& value);
std::ostream& operator<<(std::ostream& os, const AnalysisResult::Fields& value);

}  // namespace velko::domain
