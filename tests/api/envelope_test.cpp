/*
 * Exercises the encrypted request and answer format from both ends, with test helpers playing the
 * server. Request tests seal a body, unwrap the session key with the suite's RSA private key and
 * compare the decrypted record byte for byte. Answer tests skip RSA: they build an exchange around
 * a fixed session key and feed it either a stored ciphertext or a record sealed on the spot. An
 * exchange carries the key, request id, digest, operation and clock that an answer is checked
 * against, and it is used up by its first successful open, so tests create a new one for each
 * answer that should succeed.
 */
#include "app/api/envelope.h"

#include "support/api_crypto.h"
#include "app/api/base64.h"
#include "app/domain/errors.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velko::api {
namespace {

using domain::ConfigurationError;
using domain::ProtocolError;

// Lower-case version 4 UUID. The refusal tests derive their bad ids from it by changing the letter
// case or the version digit, so it must stay canonical itself.
const std::string REQUEST_ID = "3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f";
// Milliseconds. The stored vector only opens at clocks close to this value, so changing it means
// sealing new vectors too.
const std::int64_t NOW = 1735689600000;

// The known-answer vector: key 00..1f, nonce "defghijklmno", a logout answer.
const std::string KAT_PAYLOAD =
    "ZGVmZ2hpamtsbW5vMzm8CR2QdKRFQC2NrAoBmCbgPH75GZYPi/PDOJ7RxDz9hi7idjD3a5qcDUvfbui/aTT8kkM+HkuVlcn01aPT72TntG+/"
    "L1Ry5QOCInXvQ8RIWm9GyLHipbCdFP5JP2wj6wDnGxg55xranbu21i+CyhIbsC/xSYkEgkmjgeqEOPcCr6iYWQJyG/l5ZjW5sGyypvfNdmB7tqIBoU590CGVyqABF2yg7NHQW2iRx9xEk/"
    "603e/bUsInqgt1TiGmoiXs+Uk0iZ5zRGRvRwpSJxfGa3MsuzvibGqQx3k0ttuGKY93QpKdgKkJTX/eKrTaCvS4PbMlkcLz3v7xyCNdEg7Kq0cO0FHSuxkKW1YvemyjZKrjVQ==";
// Forty base64 characters with two padding signs decode to 28 bytes: the 12-byte nonce, the same
// one as in the vector above, and 16 further bytes with no ciphertext between them.
const std::string EMPTY_28 = "ZGVmZ2hpamtsbW5vYJvVD2rXbfZl8Ei6jF/XBg==";

// Byte i holds the value i, which is the key the stored vectors were sealed under. Tests that seal
// their own answers must use it as well, or the exchange could not decrypt them.
SessionKey kat_key() {
  SessionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// The copy has no bounds check, so the text must not be longer than the nonce array. Callers here
// pass exactly 12 characters.
Nonce nonce_of(std::string_view text) {
  Nonce n{};
  std::copy(text.begin(), text.end(), n.begin());
  return n;
}

// Builds the client's half of a finished request without sealing one. The digest of 64 zeros is a
// placeholder that the answers must echo, and the operation defaults to the one in the stored
// vector. The clock is captured by value, so each exchange keeps its own time, independent of the
// codec's clock.
EnvelopeExchange kat_exchange(std::int64_t clock, std::string operation = "logout", Nonce request_nonce = {}) {
  return EnvelopeExchange(EnvelopeExchange::Init{
      .session_key = kat_key(),
      .request_id = REQUEST_ID,
      .request_digest = std::string(64, '0'),
      .operation = std::move(operation),
      .clock_ms = [clock] { return clock; },
      .max_clock_skew_ms = 120000,
      .request_nonce = request_nonce,
  });
}

// Shares one RSA key pair among the tests, so the 2048-bit generation runs once per suite. The
// pair exists only between suite set-up and tear-down, so it must not be read from static
// initialisers.
class EnvelopeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys = new test::KeyPairPem(test::generate_rsa_key_pair(2048)); }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }

  // The fixed clock makes the timestamp in sealed records predictable. It does not decide whether
  // an answer is fresh, because the tests vary the exchange's clock for that.
  V2EnvelopeCodec codec(std::int64_t max_wire = 2097152) const {
    return V2EnvelopeCodec(keys->public_pem,
                           EnvelopeCodecOptions{.clock_ms = [] { return NOW; }, .max_clock_skew_ms = 120000, .max_wire_bytes = max_wire});
  }
  // A complete set of valid arguments. Refusal tests alter one field of it, so a throw can be
  // traced to that field.
  static SealArguments args(Json body = Json::object()) {
    return SealArguments{.operation = "login", .method = "POST", .path = "/api/downloader/v1/login",
                         .request_id = REQUEST_ID, .body = std::move(body)};
  }

  static test::KeyPairPem* keys;
};
test::KeyPairPem* EnvelopeTest::keys = nullptr;

