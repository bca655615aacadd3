/*
 * Pins how a link is picked out of free text that mixes Chinese and ASCII, and which links count
 * as usable. A table of texts runs through one parameterised test that checks the link found and
 * the yes/no answer together. Separate tests probe the length limits of hosts and labels, the
 * check on a bare candidate, letters that merely fold to ASCII, and the numbering of materials
 * without a link. The functions are called directly and no state passes from one test to the next.
 */
#include "app/services/material_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velko::services {
namespace {

// An empty link means that the material holds no usable one, so the single column serves as the
// expected result of both functions under test.
struct LinkCase {
  std::string material;
  std::string link;
};

class FirstValidLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(FirstValidLink, FindsTheFirstUsableLink) {
  const LinkCase& c = GetParam();
  EXPECT_EQ(first_valid_link(c.material), c.link) << c.material;
  EXPECT_EQ(contains_valid_link(c.material), !c.link.empty()) << c.material;
}

// Two kinds of closing mark behave differently here. "》" and "（" end the link wherever they stand,
// so "a》更多" gives "a", while "」" is only trimmed from the end, so "a」b」" gives "a」b". Brackets are
// not balanced: "x(y)" loses its last character and becomes "x(y". A port is judged by its digit
// count, since 99999 passes and 123456 does not. The literal "\x1f" "b" is split in two because a
// hex escape would otherwise take the b as a further digit.
INSTANTIATE_TEST_SUITE_P(
    Table, FirstValidLink,
    ::testing::Values(
        // Chinese around the link; full-width comma ends it.
        LinkCase{"看这个https://v.example.com/AbC12/，复制打开", "https://v.example.com/AbC12/"},
        LinkCase{"中文https://example.com/a中文", "https://example.com/a中文"},
        LinkCase{"https://example.com/a 中文", "https://example.com/a"},
        LinkCase{"https://example.com/a\u3000中文", "https://example.com/a"},
        // A link must lead somewhere; the fragment counts for nothing.
        LinkCase{"https://example.com", ""}, LinkCase{"https://example.com/", ""},
        LinkCase{"https://example.com/#frag", ""}, LinkCase{"https://example.com#frag", ""},
        LinkCase{"https://example.com/?x=1", "https://example.com/?x=1"},
        LinkCase{"https://example.com?x", "https://example.com?x"},
        LinkCase{"https://example.com?", ""},
        // What may stand before the scheme.
        LinkCase{"xhttps://example.com/a", ""}, LinkCase{"@https://example.com/a", ""},
        LinkCase{"_https://example.com/a", ""}, LinkCase{"9https://example.com/a", ""},
        LinkCase{"Xhttps://example.com/a", ""}, LinkCase{"-https://example.com/a", "https://example.com/a"},
        LinkCase{"ftp://example.com/a", ""},
        // Trailing punctuation.
        LinkCase{"(https://example.com/a)", "https://example.com/a"},
        LinkCase{"https://example.com/a).", "https://example.com/a"},
        LinkCase{"https://example.com/a?", "https://example.com/a"},
        LinkCase{"https://example.com/a.,;", "https://example.com/a"},
        LinkCase{"https://example.com/a（注）", "https://example.com/a"},
        LinkCase{"https://example.com/a）", "https://example.com/a"},
        LinkCase{"https://example.com/x(y)", "https://example.com/x(y"},
        LinkCase{"https://example.com/a」b」", "https://example.com/a」b"},
        LinkCase{"https://example.com/a》更多", "https://example.com/a"},
        LinkCase{"“https://example.com/a”", "https://example.com/a"},
        // Body stops at white space, angle brackets and quotes.
        LinkCase{"<https://example.com/a>b", "https://example.com/a"},
        LinkCase{"https://example.com/a\"b", "https://example.com/a"},
        LinkCase{"https://example.com/a'b", "https://example.com/a"},
        LinkCase{"https://example.com/a\x1f" "b", "https://example.com/a"},
        LinkCase{"https://example.com/a\tb", "https://example.com/a"},
        // Host rules.
        LinkCase{"https://123.com/a", ""}, LinkCase{"https://1a2.com/a", "https://1a2.com/a"},
        LinkCase{"https://example.c/a", ""}, LinkCase{"https://-ex.com/a", ""},
        LinkCase{"https://ex_a.com/a", ""}, LinkCase{"https://example.com4/a", ""},
        LinkCase{"https://localhost/a", ""},
        LinkCase{"https://a.b.example.com/a", "https://a.b.example.com/a"},
        // Ports.
        LinkCase{"https://example.com:8080/a", "https://example.com:8080/a"},
        LinkCase{"https://example.com:99999/a", "https://example.com:99999/a"},
        LinkCase{"https://example.com:123456/a", ""},
        // Case is kept as it stands.
        LinkCase{"HTTPS://EXAMPLE.COM/A", "HTTPS://EXAMPLE.COM/A"},
        LinkCase{"Http://Example.Com/Path", "Http://Example.Com/Path"},
        // First valid one wins.
        LinkCase{"ftp://example.com/a https://example.org/b", "https://example.org/b"},
        LinkCase{"https://bad_host.com/a https://good.example.com/b", "https://good.example.com/b"},
        LinkCase{"https://example.com https://example.org/b", "https://example.org/b"},
        LinkCase{"https://a.com/1 https://b.com/2", "https://a.com/1"}, LinkCase{"", ""},
        LinkCase{"没有链接", ""}));

TEST(MaterialValidation, HostLongerThan253CharactersIsRefused) {
  // Each pass adds 50 characters, 49 letters and a dot, so the loop stops after six passes at 300.
  // No label comes near 63 characters, which leaves the total length as the sole ground for
  // refusal.
  std::string host;
  while (host.size() < 260) host += std::string(49, 'a') + ".";
  host += "com";  // 303 characters, every label fine
  EXPECT_EQ(first_valid_link("https://" + host + "/a"), "");

  // 49 + 1 + 49 + 4 = 103 characters, built from the same kind of labels, which shows that the
  // refusal above comes from the total and not from the label shape.
  std::string fits = std::string(49, 'a') + "." + std::string(49, 'b') + ".com";
  EXPECT_EQ(first_valid_link("https://" + fits + "/a"), "https://" + fits + "/a");
}

TEST(MaterialValidation, LabelOf63CharactersIsTheLongest) {
  // The pair differs by one letter, 63 against 64, so an off-by-one in the label limit fails one
  // of the two checks.
  const std::string ok = "https://" + std::string(63, 'a') + ".com/x";
  EXPECT_EQ(first_valid_link(ok), ok);
  EXPECT_EQ(first_valid_link("https://" + std::string(64, 'a') + ".com/x"), "");
}

// The candidate check judges a string as a whole and does no searching, so these inputs carry no
// surrounding text.
TEST(MaterialValidation, CandidateCheckSplitsByHand) {
  EXPECT_TRUE(detail::is_valid_candidate("https://example.com/a"));
  // A single dot after the host is accepted, even with a port behind it.
  EXPECT_TRUE(detail::is_valid_candidate("http://example.com.:80/a"));
  EXPECT_FALSE(detail::is_valid_candidate("example.com/a"));
  EXPECT_FALSE(detail::is_valid_candidate("gopher://example.com/a"));
  // The third slash directly follows the scheme's two, so the host is empty and the path alone
  // does not save the candidate.
  EXPECT_FALSE(detail::is_valid_candidate("https:///a"));
}

// Host labels are ASCII: the Kelvin sign (U+212A) and the long s (U+017F) fold onto "k" and
// "s" but are neither.
TEST(MaterialValidation, HostLabelsRefuseCharactersThatOnlyFoldToAscii) {
  // These go through the whole search. The last one also has text before the link and a full-width
  // comma after it, so the refusal must hold when the candidate is cut out of a sentence.
  for (const char* material :
       {"https://\u212Aelvin.example.com/a", "https://ex\u017Fample.com/a", "https://example.\u212Aom/a",
        "https://example.co\u017F/a", "https://\u017F.\u212A.example.com/a", "看https://v.ex\u212A.com/x，"}) {
    SCOPED_TRACE(material);
    EXPECT_EQ(first_valid_link(material), "");
  }
  // The last candidate has the long s in the scheme: a match that ignores case by Unicode folding
  // would read it as "https".
  for (const char* candidate :
       {"https://\u212Aelvin.example.com/a", "https://ex\u017Fample.com/a", "https://example.co\u017F/a",
        "https://example.\u212Aom/a", "http\u017F://example.com/a"}) {
    SCOPED_TRACE(candidate);
    EXPECT_FALSE(detail::is_valid_candidate(candidate));
  }
  // The plain letters still pass, in either case.
  EXPECT_EQ(first_valid_link("https://Kelvin.example.COM/a"), "https://Kelvin.example.COM/a");
  // Upper-case K and S are the ASCII counterparts of the two refused signs, so a fix that shut out
  // these letters altogether would fail here.
  EXPECT_TRUE(detail::is_valid_candidate("HTTPS://KELVIN.EXAMPLE.COM/S"));
}

TEST(MaterialValidation, InvalidMaterialNumbers) {
  // The numbers are positions counted from 1, not from 0: the first and third materials lack a
  // link, the second has one, hence {1, 3}.
  EXPECT_EQ(invalid_material_numbers({"无链接", "https://example.com/a", "x"}),
            (std::vector<int>{1, 3}));
  EXPECT_TRUE(invalid_material_numbers({"https://example.com/a"}).empty());
  EXPECT_TRUE(invalid_material_numbers({}).empty());
}

}  // namespace
}  // namespace velko::services
