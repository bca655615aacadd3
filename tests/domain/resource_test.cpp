/*
 * Checks how the candidate, analysis result and release types validate, copy and print themselves.
 * Small builders return field sets that pass validation; the table rows alter such a set,
 * construct the object and compare the exact refusal text, or "accepted". Because the text is
 * compared, a row with two faults also fixes which rule is tested first. The text form tests then
 * search the printed output for the very tickets and receipt that the builders put in, so builders
 * and expectations must be changed together. No row depends on another, since each starts from a
 * newly built field set.
 */
#include "app/domain/resource.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velko::domain {
namespace {

// Runs a construction and turns its result into a string, so that success and refusal fit in one
// table column. Only std::invalid_argument is caught: an exception of another type leaves this
// function and fails the test instead of being compared with the expected text.
std::string outcome(const std::function<void()>& build) {
  try {
    build();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "accepted";
}

// A valid starting point for the video rows. The repr test at the end of VideoOnlyCopyAndTextForm
// spells out these values, and its search for secrets uses this ticket text, so a change here must
// be repeated there.
VideoCandidate::Fields video_fields() {
  return {.candidate_id = "v-1080",
          .ticket = TransferTicket("tk_video_1080"),
          .quality_label = "1080P",
          .is_original = true,
          .width = 1920,
          .height = 1080,
          .bitrate_bps = 4500000,
          .size_bytes = 73400320,
          .source_order = 0};
}

ImageCandidate::Fields image_fields() {
  return {.candidate_id = "img-0", .ticket = TransferTicket("tk_image_0"), .ordinal = 0, .size_bytes = 204800};
}

// Sets up any mix of kind and counts, including mixes that AnalysisResult refuses; the kind rule
// is not applied until a result is built from these fields.
AnalysisResult::Fields result_fields(MediaKind kind, int videos, int images) {
  AnalysisResult::Fields f{.request_id = "3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f",
                           .analysis_receipt = AnalysisReceipt("rcpt_5b1e9a"),
                           .kind = kind,
                           .ticket_expires_at = *OffsetDateTime::parse("2025-03-01T08:45:30Z"),
                           .quota = QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 100, 13, 87),
                           .display_quota = QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 100, 13, 87),
                           .permanent_quota = QuotaSnapshot(QuotaScope::ACCOUNT_LIFETIME, 50, 0, 50),
                           .title = "夏日街景"};
  // Repeated entries are identical, identifier included. A count of 2 gives two candidates called
  // v-1080, and the accepted "video" row therefore also shows that duplicate identifiers are not
  // refused.
  for (int i = 0; i < videos; ++i) f.videos.emplace_back(video_fields());
  for (int i = 0; i < images; ++i) f.images.emplace_back(image_fields());
  return f;
}

TEST(MediaKind, RoundTripAndRefusals) {
  const std::vector<std::pair<MediaKind, std::string>> kinds = {
      {MediaKind::VIDEO, "video"}, {MediaKind::IMAGE, "image"}, {MediaKind::MIXED, "mixed"}};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Comparing by index fixes the order of ALL_MEDIA_KINDS as well as its content: video, image,
    // mixed.
    EXPECT_EQ(ALL_MEDIA_KINDS[i], kinds[i].first);
    EXPECT_EQ(to_string(kinds[i].first), kinds[i].second);
    EXPECT_EQ(media_kind_from_string(kinds[i].second), kinds[i].first);
  }
  // Parsing is an exact match: other letter case, a plural, a leading space and the empty string
  // are all refused rather than normalised.
  for (const char* bad : {"Video", "VIDEO", "", "videos", " image"}) {
    EXPECT_THROW(media_kind_from_string(bad), std::invalid_argument) << bad;
  }
}

