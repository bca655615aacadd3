/*
 * Feeds JSON bodies built in memory to the parsers of account, analysis and release answers, and
 * to the link reader. The builders return a valid body, in schema 3 or in the older form without
 * schema_version; a test parses it as it stands, or changes its own copy and expects a
 * ProtocolError. The flag given to the parsers says whether the request carried a token, and a
 * body that disagrees with it must be refused. Most limits are tested from both sides, so a
 * changed limit needs both its accepted and its refused case moved.
 */
#include "app/api/contracts.h"

#include "app/domain/errors.h"
#include "app/domain/service_host.h"

#include <gtest/gtest.h>

#include <functional>

namespace velko::api {
namespace {

using domain::ProtocolError;
using domain::QuotaScope;
using nlohmann::json;

// Links are put together from the production constant. FirstPartyLinks also spells the host once
// in capitals by hand, and that literal has to follow if the constant changes.
const std::string HOST(SERVICE_WEB_HOST);
const std::string REQUEST_ID = "3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f";

// In C++20 a u8 literal is made of char8_t and does not convert to std::string; the cast keeps its
// UTF-8 bytes as they are.
std::string utf8(const char8_t* s) { return std::string(reinterpret_cast<const char*>(s)); }
// `n` counts copies, not bytes: 320 copies of a three-byte character make 960 bytes. The length
// tests depend on that difference.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Leaving `resets` out omits the member, while json(nullptr) writes it as null. The parsers tell
// these apart: bootstrap quotas of schema 3 must have resets_at, and analysis quotas must not.
json quota(const std::string& scope, int limit, int used, int remaining, std::optional<json> resets = std::nullopt) {
  json q = {{"scope", scope}, {"limit", limit}, {"used", used}, {"remaining", remaining}};
  if (resets) q["resets_at"] = *resets;
  return q;
}

json links() {
  return {{"user_center", "https://" + HOST + "/user"},
          {"purchase", "https://" + HOST + "/pricing?from=client"},
          {"renew", "https://" + HOST + "/user/renew"}};
}

// The flag switches account, entitlement and both quotas together, so the body agrees with itself
// either way. Signed out, the display quota keeps its daily scope with zero counts, and only the
// permanent one turns to "none".
json bootstrap3(bool signed_in) {
  return {{"schema_version", 3},
          {"server_time", "2025-03-01T08:15:30Z"},
          {"account",
           {{"signed_in", signed_in}, {"display_email", signed_in ? "user@example.com" : ""}, {"subject_id", signed_in ? "10086" : ""}}},
          {"entitlement", signed_in ? json{{"mode", "subscriber"}, {"active", true}, {"expires_at", "2025-04-01T00:00:00+08:00"}}
                                    : json{{"mode", "none"}, {"active", false}, {"expires_at", nullptr}}},
          {"display_quota", signed_in ? quota("subscriber_daily", 100, 12, 88, json("2025-03-02T00:00:00+08:00"))
                                      : quota("subscriber_daily", 0, 0, 0, json(nullptr))},
          {"permanent_quota", signed_in ? quota("account_lifetime", 50, 0, 50, json(nullptr)) : quota("none", 0, 0, 0, json(nullptr))},
          {"links", links()}};
}

// The older form has no schema_version and no subject_id, and a single "quota" in place of the
// display and permanent pair.
json bootstrap_legacy() {
  return {{"server_time", "2025-03-01T08:15:30Z"},
          {"account", {{"signed_in", true}, {"display_email", "user@example.com"}}},
          {"entitlement", {{"mode", "subscriber"}, {"active", true}, {"expires_at", "2025-04-01T00:00:00+08:00"}}},
          {"quota", quota("subscriber_daily", 100, 12, 88, json("2025-03-02T00:00:00+08:00"))},
          {"links", links()}};
}

// The ticket is derived from the id, "v-1080" giving "tk_v-1080", so a test can tell that a ticket
// stayed with its own video.
json video(const std::string& id, int order) {
  return {{"candidate_id", id}, {"ticket", "tk_" + id}, {"quality_label", "1080P"}, {"is_original", true},
          {"width", 1920},      {"height", 1080},        {"bitrate_bps", 4500000},   {"size_bytes", 73400320},
          {"source_order", order}};
}

json image(const std::string& id, int ordinal) {
  return {{"candidate_id", id}, {"ticket", "tk_" + id}, {"ordinal", ordinal}, {"size_bytes", 204800}};
}

// Only the permanent quota depends on the flag. The quotas carry no resets_at here, unlike those
// of a bootstrap. The two videos in braces become a JSON array, since they are objects and not
// name and value pairs.
json analysis3(bool signed_in = true) {
  return {{"schema_version", 3},
          {"request_id", REQUEST_ID},
          {"analysis_receipt", "rcpt_5b1e9a"},
          {"kind", "video"},
          {"videos", {video("v-1080", 0), video("v-720", 1)}},
          {"images", json::array()},
          {"ticket_expires_at", "2025-03-01T08:45:30Z"},
          {"reserved_quota", quota("subscriber_daily", 100, 13, 87)},
          {"display_quota", quota("subscriber_daily", 100, 13, 87)},
          {"permanent_quota", signed_in ? quota("account_lifetime", 50, 0, 50) : quota("none", 0, 0, 0)},
          {"title", utf8(u8"夏日街景")}};
}

// Derived from the schema 3 body, so a change to the shared members there reaches the older form
// too.
json analysis_legacy() {
  json a = analysis3();
  for (const char* k : {"schema_version", "reserved_quota", "display_quota", "permanent_quota"}) a.erase(k);
  a["quota"] = quota("subscriber_daily", 100, 13, 87);
  return a;
}

// As in an analysis, the quotas have no resets_at and the flag decides only the permanent one.
json release3(bool signed_in = true) {
  return {{"schema_version", 3},
          {"released", true},
          {"reserved_quota", quota("subscriber_daily", 100, 12, 88)},
          {"display_quota", quota("subscriber_daily", 100, 12, 88)},
          {"permanent_quota", signed_in ? quota("account_lifetime", 50, 0, 50) : quota("none", 0, 0, 0)}};
}

TEST(AccountAnswers, ValidBootstrapsOfBothSchemas) {
  const auto s = parse_bootstrap(bootstrap3(true), true);
  EXPECT_TRUE(s.signed_in);
  EXPECT_EQ(s.subject_id, "10086");
  EXPECT_EQ(s.quota, domain::QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 100, 12, 88,
                                           OffsetDateTime::parse("2025-03-02T00:00:00+08:00")));
  // The offset needs its own check: times compare equal when they are the same instant, as
  // LoginAndLogout shows, so the comparison above would not notice a lost +08:00.
  EXPECT_EQ(s.quota.resets_at()->offset(), std::chrono::hours(8));
  // A snapshot made without a reset time stands for the null resets_at of the body.
  EXPECT_EQ(s.permanent_quota, domain::QuotaSnapshot(QuotaScope::ACCOUNT_LIFETIME, 50, 0, 50));
  EXPECT_EQ(s.links.purchase, "https://" + HOST + "/pricing?from=client");
  EXPECT_EQ(s.entitlement.mode, domain::EntitlementMode::SUBSCRIBER);
  // The exact text also pins what is left out: the e-mail address and the subject id must not show
  // up in it.
  EXPECT_EQ(s.repr(), "AccountSnapshot(signed_in=True, entitlement_mode='subscriber', quota_scope='subscriber_daily', "
                      "permanent_quota_scope='account_lifetime')");

