/*
 * Checks a parser that builds an HTTP response head one line at a time, a pool of libcurl easy
 * handles, and the options shared by requests. The parser tests go through one helper that feeds
 * complete lines in order and hands back the finished parser. The pool tests follow handles
 * through leases, whose scope decides when a handle can be given out again.
 */
#include "app/net/curl_common.h"

#include <gtest/gtest.h>

namespace velko::net {
namespace {

// Counts the feed calls that returned true, which is how the parser reports the end of a head; the
// count is written only when a pointer is passed.
curl::ResponseHeadParser feed_all(const std::vector<std::string>& lines, int* ends = nullptr) {
  curl::ResponseHeadParser parser;
  int count = 0;
  for (const auto& line : lines) count += parser.feed(line) ? 1 : 0;
  if (ends) *ends = count;
  return parser;
}

TEST(ResponseHead, InterimAnswersLeaveNothingBehind) {
  int ends = 0;
  const auto parser = feed_all({"HTTP/1.1 100 Continue\r\n", "X-Encrypted: 1\r\n", "\r\n", "HTTP/1.1 201 Created\r\n",
                                "Content-Type:  application/json ; charset=utf-8 \r\n", "\r\n"},
                               &ends);
  // Two blank lines are fed, but the one closing the 100 block does not count as an end.
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(parser.malformed());
  EXPECT_EQ(parser.head().status, 201);
  EXPECT_FALSE(parser.head().header("X-Encrypted").has_value());
  EXPECT_EQ(parser.head().media_type(), "application/json");
}

TEST(ResponseHead, FieldsAreFoundWithoutRegardToCaseAndRepeatsAreJoined) {
  const auto parser = feed_all({"HTTP/1.1 200 OK\r\n", "x-encrypted: 2\r\n", "X-ENCRYPTED:2\r\n", "Folded: a\r\n",
                                " b\r\n", "\r\n"});
  EXPECT_EQ(parser.head().header("X-Encrypted"), "2, 2");
  EXPECT_EQ(parser.head().header("folded"), "a b");
  EXPECT_EQ(parser.head().media_type(), "");
  EXPECT_FALSE(parser.head().header("Content-Type").has_value());
}

TEST(ResponseHead, MalformedLinesAreNoticed) {
  // Four digits, 2000, are not accepted as a status code.
  EXPECT_TRUE(feed_all({"HTTP/1.1 2000 OK\r\n", "\r\n"}).malformed());
  EXPECT_TRUE(feed_all({"HTTP/1.1 200 OK\r\n", "no colon here\r\n", "\r\n"}).malformed());
  EXPECT_TRUE(feed_all({"HTTP/1.1 200 OK\r\n", ": empty name\r\n", "\r\n"}).malformed());
}

TEST(EasyHandlePool, ReusesHandlesAndStopsAfterClose) {
  curl::EasyHandlePool pool(2);
  CURL* first = nullptr;
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    first = lease.get();
  }
  {
    auto again = pool.acquire();
    EXPECT_EQ(again.get(), first);
    // The handle in again is still leased, so the pool must supply a second one.
    auto other = pool.acquire();
    EXPECT_NE(other.get(), first);
    pool.close();
    // Leases out at close end cleanly.
  }
  EXPECT_TRUE(pool.closed());
  EXPECT_FALSE(pool.acquire());
}

TEST(CommonOptions, AreAcceptedByThisLibcurl) {
  curl::EasyHandlePool pool;
  auto lease = pool.acquire();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(curl::apply_common_options(lease.get(), curl::CommonOptions{}));
  // Every coding the service may use is decoded by this build.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  EXPECT_TRUE(info->features & CURL_VERSION_LIBZ);
  EXPECT_TRUE(info->features & CURL_VERSION_BROTLI);
  EXPECT_TRUE(info->features & CURL_VERSION_ZSTD);
}

}  // namespace
}  // namespace velko::net