TEST(VideoCandidate, ValidationTable) {
  const std::string id = "invalid candidate identifier";
  const std::string label = "quality label exceeds the allowed size";
  // One message serves all five numeric fields, so it does not tell which of them was negative.
  const std::string negative = "resource numeric values cannot be negative";
  using Change = std::function<void(VideoCandidate::Fields&)>;
  // The change is applied to a fresh valid field set; the what text appears only when the row
  // fails.
  struct Case {
    const char* what;
    Change change;
    std::string expected;
  };
  // Limits count characters, not bytes: 128 copies of 视 take 384 bytes and pass, while 129 ASCII
  // letters fail. The rows with two faults fix the order of the checks as identifier, then label,
  // then numbers. An identifier must be non-empty but may consist of spaces, a label may be empty,
  // and zero is a valid number.
  const std::vector<Case> cases = {
      {"sample", [](auto&) {}, "accepted"},
      {"id of 128", [](auto& f) { f.candidate_id = std::string(128, 'v'); }, "accepted"},
      {"id of 128 CJK", [](auto& f) { f.candidate_id.clear(); for (int i = 0; i < 128; ++i) f.candidate_id += "视"; }, "accepted"},
      {"id of 129", [](auto& f) { f.candidate_id = std::string(129, 'v'); }, id},
      {"empty id", [](auto& f) { f.candidate_id = ""; }, id},
      {"spaces id", [](auto& f) { f.candidate_id = "   "; }, "accepted"},
      {"empty id and negative width", [](auto& f) { f.candidate_id = ""; f.width = -1; }, id},
      {"label of 64", [](auto& f) { f.quality_label = std::string(64, 'q'); }, "accepted"},
      {"empty label", [](auto& f) { f.quality_label = ""; }, "accepted"},
      {"label of 65", [](auto& f) { f.quality_label = std::string(65, 'q'); }, label},
      {"long label and negative size", [](auto& f) { f.quality_label = std::string(65, 'q'); f.size_bytes = -1; }, label},
      {"zero width and size", [](auto& f) { f.width = 0; f.size_bytes = 0; }, "accepted"},
      {"negative width", [](auto& f) { f.width = -1; }, negative},
      {"negative height", [](auto& f) { f.height = -1; }, negative},
      {"negative bitrate", [](auto& f) { f.bitrate_bps = -1; }, negative},
      {"negative size", [](auto& f) { f.size_bytes = -1; }, negative},
      {"negative order", [](auto& f) { f.source_order = -1; }, negative},
      {"size above 32 bits", [](auto& f) { f.size_bytes = 5497558138880; }, "accepted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] {
                // A new set for each row keeps one row's change from leaking into the next.
                auto f = video_fields();
                c.change(f);
                // The braces matter: VideoCandidate(f); would be parsed as the declaration of a
                // variable named f, not as the construction of a temporary from f.
                VideoCandidate{f};
              }),
              c.expected)
        << c.what;
  }
}

TEST(ImageCandidate, ValidationTable) {
  EXPECT_EQ(outcome([] { ImageCandidate{image_fields()}; }), "accepted");
  EXPECT_EQ(outcome([] { auto f = image_fields(); f.candidate_id = ""; ImageCandidate{f}; }), "invalid candidate identifier");
  // Both the identifier and the ordinal are bad here; the identifier's message must win, as it
  // does for videos.
  EXPECT_EQ(outcome([] { auto f = image_fields(); f.candidate_id = std::string(129, 'i'); f.ordinal = -1; ImageCandidate{f}; }),
            "invalid candidate identifier");
  EXPECT_EQ(outcome([] { auto f = image_fields(); f.ordinal = -1; ImageCandidate{f}; }),
            "resource numeric values cannot be negative");
  EXPECT_EQ(outcome([] { auto f = image_fields(); f.size_bytes = -1; ImageCandidate{f}; }),
            "resource numeric values cannot be negative");
}

TEST(AnalysisResult, ValidationTable) {
  const std::string request = "invalid request identifier";
  const std::string title = "invalid analysis title";
  const std::string video = "video analysis result requires a video candidate";
  const std::string image = "image analysis result requires an image candidate";
  const std::string mixed = "mixed analysis result requires video and image candidates";
  // Holds a function that makes the fields rather than the fields themselves, so each set is built
  // when its row runs.
  struct Case {
    const char* what;
    std::function<AnalysisResult::Fields()> fields;
    std::string expected;
  };
  // A kind asks for at least one candidate of its own sort and tolerates the other sort: a video
  // result with one image passes, while a mixed result needs both. The limits are 64 characters
  // for the request identifier and 180 for the title. Rows with two faults show the order: request
  // identifier, title, then kind. The title with a NUL is given its length of 3, because a string
  // made from the bare literal would end at "a" and be valid.
  const std::vector<Case> cases = {
      {"video", [] { return result_fields(MediaKind::VIDEO, 2, 0); }, "accepted"},
      {"video with images", [] { return result_fields(MediaKind::VIDEO, 1, 1); }, "accepted"},
      {"image with videos", [] { return result_fields(MediaKind::IMAGE, 1, 1); }, "accepted"},
      {"image", [] { return result_fields(MediaKind::IMAGE, 0, 3); }, "accepted"},
      {"mixed", [] { return result_fields(MediaKind::MIXED, 1, 1); }, "accepted"},
      {"video without videos", [] { return result_fields(MediaKind::VIDEO, 0, 2); }, video},
      {"image without images", [] { return result_fields(MediaKind::IMAGE, 2, 0); }, image},
      {"mixed videos only", [] { return result_fields(MediaKind::MIXED, 1, 0); }, mixed},
      {"mixed images only", [] { return result_fields(MediaKind::MIXED, 0, 1); }, mixed},
      {"mixed neither", [] { return result_fields(MediaKind::MIXED, 0, 0); }, mixed},
      {"request id of 64", [] { auto f = result_fields(MediaKind::VIDEO, 1, 0); f.request_id = std::string(64, 'r'); return f; }, "accepted"},
      {"request id of spaces", [] { auto f = result_fields(MediaKind::VIDEO, 1, 0); f.request_id = "  "; return f; }, "accepted"},
      {"request id of 65", [] { auto f = result_fields(MediaKind::VIDEO, 1, 0); f.request_id = std::string(65, 'r'); return f; }, request},
      {"empty request id and bad title", [] { auto f = result_fields(MediaKind::VIDEO, 1, 0); f.request_id = ""; f.title = std::string(181, 't'); return f; }, request},
      {"title of 180", [] { auto f = result_fields(MediaKind::VIDEO, 1, 0); f.title = std::string(180, 't'); return f; }, "accepted"},
      {"empty title", [] { auto f = result_fields(MediaKind::VIDEO, 1, 0); f.title = ""; return f; }, "accepted"},
      {"title of 181", [] { auto f = result_fields(MediaKind::VIDEO, 1, 0); f.title = std::string(181, 't'); return f; }, title},
      {"title with NUL", [] { auto f = result_fields(MediaKind::VIDEO, 1, 0); f.title = std::string("a\0b", 3); return f; }, title},
      {"bad title and bad kind", [] { auto f = result_fields(MediaKind::MIXED, 1, 0); f.title = std::string(1, '\0'); return f; }, title},
  };
  // The fields are made inside the lambda, so a std::invalid_argument thrown while building them
  // would also show up as the row's outcome.
  for (const auto& c : cases) EXPECT_EQ(outcome([&] { AnalysisResult{c.fields()}; }), c.expected) << c.what;
}