  const auto anonymous = parse_bootstrap(bootstrap3(false), false);
  EXPECT_FALSE(anonymous.signed_in);
  EXPECT_EQ(anonymous.permanent_quota.scope(), QuotaScope::NONE);

  // The older form says nothing of a permanent quota or a subject, so the parser fills in the
  // "unavailable" quota and an empty id instead of refusing.
  const auto legacy = parse_bootstrap(bootstrap_legacy(), true);
  EXPECT_EQ(legacy.permanent_quota, detail::unavailable_permanent_quota());
  EXPECT_EQ(legacy.subject_id, "");
}

TEST(AccountAnswers, BootstrapDeviationsAreRefused) {
  using Mutation = std::function<void(json&)>;
  struct Case {
    const char* what;
    bool signed_in;
    // Receives a valid body and may edit it or replace it whole, as the cases with a wrong sign-in
    // state do.
    Mutation change;
  };
  // `signed_in` picks the starting body and is also the token flag given to the parser. "signed in
  // without a token" therefore passes false and swaps in a signed-in body. In "remaining above
  // capacity" the limit is 100 with 12 used, so 88 is the most that can remain and 89 is refused.
  const std::vector<Case> cases = {
      {"quota beside display_quota", true, [](json& b) { b["quota"] = b["display_quota"]; }},
      {"schema_version 2", true, [](json& b) { b["schema_version"] = 2; }},
      {"schema_version null", true, [](json& b) { b["schema_version"] = nullptr; }},
      {"schema 3 with legacy members", true,
       [](json& b) { b = bootstrap_legacy(); b["schema_version"] = 3; }},
      {"signed in without a token", false, [](json& b) { b = bootstrap3(true); }},
      {"signed out with a token", true, [](json& b) { b = bootstrap3(false); }},
      {"signed-in permanent none", true, [](json& b) { b["permanent_quota"] = quota("none", 0, 0, 0, json(nullptr)); }},
      {"signed-out permanent lifetime", false,
       [](json& b) { b["permanent_quota"] = quota("account_lifetime", 5, 0, 5, json(nullptr)); }},
      {"permanent none with limit 5", false, [](json& b) { b["permanent_quota"] = quota("none", 5, 0, 0, json(nullptr)); }},
      {"permanent resets_at date", true,
       [](json& b) { b["permanent_quota"]["resets_at"] = "2025-03-02T00:00:00+08:00"; }},
      {"permanent without resets_at", true, [](json& b) { b["permanent_quota"].erase("resets_at"); }},
      {"display without resets_at", true, [](json& b) { b["display_quota"].erase("resets_at"); }},
      {"display lifetime", true, [](json& b) { b["display_quota"]["scope"] = "account_lifetime"; }},
      {"display none", true, [](json& b) { b["display_quota"]["scope"] = "none"; }},
      {"limit true", true, [](json& b) { b["display_quota"]["limit"] = true; }},
      {"limit -1", true, [](json& b) { b["display_quota"]["limit"] = -1; }},
      {"remaining above capacity", true, [](json& b) { b["display_quota"]["remaining"] = 89; }},
      {"unknown scope", true, [](json& b) { b["display_quota"]["scope"] = "weekly"; }},
      {"email of 321 CJK", true, [](json& b) { b["account"]["display_email"] = repeat(utf8(u8"界"), 321); }},
      {"subject with a letter", true, [](json& b) { b["account"]["subject_id"] = "12a"; }},
      {"subject when signed out", false, [](json& b) { b["account"]["subject_id"] = "12"; }},
      {"subject of 33", true, [](json& b) { b["account"]["subject_id"] = std::string(33, '1'); }},
      {"extra account key", true, [](json& b) { b["account"]["x"] = 1; }},
      {"unknown mode", true, [](json& b) { b["entitlement"]["mode"] = "Subscriber"; }},
      {"active as 1", true, [](json& b) { b["entitlement"]["active"] = 1; }},
      {"server_time null", true, [](json& b) { b["server_time"] = nullptr; }},
      {"server_time without offset", true, [](json& b) { b["server_time"] = "2025-03-01T08:15:30"; }},
      {"extra top key", true, [](json& b) { b["extra"] = nullptr; }},
      {"missing links", true, [](json& b) { b.erase("links"); }},
      {"http link", true, [](json& b) { b["links"]["renew"] = "http://" + HOST + "/"; }},
      {"not an object", true, [](json& b) { b = json::array(); }},
  };
  for (const auto& c : cases) {
    // A new body for each case, so that one change cannot cause the refusal expected of the next.
    json body = bootstrap3(c.signed_in);
    c.change(body);
    EXPECT_THROW(parse_bootstrap(body, c.signed_in), ProtocolError) << c.what;
  }
  // Accepted edges.
  json edge = bootstrap3(true);
  // 320 characters pass and 321 are refused above. At three bytes each, 320 are 960 bytes, so the
  // limit counts characters and not bytes.
  edge["account"]["display_email"] = repeat(utf8(u8"界"), 320);
  edge["account"]["subject_id"] = utf8(u8"１２");  // full-width digits are digits
  // A null reset time is accepted for the display quota; only leaving the member out is refused.
  edge["display_quota"]["resets_at"] = nullptr;
  EXPECT_NO_THROW(parse_bootstrap(edge, true));
  // An account that is signed in may lack a subject id, whereas a signed-out one must not have
  // any.
  json empty_subject = bootstrap3(true);
  empty_subject["account"]["subject_id"] = "";
  EXPECT_NO_THROW(parse_bootstrap(empty_subject, true));
}

TEST(AccountAnswers, LoginAndLogout) {
  const auto session = parse_login({{"session_token", "st_9f8e7d6c"}, {"expires_at", "2025-03-31T08:15:30Z"}});
  EXPECT_EQ(session.credential.reveal(), "st_9f8e7d6c");
  EXPECT_EQ(session.expires_at.offset(), std::chrono::seconds(0));
  // 16:15:30 at +08:00 is 08:15:30 UTC, the instant of the first session. The two compare equal,
  // yet the parsed time keeps the offset it came with.
  const auto plus8 = parse_login({{"session_token", "t"}, {"expires_at", "2025-03-31T16:15:30+08:00"}});
  EXPECT_EQ(plus8.expires_at, session.expires_at);
  EXPECT_EQ(plus8.expires_at.offset(), std::chrono::hours(8));
  // 16384 three-byte characters, 49152 bytes, are accepted, while 16385 ASCII letters are refused
  // below: this limit counts characters as well.
  EXPECT_NO_THROW(parse_login({{"session_token", repeat(utf8(u8"界"), 16384)}, {"expires_at", "2025-03-31T08:15:30Z"}}));

  // Besides the length limit these cover a time without an offset, an overlong fraction of a
  // second, an empty token, a NUL inside the token, and an expiry that is null or absent.
  const std::vector<json> bad_logins = {
      {{"session_token", "t"}, {"expires_at", "2025-03-31T08:15:30"}},
      {{"session_token", "t"}, {"expires_at", "2025-03-31T08:15:30.000000000000000000000000000000000000000+00:00"}},
      {{"session_token", ""}, {"expires_at", "2025-03-31T08:15:30Z"}},
      {{"session_token", std::string(16385, 'a')}, {"expires_at", "2025-03-31T08:15:30Z"}},
      {{"session_token", std::string("a\0b", 3)}, {"expires_at", "2025-03-31T08:15:30Z"}},
      {{"session_token", "t"}, {"expires_at", nullptr}},
      {{"session_token", "t"}},
  };
  // The message is cut because one of the tokens alone is 16385 letters long.
  for (const auto& b : bad_logins) EXPECT_THROW(parse_login(b), ProtocolError) << b.dump().substr(0, 80);

  EXPECT_NO_THROW(parse_logout({{"revoked", true}}));
  // Only the boolean true counts as an answer: false, the number 1, a missing member and an extra
  // one are all refused.
  for (const json& b : {json{{"revoked", false}}, json{{"revoked", 1}}, json::object(), json{{"revoked", true}, {"x", 1}}}) {
    EXPECT_THROW(parse_logout(b), ProtocolError) << b.dump();
  }
}

TEST(AccountAnswers, FirstPartyLinks) {
  // Path and query are free, a blank in them included; the link comes back as received.
  for (const std::string& ok : std::vector<std::string>{"https://" + HOST + "/x?y=1", "HTTPS://" + HOST + ":443/a", "https://" + HOST + "/#",
                               "https://VELKO.EXAMPLE/a", "https://" + HOST, "https://" + HOST + "/ x",
                               "https://" + HOST + "/a?q=b c"}) {
    // Comparing with the input shows that nothing is normalised: a capital scheme, an explicit
    // :443 and an empty fragment all come back unchanged.
    EXPECT_EQ(detail::read_first_party_link(json(ok)), ok);
  }
  // These sit close to the accepted forms: "/#f" is refused where "/#" passes, and port 8443 where
  // 443 passes. Splitting HOST after three characters puts the tab or blank inside the host name.
  // A blank is allowed after the host, but a tab is refused there too.
  for (const std::string& bad : std::vector<std::string>{"http://" + HOST + "/", "https://" + HOST + ":8443/", "https://u@" + HOST + "/",
                                "https://@" + HOST + "/", "https://sub." + HOST + "/", "https://" + HOST + "/#f",
                                "https://" + HOST + ":99999/", "https:///path", "https://" + HOST + "/\tx",
                                "https://" + HOST.substr(0, 3) + "\t" + HOST.substr(3) + "/", "https://" + HOST + "/\nx", "https://" + HOST + "/x\x7f",
                                "https://" + HOST.substr(0, 3) + " " + HOST.substr(3) + "/", " https://" + HOST + "/",
                                "//" + HOST + "/", std::string(), "https://" + HOST + "/" + std::string(2048, 'a')}) {
    EXPECT_THROW(detail::read_first_party_link(json(bad)), ProtocolError) << bad.substr(0, 60);
  }
}

TEST(AnalysisAnswers, ValidAnswersOfBothSchemas) {
  const auto r = parse_analysis(analysis3(), REQUEST_ID, true);
  ASSERT_EQ(r.videos().size(), 2u);
  EXPECT_EQ(r.videos()[0].candidate_id(), "v-1080");
  EXPECT_EQ(r.videos()[1].candidate_id(), "v-720");
  EXPECT_EQ(r.videos()[0].ticket().reveal(), "tk_v-1080");
  EXPECT_EQ(r.title(), utf8(u8"夏日街景"));
  EXPECT_EQ(r.analysis_receipt().reveal(), "rcpt_5b1e9a");
  EXPECT_EQ(r.permanent_quota().scope(), QuotaScope::ACCOUNT_LIFETIME);

  const auto legacy = parse_analysis(analysis_legacy(), REQUEST_ID, true);
  // The single quota of the older form serves as both the reserved and the display quota.
  EXPECT_EQ(legacy.quota(), legacy.display_quota());
  EXPECT_EQ(legacy.permanent_quota(), detail::unavailable_permanent_quota());

  // A missing title reads as empty, but a title of null is refused in the next test.
  json untitled = analysis3(false);
  untitled.erase("title");
  EXPECT_EQ(parse_analysis(untitled, REQUEST_ID, false).title(), "");

  // The largest lists accepted, 128 videos and 1024 images; one more of either is among the
  // refused cases below. All of them carry order 0, so finding "i5" at index 5 shows that the
  // array order is kept.
  json bounds = analysis3();
  bounds["kind"] = "mixed";
  bounds["videos"] = json::array();
  for (int i = 0; i < 128; ++i) bounds["videos"].push_back(video("v" + std::to_string(i), 0));
  for (int i = 0; i < 1024; ++i) bounds["images"].push_back(image("i" + std::to_string(i), 0));
  bounds["reserved_quota"]["scope"] = "none";
  // The reserved quota may have the scope "none", which the display quota may not.
  bounds["reserved_quota"] = quota("none", 0, 0, 0);
  const auto big = parse_analysis(bounds, REQUEST_ID, true);
  EXPECT_EQ(big.videos().size(), 128u);
  EXPECT_EQ(big.images().size(), 1024u);
  EXPECT_EQ(big.images()[5].candidate_id(), "i5");
}

TEST(AnalysisAnswers, DeviationsAreRefused) {
  using Mutation = std::function<void(json&)>;
  struct Case {
    const char* what;
    Mutation change;
  };
  // The changes apply to the signed-in body. The request id is compared exactly, so the same id in
  // capitals is refused, and 1 is not taken for true in is_original.
  const std::vector<Case> cases = {
      {"129 videos", [](json& a) { a["videos"] = json::array(); for (int i = 0; i < 129; ++i) a["videos"].push_back(video("v", i)); }},
      {"1025 images", [](json& a) { a["kind"] = "mixed"; for (int i = 0; i < 1025; ++i) a["images"].push_back(image("i", i)); }},
      {"videos not an array", [](json& a) { a["videos"] = json::object(); }},
      {"empty video answer", [](json& a) { a["videos"] = json::array(); }},
      {"title null", [](json& a) { a["title"] = nullptr; }},
      {"title of 181", [](json& a) { a["title"] = std::string(181, 't'); }},
      {"request id in other case", [](json& a) { a["request_id"] = "3F2C6F0E-8A1B-4C3D-9E4F-5A6B7C8D9E0F"; }},
      {"request id not a text", [](json& a) { a["request_id"] = 1; }},
      {"quota with resets_at", [](json& a) { a["display_quota"]["resets_at"] = nullptr; }},
      {"reserved with resets_at", [](json& a) { a["reserved_quota"]["resets_at"] = nullptr; }},
      {"display none", [](json& a) { a["display_quota"] = quota("none", 0, 0, 0); }},
      {"permanent none when signed in", [](json& a) { a["permanent_quota"] = quota("none", 0, 0, 0); }},
      {"legacy quota beside", [](json& a) { a["quota"] = quota("subscriber_daily", 1, 0, 1); }},
      {"empty candidate id", [](json& a) { a["videos"][0]["candidate_id"] = ""; }},
      {"is_original 1", [](json& a) { a["videos"][0]["is_original"] = 1; }},
      {"negative width", [](json& a) { a["videos"][0]["width"] = -1; }},
      {"video extra key", [](json& a) { a["videos"][0]["codec"] = "h264"; }},
      {"empty ticket", [](json& a) { a["videos"][1]["ticket"] = ""; }},
      {"label of 65", [](json& a) { a["videos"][1]["quality_label"] = std::string(65, 'q'); }},
      {"unknown kind", [](json& a) { a["kind"] = "audio"; }},
      {"receipt of 16385", [](json& a) { a["analysis_receipt"] = std::string(16385, 'r'); }},
      {"ticket expiry null", [](json& a) { a["ticket_expires_at"] = nullptr; }},
      {"schema 3 marker missing", [](json& a) { a.erase("schema_version"); }},
  };
  for (const auto& c : cases) {
    json body = analysis3();
    c.change(body);
    EXPECT_THROW(parse_analysis(body, REQUEST_ID, true), ProtocolError) << c.what;
  }
  // Without a token the permanent quota must be none with zero counts.
  json anonymous = analysis3(false);
  // The unchanged body must pass first; this ties the refusal that follows to the permanent quota
  // alone.
  EXPECT_NO_THROW(parse_analysis(anonymous, REQUEST_ID, false));
  anonymous["permanent_quota"] = quota("account_lifetime", 50, 0, 50);
  EXPECT_THROW(parse_analysis(anonymous, REQUEST_ID, false), ProtocolError);

  json edges = analysis3();
  // A quality label may be empty, unlike a candidate id or a ticket.
  edges["videos"][0]["quality_label"] = "";
  edges["videos"][1]["source_order"] = 0;  // repeated orders keep the array order
  // The reserved quota may also come from the lifetime scope, here with 1 of 50 used and 49 left.
  edges["reserved_quota"] = quota("account_lifetime", 50, 1, 49);
  const auto r = parse_analysis(edges, REQUEST_ID, true);
  EXPECT_EQ(r.videos()[0].quality_label(), "");
  EXPECT_EQ(r.videos()[1].candidate_id(), "v-720");
}

TEST(ReleaseAnswers, BothSchemas) {
  const auto r = parse_release(release3(), true);
  EXPECT_TRUE(r.released);
  EXPECT_EQ(r.permanent_quota.scope(), QuotaScope::ACCOUNT_LIFETIME);
  json not_released = release3(false);
  // A release that did not happen is still a valid answer: the parser reports false and does not
  // throw.
  not_released["released"] = false;
  EXPECT_FALSE(parse_release(not_released, false).released);

  // Without schema_version the single quota fills both places, as it does for an analysis.
  const json legacy = {{"released", true}, {"quota", quota("subscriber_daily", 100, 12, 88)}};
  const auto l = parse_release(legacy, true);
  EXPECT_EQ(l.quota, l.display_quota);
  EXPECT_EQ(l.permanent_quota, detail::unavailable_permanent_quota());

  json legacy_marked = legacy;
  // The older form is known by the absence of the marker, so even a lower version number beside
  // its members is refused.
  legacy_marked["schema_version"] = 2;
  EXPECT_THROW(parse_release(legacy_marked, true), ProtocolError);
  json released_int = release3();
  released_int["released"] = 1;
  EXPECT_THROW(parse_release(released_int, true), ProtocolError);
  // The body itself is valid, but its lifetime quota belongs to a signed-in account and the
  // request had no token.
  EXPECT_THROW(parse_release(release3(true), false), ProtocolError);
}

}  // namespace
}  // namespace velko::api
