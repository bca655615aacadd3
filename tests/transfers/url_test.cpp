/*
 * Checks how references are resolved against a base address and what the https check makes of the
 * results. A table of references and expected targets runs through resolve_reference with one
 * fixed base, and further cases cover parts that are present but empty and a scheme that comes
 * without "//". The last test hands the resolved text on to split_url and
 * validate_https_public_url, so it ties resolution to the check that follows it.
 */
#include "app/transfers/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/transfers/http_transfer.h"
#include "transfer_files.h"

namespace velko::transfers {
namespace {

using testing::kind_of;

struct Resolution {
  const char* reference;
  const char* target;
};

// Every example of RFC 3986 sections 5.4.1 and 5.4.2, base "http://a/b/c/d;p?q".
const std::vector<Resolution> RFC_3986_EXAMPLES = {
    // 5.4.1 normal examples
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    // 5.4.2 abnormal examples
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    // A strict parser: a scheme without "//" names no authority.
    {"http:g", "http:g"},
};

TEST(ReferenceResolution, FollowsEveryExampleOfRfc3986) {
  for (const Resolution& example : RFC_3986_EXAMPLES) {
    SCOPED_TRACE(example.reference);
    EXPECT_EQ(resolve_reference("http://a/b/c/d;p?q", example.reference), example.target);
  }
}

TEST(ReferenceResolution, PresentButEmptyPartsStay) {
  EXPECT_EQ(resolve_reference("https://a/b?q", "?"), "https://a/b?");
  EXPECT_EQ(resolve_reference("https://a/b?q", "#"), "https://a/b?q#");
  // An authority that is present but empty still replaces the base's host, and the base's path
  // goes with it.
  EXPECT_EQ(resolve_reference("https://a/b", "//"), "https://");
  // The base has no path, so a slash has to be put in before g; joined directly, the host itself
  // would become "ag".
  EXPECT_EQ(resolve_reference("https://a", "g"), "https://a/g");
}

// A redirect to "https:host/path" names no host: the path never becomes one.
TEST(ReferenceResolution, ASchemeWithoutAuthorityEndsUnsafe) {
  const std::string target = resolve_reference("https://cdn.example/a/b", "https:host.example/path");
  EXPECT_EQ(target, "https:host.example/path");
  EXPECT_TRUE(split_url(target).hostname().empty());
  EXPECT_EQ(kind_of([&] { validate_https_public_url(target); }), TransferFailureKind::UNSAFE);
  // One slash starts a path, not a host: "https:/x" stays without an authority and does not borrow
  // cdn.example from the base.
  EXPECT_EQ(kind_of([&] { validate_https_public_url(resolve_reference("https://cdn.example/", "https:/x")); }),
            TransferFailureKind::UNSAFE);
}

}  // namespace
}  // namespace velko::transfers