TEST(AnalysisResult, VideoOnlyCopyAndTextForm) {
  const AnalysisResult mixed(result_fields(MediaKind::MIXED, 2, 1));
  // An independent copy, so the edits below leave the mixed result intact for the comparisons.
  AnalysisResult::Fields f = mixed.fields();
  f.kind = MediaKind::VIDEO;
  // A video result may carry images, as the table shows, so changing the kind alone would not be
  // refused with the image still listed.
  f.images.clear();
  const AnalysisResult copy(f);
  EXPECT_EQ(copy.kind(), MediaKind::VIDEO);
  EXPECT_TRUE(copy.images().empty());
  EXPECT_EQ(copy.videos(), mixed.videos());
  EXPECT_NE(copy, mixed);
  // The extra parentheses keep the preprocessor from taking the commas inside the braces as
  // separators of macro arguments.
  EXPECT_EQ(copy.quota_summary(), (QuotaSummary{mixed.quota(), mixed.display_quota(), mixed.permanent_quota()}));

  const std::string text = testing::PrintToString(mixed);
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // test for a prefix; without a match it returns npos.
  EXPECT_EQ(text.rfind("AnalysisResult(request_id='3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f', "
                       "analysis_receipt=AnalysisReceipt(<redacted>), kind='mixed', videos=(VideoCandidate(",
                       0),
            0u)
      << text;
  // These must equal the texts used by the builders. If they drift apart, the search finds nothing
  // and passes without having tested anything.
  for (const char* secret : {"rcpt_5b1e9a", "tk_video_1080", "tk_image_0"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // Shows that the ticket is still listed in masked form, not merely left out.
  EXPECT_NE(text.find("ticket=TransferTicket(<redacted>)"), std::string::npos);
  // GoogleTest prints a type without a printer as raw bytes, so the field set needs a text form of
  // its own.
  EXPECT_EQ(testing::PrintToString(mixed.fields()), "AnalysisResult::Fields(<redacted>)");
  EXPECT_EQ(testing::PrintToString(video_fields()).find("tk_video"), std::string::npos);
  EXPECT_EQ(VideoCandidate(video_fields()).repr(),
            "VideoCandidate(candidate_id='v-1080', ticket=TransferTicket(<redacted>), quality_label='1080P', "
            "is_original=True, width=1920, height=1080, bitrate_bps=4500000, size_bytes=73400320, source_order=0)");
}

TEST(AnalysisRelease, TextFormAndSummary) {
  // The permanent quota is left out on purpose; the summary below must then report it with the
  // scope NONE.
  const AnalysisRelease release{.released = true,
                                .quota = QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 100, 12, 88),
                                .display_quota = QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 100, 12, 88)};
  EXPECT_EQ(release.repr().rfind("AnalysisRelease(released=True, quota=QuotaSnapshot(", 0), 0u);
  EXPECT_EQ(release.quota_summary().display_quota.remaining(), 88);
  EXPECT_EQ(release.quota_summary().permanent_quota.scope(), QuotaScope::NONE);
}

}  // namespace
}  // namespace velko::domain