TEST_F(EnvelopeTest, ConstructionAcceptsOnlyStrongRsaPublicKeysAndSaneLimits) {
  // The lowest accepted limits: a skew of 1 and a wire size of 1024, while 0 and 1023 are refused
  // below. An empty clock is no obstacle to construction.
  EXPECT_NO_THROW(V2EnvelopeCodec(keys->public_pem, {.clock_ms = {}, .max_clock_skew_ms = 1, .max_wire_bytes = 1024}));
  EXPECT_NO_THROW(V2EnvelopeCodec("some text before the block\n" + keys->public_pem));
  // The keys fail for different reasons: an RSA modulus that is too short, a key of another
  // algorithm, a private key where a public one belongs, and text with no key in it.
  const std::vector<std::string> bad_keys = {test::generate_rsa_key_pair(1024).public_pem,
                                             test::generate_ec_key_pair().public_pem, keys->private_pem, "garbage", ""};
  for (const auto& pem : bad_keys) EXPECT_THROW(V2EnvelopeCodec{pem}, ConfigurationError);
  EXPECT_THROW(V2EnvelopeCodec(keys->public_pem, {.clock_ms = {}, .max_clock_skew_ms = 0}), ConfigurationError);
  EXPECT_THROW(V2EnvelopeCodec(keys->public_pem, {.clock_ms = {}, .max_clock_skew_ms = 120000, .max_wire_bytes = 1023}), ConfigurationError);
}

TEST_F(EnvelopeTest, SealedRequestOpensWithThePrivateKeyAsTheCanonicalRecord) {
  // The members are deliberately not in alphabetical order, because the record expected below has
  // them sorted.
  const Json body = {{"password", "pw"}, {"email", "user@example.com"}, {"client_version", "V1.23"}};
  auto c = codec();
  SealArguments a = args(body);
  // Lower case is accepted and normalised: the record must carry POST.
  a.method = "post";
  const SealedRequest sealed = c.seal_request(a);

  ASSERT_EQ(sealed.headers().size(), 3u);
  EXPECT_EQ(sealed.headers()[0], (std::pair<std::string, std::string>{"X-Encrypted", "2"}));
  EXPECT_EQ(sealed.headers()[1].first, "X-Session-Key");
  // A 2048-bit RSA ciphertext is 256 bytes, and base64 turns that into 86 groups of 4 characters,
  // 344 in all. Another key size would change this number.
  EXPECT_EQ(sealed.headers()[1].second.size(), 344u);
  EXPECT_EQ(sealed.headers()[2], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  ASSERT_EQ(sealed.wire_body().size(), 1u);

  const std::string key = test::unwrap_session_key(keys->private_pem, sealed.headers()[1].second);
  ASSERT_EQ(key.size(), 32u);
  const std::string plain = test::open_payload(key, sealed.wire_body().at("payload").get<std::string>());
  const std::string digest = stable_body_digest(body);
  // The exact text matters, not just the parsed values: members are sorted at both levels and
  // there is no whitespace. The digest covers the body alone, and the timestamp comes from the
  // codec's clock.
  EXPECT_EQ(plain, R"({"body":{"client_version":"V1.23","email":"user@example.com","password":"pw"},"body_digest":")" +
                       digest +
                       R"(","method":"POST","operation":"login","path":"/api/downloader/v1/login","product_code":"velkoaidownloader","protocol":2,"request_id":")" +
                       REQUEST_ID + R"(","timestamp_ms":1735689600000})");
  // The exchange must remember what was sent, since the answer is later compared with these
  // values.
  EXPECT_EQ(sealed.exchange().request_digest(), digest);
  EXPECT_EQ(sealed.exchange().request_id(), REQUEST_ID);
  EXPECT_EQ(sealed.exchange().operation(), "login");

  // Sealing identical arguments twice must not give identical output. Only the digest repeats, as
  // it depends on nothing but the body.
  const SealedRequest again = c.seal_request(a);
  EXPECT_NE(again.headers()[1].second, sealed.headers()[1].second);
  EXPECT_NE(again.wire_body().at("payload"), sealed.wire_body().at("payload"));
  EXPECT_EQ(again.exchange().request_digest(), digest);

  // Streaming either object must not print the session key or body, so that they cannot reach a
  // log by accident.
  std::ostringstream text;
  text << sealed << ' ' << sealed.exchange();
  EXPECT_EQ(text.str(), "SealedRequest(<redacted>) EnvelopeExchange(<redacted>)");
}

