/*
 * Pins down how HTTP response headers are turned into numbers or refused, and which defaults the
 * transfer records carry. Header tests build a one-header fake response, pass it to a parser, and
 * compare the returned number or hand the call to a helper that demands an integrity failure. That
 * helper also checks whether the failure lets a partial download survive, which differs between
 * the two range parsers. The content type test works on plain strings, and the last test needs no
 * response.
 */
#include "app/transfers/response_checks.h"

#include <gtest/gtest.h>

#include "app/transfers/transfer_types.h"
#include "fake_hop.h"

namespace velko::transfers {
namespace {

using testing::FakeAnswer;
using testing::FakeResponse;

FakeResponse with_header(const std::string& name, std::optional<std::string> value) {
  FakeAnswer answer;
  if (value) answer.headers.emplace_back(name, *value);
  return FakeResponse(answer, nullptr);
}

// FAIL does not throw, so the catch below sees only what call raised. It also returns from the
// function, which is why this helper must stay void. Exceptions of other types pass through and
// fail the test in gtest.
template <class F>
void expect_integrity(F&& call, bool preserve) {
  try {
    call();
    FAIL() << "no failure";
  } catch (const TransferFailure& failure) {
    EXPECT_EQ(failure.kind(), TransferFailureKind::INTEGRITY);
    EXPECT_EQ(failure.preserve_partial(), preserve);
  }
}

TEST(ResponseChecks, ContentRangeTotalAcceptsOnlyTheAskedRange) {
  // Both ends of the range are inclusive, so 5-9 is 9 - 5 + 1 = 5 bytes and matches the asked
  // length. The unit is matched without regard to case.
  EXPECT_EQ(content_range_total(with_header("Content-Range", "Bytes 5-9/10"), {5, 5}), 10);
  // An asked length of 0 leaves the length unchecked; the start must still match.
  EXPECT_EQ(content_range_total(with_header("Content-Range", " bytes 5-9/10 "), {5, 0}), 10);
  EXPECT_EQ(content_range_total(with_header("Content-Range", "bytes 0-0/1"), {0, 0}), 1);
  struct Case {
    std::optional<std::string> value;
    std::int64_t start;
    std::int64_t length;
  };
  // Among these, 5-9/9 fails because last index 9 must lie below the total, 5-9 with length 4
  // because it spans 5 bytes, and the twenty-digit end because it exceeds 64 bits.
  const std::vector<Case> refused = {
      {"bytes 5-9/*", 5, 5},  {"bytes 5-9/9", 5, 5},   {"bytes 4-9/10", 5, 0},
      {"bytes 5-4/10", 5, 0}, {"bytes 5-9/10", 5, 4},  {std::nullopt, 5, 0},
      {"bytes  5-9/10", 5, 0}, {"bytes 5-9/10x", 5, 0}, {"bytes 5-99999999999999999999/10", 5, 0},
      {"items 5-9/10", 5, 0},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.value.value_or("<missing>"));
    expect_integrity([&] { content_range_total(with_header("Content-Range", c.value), {c.start, c.length}); },
                     false);
  }
}

TEST(ResponseChecks, UnsatisfiedRangeKeepsThePartialOnRefusal) {
  EXPECT_EQ(unsatisfied_content_range_total(with_header("Content-Range", "bytes */123")), 123);
  EXPECT_EQ(unsatisfied_content_range_total(with_header("Content-Range", "BYTES */7")), 7);
  // Same kind of failure as for a served range, but here the partial must be kept.
  for (std::optional<std::string> value :
       {std::optional<std::string>("bytes 0-9/123"), std::optional<std::string>("bytes */*"),
        std::optional<std::string>()}) {
    expect_integrity([&] { unsatisfied_content_range_total(with_header("Content-Range", value)); }, true);
  }
}

TEST(ResponseChecks, ContentLengthIsDigitsOnly) {
  EXPECT_EQ(content_length(with_header("Content-Length", " 12 ")), 12);
  // A missing header and a blank one both yield 0 instead of failing.
  EXPECT_EQ(content_length(with_header("Content-Length", std::nullopt)), 0);
  EXPECT_EQ(content_length(with_header("Content-Length", "  ")), 0);
  // The last entry uses full-width digits, which are not ASCII and must be refused too.
  for (const char* bad : {"12a", "-1", "+5", "1 2", "１２"}) {
    SCOPED_TRACE(bad);
    expect_integrity([&] { content_length(with_header("Content-Length", std::string(bad))); }, false);
  }
}

TEST(ResponseChecks, ContentTypeFitsTheKind) {
  struct Case {
    const char* type;
    const char* kind;
    bool allowed;
  };
  // An empty type fits either kind. The videox row shows that a shared prefix is not enough: the
  // part before the slash must match whole.
  const std::vector<Case> cases = {
      {"", "video", true},
      {"", "image", true},
      {"application/octet-stream; charset=binary", "image", true},
      {"binary/octet-stream", "video", true},
      {"VIDEO/MP4", "video", true},
      {"VIDEO/MP4", "image", false},
      {"image/png", "image", true},
      {"text/html", "video", false},
      {"text/html", "image", false},
      {"videox/mp4", "video", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.kind);
    EXPECT_EQ(content_type_allowed(c.type, c.kind), c.allowed);
  }
}

TEST(TransferRecords, FailureAndCommandDefaults) {
  TransferFailure unsafe(TransferFailureKind::UNSAFE);
  EXPECT_STREQ(unsafe.what(), "unsafe");
  EXPECT_FALSE(unsafe.preserve_partial());
  for (auto kind : all_transfer_failure_kinds()) {
    EXPECT_EQ(transfer_failure_kind_from_string(to_string(kind)), kind);
  }
  // Parsing is case-sensitive, since the accepted spelling is the lowercase one.
  EXPECT_THROW(transfer_failure_kind_from_string("Unsafe"), std::invalid_argument);

  TransferCommand command{.ticket = domain::TransferTicket("secret-ticket"),
                          .ticket_endpoint = "https://velko.example/t",
                          .output_dir = "/tmp",
                          .filename_stem = "clip",
                          .kind = "video"};
  EXPECT_EQ(command.expected_size, 0);
  EXPECT_FALSE(command.destination);
  EXPECT_TRUE(command.validator.empty() && command.candidate_fingerprint.empty() &&
              command.checkpoint_stem.empty() && command.legacy_checkpoint_stem.empty());
  EXPECT_FALSE(command.pause_event || command.cancel_event || command.progress);
  // 50 * 1024 * 1024 * 1024.
  EXPECT_EQ(command.max_bytes, 53687091200);
  EXPECT_EQ(to_string(TransferResult{"/x/a.mp4", 5, true}),
            "TransferResult(path=/x/a.mp4, bytes_written=5, resumed=true)");
}

}  // namespace
}  // namespace velko::transfers
