/*
 * Parses the answers to an analysis and to its release, using the shared field readers.
 * parse_analysis works out which keys the answer should have, matches the request identifier,
 * bounds the two candidate lists and only then parses their items. Both parsers read the quotas by
 * the same rule: schema 3 sends the reserved, display and permanent quotas apart, while the older
 * layout has one quota that serves as both reserved and display. The candidate parsers have no
 * guarded of their own and rely on the one around parse_analysis.
 */
#include "app/api/contracts.h"

#include "app/domain/errors.h"

namespace velko::api {

using domain::ProtocolError;
using domain::QuotaSnapshot;
using namespace detail;

namespace {

// Only quality_label may be empty; the identifier and ticket must hold text. The numbers pass
// through read_integer, so a negative width or size is refused before the VideoCandidate is built.
// The fields are moved into the record, and f is not used afterwards.
domain::VideoCandidate parse_video(const Json& value) {
  read_exact(value, {"candidate_id", "ticket", "quality_label", "is_original", "width", "height", "bitrate_bps",
                     "size_bytes", "source_order"});
  domain::VideoCandidate::Fields f{
      .candidate_id = read_text(value.at("candidate_id"), 128),
      .ticket = domain::TransferTicket(read_text(value.at("ticket"), 16384)),
      .quality_label = read_text(value.at("quality_label"), 64, true),
      .is_original = read_boolean(value.at("is_original")),
      .width = read_integer(value.at("width")),
      .height = read_integer(value.at("height")),
      .bitrate_bps = read_integer(value.at("bitrate_bps")),
      .size_bytes = read_integer(value.at("size_bytes")),
      .source_order = read_integer(value.at("source_order")),
  };
  return domain::VideoCandidate(std::move(f));
}

// Works like parse_video with a shorter key list. An image is placed by "ordinal", where a video
// has "source_order".
domain::ImageCandidate parse_image(const Json& value) {
  read_exact(value, {"candidate_id", "ticket", "ordinal", "size_bytes"});
  domain::ImageCandidate::Fields f{
      .candidate_id = read_text(value.at("candidate_id"), 128),
      .ticket = domain::TransferTicket(read_text(value.at("ticket"), 16384)),
      .ordinal = read_integer(value.at("ordinal")),
      .size_bytes = read_integer(value.at("size_bytes")),
  };
  return domain::ImageCandidate(std::move(f));
}

}  // namespace

domain::AnalysisResult parse_analysis(const Json& value, const std::string& expected_request_id,
                                      bool expected_authenticated) {
  return guarded([&] {
    const bool schema3 = is_schema_3(value);
    // The expected list grows with the answer: six fixed keys, one for a title, and four for
    // schema 3 or one for the older layout. An older answer without a title therefore has exactly
    // 7 members, and a schema 3 answer with one has 11.
    std::vector<std::string_view> keys = {"request_id", "analysis_receipt", "kind", "videos", "images", "ticket_expires_at"};
    // The title is the one optional member. When absent it becomes an empty string, but a null
    // title counts as present and is refused by read_text.
    const bool has_title = value.is_object() && value.contains("title");
    if (has_title) keys.push_back("title");
    if (schema3) {
      keys.insert(keys.end(), {"schema_version", "reserved_quota", "display_quota", "permanent_quota"});
    } else {
      keys.push_back("quota");
    }
    read_exact(value, keys);

    const Json& request_id = value.at("request_id");
    // Ties the answer to the request before any candidate is parsed. The identifier later goes
    // through read_text as well, so the 64 limit applies even to a matching value.
    if (!request_id.is_string() || request_id.get_ref<const std::string&>() != expected_request_id) throw ProtocolError();
    const Json& videos = value.at("videos");
    const Json& images = value.at("images");
    // The type test comes first because size() also answers for objects and plain values. The
    // limits are checked before reserve and parsing, so an oversized list costs neither: 128
    // videos pass, 129 are refused.
    if (!videos.is_array() || !images.is_array()) throw ProtocolError();
    if (videos.size() > MAX_VIDEO_CANDIDATES || images.size() > MAX_IMAGE_CANDIDATES) throw ProtocolError();

    std::vector<domain::VideoCandidate> video_candidates;
    video_candidates.reserve(videos.size());
    for (const auto& v : videos) video_candidates.push_back(parse_video(v));
    std::vector<domain::ImageCandidate> image_candidates;
    image_candidates.reserve(images.size());
    for (const auto& i : images) image_candidates.push_back(parse_image(i));

    // The reserved quota of schema 3 may have any scope that read_quota accepts. The older "quota"
    // must be SUBSCRIBER_DAILY, since it is also used as the display quota below.
    const QuotaSnapshot quota =
        schema3 ? read_quota(value.at("reserved_quota"), false) : read_display_quota(value.at("quota"), false);
    const QuotaSnapshot display = schema3 ? read_display_quota(value.at("display_quota"), false) : quota;

    domain::AnalysisResult::Fields f{
        .request_id = read_text(request_id, 64),
        .analysis_receipt = domain::AnalysisReceipt(read_text(value.at("analysis_receipt"), 16384)),
        .kind = domain::media_kind_from_string(read_text(value.at("kind"), 16)),
        .videos = std::move(video_candidates),
        .images = std::move(image_candidates),
        .ticket_expires_at = read_datetime(value.at("ticket_expires_at")),
        .quota = quota,
        .display_quota = display,
        .permanent_quota = schema3 ? read_permanent_quota(value.at("permanent_quota"), false, expected_authenticated)
                                   : unavailable_permanent_quota(),
        .title = has_title ? read_text(value.at("title"), 180, true) : std::string(),
    };
    return domain::AnalysisResult(std::move(f));
  });
}

// Unlike parse_logout, a false "released" is not a fault here: it is handed to the caller together
// with the quotas. The sign-in state matters only for schema 3, where it decides which permanent
// quota is acceptable.
domain::AnalysisRelease parse_release(const Json& value, bool expected_authenticated) {
  return guarded([&] {
    const bool schema3 = is_schema_3(value);
    if (schema3) {
      read_exact(value, {"released", "schema_version", "reserved_quota", "display_quota", "permanent_quota"});
    } else {
      read_exact(value, {"released", "quota"});
    }
    const QuotaSnapshot quota =
        schema3 ? read_quota(value.at("reserved_quota"), false) : read_display_quota(value.at("quota"), false);
    const bool released = read_boolean(value.at("released"));
    const QuotaSnapshot display = schema3 ? read_display_quota(value.at("display_quota"), false) : quota;
    const QuotaSnapshot permanent = schema3
                                        ? read_permanent_quota(value.at("permanent_quota"), false, expected_authenticated)
                                        : unavailable_permanent_quota();
    return domain::AnalysisRelease{.released = released, .quota = quota, .display_quota = display, .permanent_quota = permanent};
  });
}

}  // namespace velko::api