TEST_F(EnvelopeTest, SealRefusesBadArguments) {
  auto c = codec();
  struct Case {
    const char* what;
    SealArguments a;
  };
  std::vector<Case> cases;
  // Applies one change to a fresh copy of the valid arguments, so the cases cannot affect each
  // other.
  auto with = [](auto change) {
    SealArguments a = args();
    change(a);
    return a;
  };
  cases.push_back({"65-char operation", with([](SealArguments& a) { a.operation = "a" + std::string(64, 'b'); })});
  cases.push_back({"digit first", with([](SealArguments& a) { a.operation = "1abc"; })});
  cases.push_back({"underscore first", with([](SealArguments& a) { a.operation = "_x"; })});
  cases.push_back({"upper case", with([](SealArguments& a) { a.operation = "Login"; })});
  cases.push_back({"GET", with([](SealArguments& a) { a.method = "GET"; })});
  // The prefix is 19 characters, so 142 more make 161. The accepted path further down uses 141 and
  // lands on the limit of 160.
  cases.push_back({"161-char path", with([](SealArguments& a) { a.path = "/api/downloader/v1/" + std::string(142, 'p'); })});
  cases.push_back({"query", with([](SealArguments& a) { a.path = "/api/downloader/v1/login?x"; })});
  cases.push_back({"fragment", with([](SealArguments& a) { a.path = "/api/downloader/v1/login#x"; })});
  cases.push_back({"other prefix", with([](SealArguments& a) { a.path = "/api/downloader/v2/login"; })});
  cases.push_back({"upper-case id", with([](SealArguments& a) { a.request_id = "3F2C6F0E-8A1B-4C3D-9E4F-5A6B7C8D9E0F"; })});
  cases.push_back({"version-1 id", with([](SealArguments& a) { a.request_id = "3f2c6f0e-8a1b-1c3d-9e4f-5a6b7c8d9e0f"; })});
  cases.push_back({"float in body", with([](SealArguments& a) { a.body = {{"x", 1.5}}; })});
  cases.push_back({"body not an object", with([](SealArguments& a) { a.body = Json::array(); })});
  // Valid alone, but the whole record would pass 1048576 bytes.
  cases.push_back({"oversized record", with([](SealArguments& a) { a.body = {{"m", std::string(1048500, 'x')}}; })});
  // 20 levels below the body's top are 21 below the record's.
  Json deep = 1;
  for (int i = 0; i < 19; ++i) deep = Json::array({deep});
  cases.push_back({"too deep in the record", with([&](SealArguments& a) { a.body = {{"d", deep}}; })});
  for (const auto& c2 : cases) EXPECT_THROW(c.seal_request(c2.a), ProtocolError) << c2.what;

  // The longest accepted operation: one letter and 63 underscores make 64 characters. Underscores
  // are refused only in first place.
  EXPECT_NO_THROW(c.seal_request(with([](SealArguments& a) { a.operation = "a" + std::string(63, '_'); })));
  EXPECT_NO_THROW(c.seal_request(with([](SealArguments& a) { a.path = "/api/downloader/v1/" + std::string(141, 'p'); })));
  Json ok_deep = 1;
  // One array fewer than in the refused case puts the number 20 levels below the top of the
  // record, which is the deepest level allowed.
  for (int i = 0; i < 18; ++i) ok_deep = Json::array({ok_deep});
  EXPECT_NO_THROW(c.seal_request(with([&](SealArguments& a) { a.body = {{"d", ok_deep}}; })));
}

