/*
 * Validates the candidates and results of a media analysis and renders them as text. Each
 * constructor here moves its field set in and then checks it, throwing std::invalid_argument at
 * the first broken rule. A result adds the rule that its candidate lists must suit its media kind.
 * Printing nests: a result calls repr() on its candidates, receipt and quotas, and the stream
 * operators for whole objects go through the same methods.
 */
#include "app/domain/resource.h"

#include <stdexcept>

#include "app/domain/repr.h"
#include "app/domain/text.h"

namespace velko::domain {
namespace {

// A text of 1..max code points; ill-formed UTF-8 is no text at all.
bool text_within(std::string_view s, std::size_t min, std::size_t max) {
  if (!text::is_valid_utf8(s)) return false;
  const std::size_t n = text::utf8_length(s);
  // Both bounds are inclusive. Callers pass a min of 0 where an empty text is allowed, as for the
  // quality label and the title.
  return n >= min && n <= max;
}

// Prints items through their own repr(): no items give (), one gives (a,) and two give (a, b).
template <class T>
std::string sequence(const std::vector<T>& items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i].repr();
  }
  // The comma marks a sequence of one, which would otherwise read as a plain value in parentheses.
  if (items.size() == 1) out += ",";
  return out + ")";
}

}  // namespace

std::string_view to_string(MediaKind kind) noexcept {
  switch (kind) {
    case MediaKind::VIDEO: return "video";
    case MediaKind::IMAGE: return "image";
    // Leaves the switch for the shared return below, which also gives every path a value.
    case MediaKind::MIXED: break;
  }
  return "mixed";
}

// Compares against to_string, so reading and writing cannot drift apart. The match is exact:
// "video" is accepted, "Video" throws. A new kind must also be in ALL_MEDIA_KINDS to be readable.
MediaKind media_kind_from_string(std::string_view text) {
  for (const auto kind : ALL_MEDIA_KINDS) {
    if (to_string(kind) == text) return kind;
  }
  throw std::invalid_argument("unknown media kind");
}

// Zero passes; the first negative value throws, and the message does not say which field it was.
void detail::require_non_negative(std::initializer_list<std::int64_t> values) {
  for (const auto v : values) {
    if (v < 0) throw std::invalid_argument("resource numeric values cannot be negative");
  }
}

// The checks must use _f, because fields is already moved from when the body runs.
VideoCandidate::VideoCandidate(Fields fields) : _f(std::move(fields)) {
  if (!text_within(_f.candidate_id, 1, 128)) throw std::invalid_argument("invalid candidate identifier");
  // Counted in code points, so 64 Chinese characters fit although they take 192 bytes.
  if (!text_within(_f.quality_label, 0, 64)) throw std::invalid_argument("quality label exceeds the allowed size");
  detail::require_non_negative({_f.width, _f.height, _f.bitrate_bps, _f.size_bytes, _f.source_order});
}

std::string VideoCandidate::repr() const {
  return "VideoCandidate(candidate_id=" + repr::quoted(_f.candidate_id) + ", ticket=" + _f.ticket.repr() +
         ", quality_label=" + repr::quoted(_f.quality_label) + ", is_original=" +
         std::string(repr::boolean(_f.is_original)) + ", width=" + std::to_string(_f.width) +
         ", height=" + std::to_string(_f.height) + ", bitrate_bps=" + std::to_string(_f.bitrate_bps) +
         ", size_bytes=" + std::to_string(_f.size_bytes) + ", source_order=" + std::to_string(_f.source_order) +
         ")";
}

// The identifier follows the same 1 to 128 rule as for videos; ordinal and size may be 0.
ImageCandidate::ImageCandidate(Fields fields) : _f(std::move(fields)) {
  if (!text_within(_f.candidate_id, 1, 128)) throw std::invalid_argument("invalid candidate identifier");
  detail::require_non_negative({_f.ordinal, _f.size_bytes});
}

std::string ImageCandidate::repr() const {
  return "ImageCandidate(candidate_id=" + repr::quoted(_f.candidate_id) + ", ticket=" + _f.ticket.repr() +
         ", ordinal=" + std::to_string(_f.ordinal) + ", size_bytes=" + std::to_string(_f.size_bytes) + ")";
}

AnalysisResult::AnalysisResult(Fields fields) : _f(std::move(fields)) {
  if (!text_within(_f.request_id, 1, 64)) throw std::invalid_argument("invalid request identifier");
  // NUL needs its own test: it is valid UTF-8 and counts as one character, so the length check
  // alone would let it through. An empty title is accepted.
  if (!text_within(_f.title, 0, 180) || _f.title.find('\0') != std::string::npos) {
    throw std::invalid_argument("invalid analysis title");
  }
  // Only a missing list is refused, not an extra one: a VIDEO result that also holds images
  // passes, while MIXED needs at least one of each.
  switch (_f.kind) {
    case MediaKind::VIDEO:
      if (_f.videos.empty()) throw std::invalid_argument("video analysis result requires a video candidate");
      break;
    case MediaKind::IMAGE:
      if (_f.images.empty()) throw std::invalid_argument("image analysis result requires an image candidate");
      break;
    case MediaKind::MIXED:
      if (_f.videos.empty() || _f.images.empty()) {
        throw std::invalid_argument("mixed analysis result requires video and image candidates");
      }
      break;
  }
}

// The receipt and the quotas print through their own repr(), so what is shown of them is decided
// in those types.
std::string AnalysisResult::repr() const {
  return "AnalysisResult(request_id=" + repr::quoted(_f.request_id) + ", analysis_receipt=" +
         _f.analysis_receipt.repr() + ", kind=" + repr::quoted(to_string(_f.kind)) + ", videos=" +
         sequence(_f.videos) + ", images=" + sequence(_f.images) + ", ticket_expires_at=" +
         _f.ticket_expires_at.to_iso8601() + ", quota=" + _f.quota.repr() + ", display_quota=" +
         _f.display_quota.repr() + ", permanent_quota=" + _f.permanent_quota.repr() +
         ", title=" + repr::quoted(_f.title) + ")";
}

std::string AnalysisRelease::repr() const {
  return "AnalysisRelease(released=" + std::string(repr::boolean(released)) + ", quota=" + quota.repr() +
         ", display_quota=" + display_quota.repr() + ", permanent_quota=" + permanent_quota.repr() + ")";
}

std::ostream& operator<<(std::ostream& os, const VideoCandidate& value) { return os << value.repr(); }
std::ostream& operator<<(std::ostream& os, const ImageCandidate& value) { return os << value.repr(); }
std::ostream& operator<<(std::ostream& os, const AnalysisResult& value) { return os << value.repr(); }
std::ostream& operator<<(std::ostream& os, const AnalysisRelease& value) { return os << value.repr(); }
// Field sets print a fixed text and read nothing from the value, so tickets and titles held in
// them do not reach the stream.
std::ostream& operator<<(std::ostream& os, const VideoCandidate::Fields&) { return os << "VideoCandidate::Fields(<redacted>)"; }
std::ostream& operator<<(std::ostream& os, const ImageCandidate::Fields&) { return os << "ImageCandidate::Fields(<redacted>)"; }
std::ostream& operator<<(std::ostream& os, const AnalysisResult::Fields&) { return os << "AnalysisResult::Fields(<redacted>)"; }

}  // namespace velko::domain
