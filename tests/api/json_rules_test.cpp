/*
 * Pins the JSON rules for what is sent and what is read. The writing side is compared with fixed
 * bytes and digests, because a digest only matches when both ends serialise a body identically.
 * The same limits on depth, key length and integers are then tested on values built in memory and
 * on parsed text, mostly as pairs just inside and just outside the bound. Violations surface as
 * ProtocolError, whereas the request id check returns a bool.
 */
#include "app/api/json_rules.h"

#include "app/domain/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace velko::api {
namespace {

using domain::ProtocolError;

// Puts the inner value exactly count levels below the top: a count of 2 around 1 gives [[1]], and
// a count of 0 returns the value unchanged.
Json nested_arrays(int count, Json inner) {
  Json v = std::move(inner);
  for (int i = 0; i < count; ++i) v = Json::array({v});
  return v;
}

// In C++20 a u8 literal has type char8_t and does not convert to std::string, hence the cast. The
// length is found by the first NUL, so text with an embedded NUL would be cut short.
std::string utf8(const char8_t* s) { return std::string(reinterpret_cast<const char*>(s)); }

TEST(CanonicalJson, MatchesTheIndependentSamplesByteForByte) {
  Json body = Json::object();
  // Added out of order on purpose: the writer sorts.
  body["session_token"] = "tok-123";
  body["request_id"] = "3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f";
  body["machine_digest"] = std::string(64, 'a');
  body["material"] = utf8(u8"看看 https://v.example.com/s/Ab3/ 复制\n打开");
  body["client_version"] = "V1.23";
  body["schema_version"] = 3;
  const std::string expected = utf8(
      u8R"({"client_version":"V1.23","machine_digest":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","material":"看看 https://v.example.com/s/Ab3/ 复制\n打开","request_id":"3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f","schema_version":3,"session_token":"tok-123"})");
  EXPECT_EQ(canonical_json_bytes(body), expected);
  EXPECT_EQ(expected.size(), 271u);
  EXPECT_EQ(stable_body_digest(body), "4a8b2e4b10e01a42b329391ba05f6561606f342b5292472f7f4223ac1cdf6916");
  EXPECT_EQ(stable_body_digest(Json::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

  const Json escapes = {{"s", utf8(u8"a\u001fb/\u007f\u00e9\t")}};
  EXPECT_EQ(canonical_json_bytes(escapes), utf8(u8"{\"s\":\"a\\u001fb/\u007f\u00e9\\t\"}"));
  EXPECT_EQ(stable_body_digest(escapes), "25ad11e3bbbf9d6d17886b55ddc061be23fe91aa5b3f407f7d0e2e128f573a33");

  const Json login = {{"email", "user@example.com"}, {"password", utf8(u8"päss\"w\\rd")}, {"client_version", "V1.23"}};
  EXPECT_EQ(stable_body_digest(login), "c86ff97a8780b5b90c7491042171490b3de8e601ac19c3612f868e87dc50e159");
}

TEST(CanonicalJson, SortsByCodePointAndEscapesOnlyTheMinimalSet) {
  // Upper-case Z sorts before a, and é comes last because its code point lies above ASCII. A
  // locale-aware sort would order them differently and change the digest.
  const Json v = {{"b", 1}, {"a", nullptr}, {utf8(u8"é"), true}, {"Z", Json::array({-5, 0, MAX_JSON_INTEGER})},
                  {"c", "\b\f\n\r\t\"\\\x01"}};
  EXPECT_EQ(canonical_json_bytes(v),
            utf8(u8R"({"Z":[-5,0,9007199254740991],"a":null,"b":1,"c":"\b\f\n\r\t\"\\\u0001","é":true})"));
}

TEST(CanonicalJson, EnforcesTheLimits) {
  EXPECT_NO_THROW(validated_json(nested_arrays(20, 1)));
  EXPECT_THROW(validated_json(nested_arrays(21, 1)), ProtocolError);
  // An empty array still counts as a value at its own level, here level 20, but adds no level
  // beneath it.
  EXPECT_NO_THROW(validated_json(nested_arrays(20, Json::array())));
  // The second argument is the depth to start from, so even a plain number fails when it starts at
  // 21.
  EXPECT_THROW(validated_json(Json(1), 21), ProtocolError);

  EXPECT_NO_THROW(validated_json({{std::string(128, 'k'), 1}}));
  // One three-byte character and 127 letters are 130 bytes but 128 characters, so a byte count
  // would wrongly refuse this key.
  EXPECT_NO_THROW(validated_json({{utf8(u8"界") + std::string(127, 'k'), 1}}));  // characters, not bytes
  EXPECT_THROW(validated_json({{std::string(129, 'k'), 1}}), ProtocolError);
  EXPECT_THROW(validated_json({{"a", {{"", 1}}}}), ProtocolError);

  EXPECT_NO_THROW(validated_json(Json(MAX_JSON_INTEGER)));
  EXPECT_NO_THROW(validated_json(Json(-MAX_JSON_INTEGER)));
  EXPECT_THROW(validated_json(Json(MAX_JSON_INTEGER + 1)), ProtocolError);
  EXPECT_THROW(validated_json(Json(-MAX_JSON_INTEGER - 1)), ProtocolError);
  // Unsigned values need their own check, as the JSON library stores them apart from signed ones.
  EXPECT_THROW(validated_json(Json(std::uint64_t{1} << 60)), ProtocolError);
  // Refused for its type, although the value is whole.
  EXPECT_THROW(validated_json(Json(1.0)), ProtocolError);
  EXPECT_NO_THROW(validated_json(Json(true)));

  const std::string longest(MAX_CANONICAL_BYTES, 'a');
  // The single-string limit counts the content without quotes, while the canonical limit counts
  // the finished output. That is why this string passes here and fails two lines below.
  EXPECT_NO_THROW(validated_json(Json(longest)));
  EXPECT_THROW(validated_json(Json(longest + "a")), ProtocolError);
  EXPECT_THROW(canonical_json_bytes(Json(longest)), ProtocolError);  // 1048578 bytes with quotes

  // {"k":"..."} is 8 bytes around the string.
  EXPECT_EQ(canonical_json_bytes({{"k", std::string(MAX_CANONICAL_BYTES - 8, 'x')}}).size(), MAX_CANONICAL_BYTES);
  EXPECT_THROW(canonical_json_bytes({{"k", std::string(MAX_CANONICAL_BYTES - 7, 'x')}}), ProtocolError);

  EXPECT_THROW(canonical_json_bytes(Json("\xED\xA0\x80")), ProtocolError);  // an encoded surrogate
  // A digest is defined for objects only. The empty object is fine, as its digest above shows.
  EXPECT_THROW(stable_body_digest(Json::array()), ProtocolError);
}

TEST(StrictJsonLoads, AcceptsPlainObjects) {
  const Json v = strict_json_loads(" \t\r\n{\"a\":-0, \"b\": [true, null, \"x\\u0000y\"]} \n");
  // Minus zero must come out as the integer 0, since a parser that made it a float would break the
  // ban on floats.
  ASSERT_TRUE(v.at("a").is_number_integer());
  EXPECT_EQ(v.at("a").get<std::int64_t>(), 0);
  // The explicit length of 3 is needed because the literal would otherwise end at its NUL.
  EXPECT_EQ(v.at("b").at(2).get<std::string>(), std::string("x\0y", 3));
}

TEST(StrictJsonLoads, RefusesEveryDeviation) {
  const std::vector<std::string> bad = {
      R"({"a":1,"\u0061":2})",
      "\xEF\xBB\xBF{}",
      "[1]",
      "1",
      R"({"a":1e2})",
      R"({"a":1.0})",
      R"({"a":NaN})",
      R"({"a":Infinity})",
      R"({"":1})",
      R"({"a":{"":1}})",
      R"({"a":9007199254740992})",
      R"({"a":-9007199254740992})",
      R"({"a":123456789012345678901234567890})",
      "{\"a\":\"\xC0\xAF\"}",
      "{} x",
      "{}{}",
      "{\"a\":\"x\x01\"}",
      "{\"a\":1,}",
      "{\"a\":1}\v",
      "// c\n{}",
      R"({"a":"\ud800"})",
      "",
      std::string(R"({"a":[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]})"),
  };
  for (const auto& raw : bad) {
    // Syntax errors and broken limits must give the same exception type, so library exceptions may
    // not escape.
    EXPECT_THROW(strict_json_loads(raw), ProtocolError) << raw;
  }
}

TEST(RequestIdTest, OnlyTheCanonicalVersionFourForm) {
  EXPECT_TRUE(is_canonical_uuid4("3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f"));
  EXPECT_FALSE(is_canonical_uuid4("3F2C6F0E-8A1B-4C3D-9E4F-5A6B7C8D9E0F"));
  EXPECT_FALSE(is_canonical_uuid4("3f2c6f0e-8a1b-1c3d-9e4f-5a6b7c8d9e0f"));
  // The fourth group must begin with 8, 9, a or b, the variant digits of a standard UUID, so c is
  // refused although the version digit is right.
  EXPECT_FALSE(is_canonical_uuid4("3f2c6f0e-8a1b-4c3d-cf4f-5a6b7c8d9e0f"));
  EXPECT_FALSE(is_canonical_uuid4("{3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f}"));
  EXPECT_FALSE(is_canonical_uuid4("3f2c6f0e8a1b4c3d9e4f5a6b7c8d9e0f"));
}

}  // namespace
}  // namespace velko::api