TEST_F(EnvelopeTest, OpensTheKnownAnswerOnceAndNeverAgain) {
  auto c = codec();
  EnvelopeExchange ex = kat_exchange(NOW);
  const Json wire = {{"payload", KAT_PAYLOAD}};
  // The codec takes the exchange by reference and marks it as used on success, which is why the
  // second call with the same wire object must throw.
  const OpenedResponse opened = c.open_response(ex, wire);
  ASSERT_TRUE(opened.body.has_value());
  EXPECT_FALSE(opened.error.has_value());
  EXPECT_EQ(opened.body->dump(), R"({"revoked":true})");
  EXPECT_THROW(c.open_response(ex, wire), ProtocolError);  // replayed
}

TEST_F(EnvelopeTest, KnownAnswerRefusals) {
  auto c = codec();
  const Json wire = {{"payload", KAT_PAYLOAD}};
  {
    // The skew limit is inclusive in both directions: clocks 120000 ms ahead and behind both pass,
    // while one millisecond more is refused below.
    auto ex = kat_exchange(NOW + 120000);
    EXPECT_NO_THROW(c.open_response(ex, wire));
    auto ex2 = kat_exchange(NOW - 120000);
    EXPECT_NO_THROW(c.open_response(ex2, wire));
  }
  auto late = kat_exchange(NOW + 120001);
  EXPECT_THROW(c.open_response(late, wire), ProtocolError);
  // Here the request is said to have used the very nonce the answer carries. Key and record are
  // still right, so the refusal comes from the nonce comparison alone.
  auto same_nonce = kat_exchange(NOW, "logout", nonce_of("defghijklmno"));
  EXPECT_THROW(c.open_response(same_nonce, wire), ProtocolError);
  // The answer was sealed for a logout, so an exchange opened for a login must not take it.
  auto other_op = kat_exchange(NOW, "login");
  EXPECT_THROW(c.open_response(other_op, wire), ProtocolError);

  // Apart from the two short payloads, these test strictness about the wrapper: a line break
  // inside the base64, an extra member, a wrong name, a value that is not a string, an empty
  // object and an array.
  const std::vector<Json> bad_wires = {
      {{"payload", EMPTY_28}},                                  // authentic, but empty text
      {{"payload", EMPTY_28.substr(0, 36)}},                    // 27 bytes
      {{"payload", KAT_PAYLOAD.substr(0, 40) + "\n" + KAT_PAYLOAD.substr(40)}},
      {{"payload", KAT_PAYLOAD}, {"extra", 1}},
      {{"other", KAT_PAYLOAD}},
      {{"payload", 1}},
      Json::object(),
      Json::array({KAT_PAYLOAD}),
  };
  for (const auto& bad : bad_wires) {
    auto ex = kat_exchange(NOW);
    EXPECT_THROW(c.open_response(ex, bad), ProtocolError) << bad.dump().substr(0, 60);
    // A refused answer leaves the exchange usable.
    EXPECT_NO_THROW(c.open_response(ex, wire));
  }
}

TEST_F(EnvelopeTest, AnswerRecordRules) {
  const std::string digest(64, '0');
  // Starts with the protocol member and has no braces. Cases that need another protocol value cut
  // everything before the first comma and put their own member in front.
  const std::string common = R"("protocol":2,"product_code":"velkoaidownloader","operation":"logout","request_id":")" +
                             REQUEST_ID + R"(","request_digest":")" + digest + "\"";
  struct Case {
    std::string plaintext;
    bool accepted;
  };
  const std::string now = std::to_string(NOW);
  // Member order and whitespace are free, unlike in requests. Exactly one of body and error must
  // be present and must be an object, the server time must be an integer, and unknown or repeated
  // members are refused.
  const std::vector<Case> cases = {
      {"{" + common + ",\"server_time\":" + now + ",\"body\":{\"revoked\":true}}", true},
      {"{\n  " + common + ",\n \"server_time\": " + now + ", \"error\": {\"code\": \"AUTH_REQUIRED\"}}", true},
      {"{" + common + ",\"server_time\":" + now + ",\"body\":{},\"error\":{}}", false},
      {"{" + common + ",\"server_time\":" + now + "}", false},
      {"{" + common + ",\"server_time\":" + now + ",\"body\":{},\"x\":1}", false},
      {"{" + common + ",\"server_time\":" + now + ",\"body\":null}", false},
      {"{" + common + ",\"server_time\":" + now + ",\"error\":\"AUTH_REQUIRED\"}", false},
      {"{" + common + ",\"server_time\":true,\"body\":{}}", false},
      {"{" + common + ",\"server_time\":1735689600000.5,\"body\":{}}", false},
      {"{" + common + ",\"server_time\":\"" + now + "\",\"body\":{}}", false},
      {"{\"protocol\":\"2\"" + common.substr(common.find(',')) + ",\"server_time\":" + now + ",\"body\":{}}", false},
      {"{\"protocol\":3" + common.substr(common.find(',')) + ",\"server_time\":" + now + ",\"body\":{}}", false},
      {"{" + common + ",\"server_time\":" + now + ",\"body\":{},\"body\":{}}", false},
  };
  auto c = codec();
  for (const auto& item : cases) {
    auto ex = kat_exchange(NOW);
    // Sealed with the right key, so decryption succeeds and a refusal can only come from the
    // record's content.
    const Json wire = {{"payload", test::seal_payload(kat_key(), nonce_of("ABCDEFGHIJKL"), item.plaintext)}};
    if (item.accepted) {
      EXPECT_NO_THROW(c.open_response(ex, wire)) << item.plaintext;
    } else {
      EXPECT_THROW(c.open_response(ex, wire), ProtocolError) << item.plaintext;
    }
  }
  // Digest, request id and product code must echo the request exactly.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {digest, std::string(63, '0') + "1"}, {REQUEST_ID, "3F2C6F0E-8A1B-4C3D-9E4F-5A6B7C8D9E0F"},
           {"velkoaidownloader", "velko"}}) {
    std::string changed = common;
    // The searched text has to occur in the record. If it did not, find would return npos and
    // replace would throw std::out_of_range, ending the test with an unrelated error.
    changed.replace(changed.find(from), from.size(), to);
    auto ex = kat_exchange(NOW);
    const Json wire = {{"payload", test::seal_payload(kat_key(), nonce_of("ABCDEFGHIJKL"),
                                                      "{" + changed + ",\"server_time\":" + now + ",\"body\":{}}")}};
    EXPECT_THROW(c.open_response(ex, wire), ProtocolError) << to;
  }
}

TEST_F(EnvelopeTest, WireLimitBoundsTheDecodedPayload) {
  auto c = codec(1024);
  const std::string now = std::to_string(NOW);
  const std::string base = R"({"protocol":2,"product_code":"velkoaidownloader","operation":"logout","request_id":")" + REQUEST_ID +
                           R"(","request_digest":")" + std::string(64, '0') + R"(","server_time":)" + now + R"(,"body":{}})";
  // Trailing spaces are legal JSON, so they can pad the record to an exact size. The 244-byte
  // record gets 752 spaces, and 28 bytes of nonce and tag bring it to 1024. The record must stay
  // under 996 bytes, or the unsigned subtraction would wrap.
  std::string fits = base + std::string(1024 - 28 - base.size(), ' ');
  auto ex = kat_exchange(NOW);
  EXPECT_NO_THROW(c.open_response(ex, {{"payload", test::seal_payload(kat_key(), nonce_of("ABCDEFGHIJKL"), fits)}}));
  auto ex2 = kat_exchange(NOW);
  // One more space makes 1025 decoded bytes. The limit cannot be on the base64 text, since the
  // accepted payload is already 1368 characters long.
  EXPECT_THROW(c.open_response(ex2, {{"payload", test::seal_payload(kat_key(), nonce_of("ABCDEFGHIJKL"), fits + " ")}}),
               ProtocolError);
}

}  // namespace
}  // namespace velko::api
