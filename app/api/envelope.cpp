/*
 * Seals a request body so that the holder of the RSA private key can read it, and opens the answer
 * that comes back under the same session key. seal_request wraps a fresh AES key with RSA,
 * encrypts the canonical record with AES-256-GCM, and returns headers, wire JSON and an
 * EnvelopeExchange. That exchange carries the key, identifiers, digest and seen nonces, and
 * open_response needs it to decrypt the answer and match it to its request. Copies of the key and
 * the plaintext are wiped along the way, on failure as well as on success.
 */
#include "app/api/envelope.h"

#include "app/api/base64.h"
#include "app/domain/errors.h"
#include "app/domain/text.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <chrono>
#include <ostream>
#include <vector>

namespace velko::api {

using domain::ConfigurationError;
using domain::ProtocolError;

namespace {

constexpr std::string_view PATH_PREFIX = "/api/downloader/v1/";
constexpr std::size_t TAG_BYTES = 16;
constexpr std::size_t NONCE_BYTES = 12;
// A payload is the nonce, the ciphertext and the tag in that order, so 12 + 16 = 28 bytes is the
// smallest one, with an empty ciphertext.
constexpr std::size_t MIN_PAYLOAD_BYTES = NONCE_BYTES + TAG_BYTES;

// These deleters let unique_ptr free the OpenSSL contexts when a function leaves through a throw.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A reader that never asks for a pass phrase: an encrypted PEM simply fails.
int no_password(char*, int, int, void*) { return 0; }

// The key stays in this buffer only while a request is sealed; wiped on every way out.
struct WipedBytes {
  std::vector<unsigned char> bytes;
  explicit WipedBytes(std::size_t n) : bytes(n) {}
  ~WipedBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Writes nonce, ciphertext and tag into one string; 100 bytes of plaintext give 128. A nonce must
// not be used twice with the same key, which seal_request meets by drawing both afresh for each
// request.
std::string aes_gcm_seal(const SessionKey& key, const Nonce& nonce, std::string_view plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw ProtocolError();
  std::string out(NONCE_BYTES + plaintext.size() + TAG_BYTES, '\0');
  std::copy(nonce.begin(), nonce.end(), out.begin());
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + NONCE_BYTES);
  int written = 0;
  int final_len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, then key and nonce are
  // loaded. The tag can be read only after the final step. GCM adds no padding, so the ciphertext
  // must be exactly as long as the plaintext.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + written, &final_len) != 1 ||
      static_cast<std::size_t>(written + final_len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES),
                          out.data() + NONCE_BYTES + plaintext.size()) != 1) {
    ERR_clear_error();
    throw ProtocolError();
  }
  return out;
}

// The plaintext, or no value when the tag does not authenticate.
std::optional<std::string> aes_gcm_open(const SessionKey& key, std::string_view sealed) {
  const std::string_view nonce = sealed.substr(0, NONCE_BYTES);
  // The caller must have checked for at least MIN_PAYLOAD_BYTES, or this unsigned subtraction
  // would wrap. For a payload of exactly 28 bytes the ciphertext is empty.
  const std::string_view cipher = sealed.substr(NONCE_BYTES, sealed.size() - MIN_PAYLOAD_BYTES);
  std::string tag(sealed.substr(sealed.size() - TAG_BYTES));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  std::string plain(cipher.size(), '\0');
  int written = 0;
  int final_len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The tag has to be set before EVP_DecryptFinal_ex, because that call makes the comparison. The
  // update step before it already writes plaintext that nothing has authenticated yet.
  const bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &written, reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + written, &final_len) == 1;
  // On failure the buffer may hold unauthenticated plaintext, so it is wiped and not returned.
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(written + final_len));
  return plain;
}

bool is_integer(const Json& v) { return v.is_number_integer(); }  // false for booleans and floats

bool equals_text(const Json& v, std::string_view expected) {
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}

}  // namespace

// EVP_PKEY_free accepts null, so the holder also cleans up properly when the codec's constructor
// throws before a key is loaded.
struct V2EnvelopeCodec::KeyHolder {
  EVP_PKEY* key = nullptr;
  ~KeyHolder() { EVP_PKEY_free(key); }
};

// One to 64 characters, starting with a lower-case letter and going on with lower-case letters,
// digits or underscores: "get_item2" passes, while "2items" and "Get" do not.
bool is_operation_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64) return false;
  if (name.front() < 'a' || name.front() > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Wall-clock time is needed because the value is compared with the server's clock; a steady clock
// has no shared starting point.
std::int64_t system_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The request's own nonce goes into the seen set from the start, so an answer that reuses it is
// refused like a repeated one.
EnvelopeExchange::EnvelopeExchange(Init init)
    : _session_key(init.session_key),
      _request_id(std::move(init.request_id)),
      _request_digest(std::move(init.request_digest)),
      _operation(std::move(init.operation)),
      _clock_ms(std::move(init.clock_ms)),
      _max_clock_skew_ms(init.max_clock_skew_ms),
      _seen_response_nonces{init.request_nonce} {
  // init is this constructor's own copy, and the member already has the key, so the spare bytes
  // are wiped at once.
  OPENSSL_cleanse(init.session_key.data(), init.session_key.size());
  if (!_clock_ms) _clock_ms = system_clock_ms;
}

EnvelopeExchange::EnvelopeExchange(EnvelopeExchange&& other) noexcept
    : _session_key(other._session_key),
      _request_id(std::move(other._request_id)),
      _request_digest(std::move(other._request_digest)),
      _operation(std::move(other._operation)),
      _clock_ms(std::move(other._clock_ms)),
      _max_clock_skew_ms(other._max_clock_skew_ms),
      _seen_response_nonces(std::move(other._seen_response_nonces)) {
  // The key is copied, not moved, so without this wipe the source would go on holding it. A
  // moved-from exchange can no longer open answers.
  OPENSSL_cleanse(other._session_key.data(), other._session_key.size());
}

EnvelopeExchange& EnvelopeExchange::operator=(EnvelopeExchange&& other) noexcept {
  // Without this test, a self-assignment would wipe the exchange's own key.
  if (this != &other) {
    _session_key = other._session_key;
    OPENSSL_cleanse(other._session_key.data(), other._session_key.size());
    _request_id = std::move(other._request_id);
    _request_digest = std::move(other._request_digest);
    _operation = std::move(other._operation);
    _clock_ms = std::move(other._clock_ms);
    _max_clock_skew_ms = other._max_clock_skew_ms;
    _seen_response_nonces = std::move(other._seen_response_nonces);
  }
  return *this;
}

EnvelopeExchange::~EnvelopeExchange() { OPENSSL_cleanse(_session_key.data(), _session_key.size()); }

// The text is fixed, so printing or logging an exchange or a sealed request reveals no key, header
// or payload.
std::string repr(const EnvelopeExchange&) { return "EnvelopeExchange(<redacted>)"; }
std::ostream& operator<<(std::ostream& out, const EnvelopeExchange& e) { return out << repr(e); }
std::string repr(const SealedRequest&) { return "SealedRequest(<redacted>)"; }
std::ostream& operator<<(std::ostream& out, const SealedRequest& r) { return out << repr(r); }

// Loads the public key and checks the limits once, so seal_request and open_response can rely on
// an RSA key of at least 2048 bits and a positive clock skew. A throw in the body still releases
// the key, because _key is already a complete member.
V2EnvelopeCodec::V2EnvelopeCodec(std::string_view pem, EnvelopeCodecOptions options)
    : _key(std::make_unique<KeyHolder>()),
      _clock_ms(std::move(options.clock_ms)),
      _max_clock_skew_ms(options.max_clock_skew_ms),
      _max_wire_bytes(options.max_wire_bytes) {
  // The BIO reads from the caller's buffer and is freed before the key is checked, so no path
  // leaks it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) throw ConfigurationError();
  _key->key = PEM_read_bio_PUBKEY(bio, nullptr, &no_password, nullptr);
  BIO_free(bio);
  // A failed PEM read leaves entries in the thread's OpenSSL error queue. They are cleared so that
  // a later call does not pick them up.
  ERR_clear_error();
  if (_key->key == nullptr || EVP_PKEY_get_base_id(_key->key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(_key->key) < 2048) {
    throw ConfigurationError();
  }
  if (_max_clock_skew_ms <= 0 || _max_wire_bytes < 1024) throw ConfigurationError();
  if (!_clock_ms) _clock_ms = system_clock_ms;
}

V2EnvelopeCodec::~V2EnvelopeCodec() = default;

// Refuses bad arguments first, then builds the record, draws the key and nonce, wraps the key,
// encrypts the record and packs the result. The method is compared in upper case, so "post" is
// accepted and sealed as "POST".
SealedRequest V2EnvelopeCodec::seal_request(const SealArguments& a) const {
  const std::string method = text::ascii_upper(a.method);
  // The path must begin with the prefix and carry no query or fragment; one shorter than the
  // prefix fails the comparison too.
  if (!is_operation_name(a.operation) || method != "POST" || a.path.compare(0, PATH_PREFIX.size(), PATH_PREFIX) != 0 ||
      a.path.find('?') != std::string::npos || a.path.find('#') != std::string::npos ||
      !text::is_valid_utf8(a.path) || text::utf8_length(a.path) > 160 || !is_canonical_uuid4(a.request_id)) {
    throw ProtocolError();
  }
  if (!a.body.is_object()) throw ProtocolError();
  Json body = validated_json(a.body, 0);
  // The digest is taken from the validated body before that body is moved into the record below.
  // The exchange keeps it, and the answer has to repeat it as "request_digest".
  const std::string digest = stable_body_digest(body);
  const std::int64_t timestamp = _clock_ms();

  Json record = Json::object();
  record["protocol"] = PROTOCOL_VERSION;
  record["product_code"] = PRODUCT_CODE;
  record["operation"] = a.operation;
  record["method"] = method;
  record["path"] = a.path;
  record["request_id"] = a.request_id;
  record["timestamp_ms"] = timestamp;
  record["body_digest"] = digest;
  record["body"] = std::move(body);
  std::string plaintext;
  // The record holds its own copy of the body's text, so it is wiped both when serialising throws
  // and when it succeeds.
  try {
    plaintext = canonical_json_bytes(record);
  } catch (...) {
    wipe_strings(record);
    throw;
  }
  wipe_strings(record);

  SessionKey key{};
  Nonce nonce{};
  // Clears the local key on every exit from here on. The exchange receives its own copy before
  // that happens.
  struct KeyWipe {
    SessionKey& k;
    ~KeyWipe() { OPENSSL_cleanse(k.data(), k.size()); }
  } wipe{key};
  // The key comes from OpenSSL's generator for private values. The nonce is sent in clear at the
  // front of the payload, so the ordinary generator is enough.
  if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1 ||
      RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    ERR_clear_error();
    throw ProtocolError();
  }

  PkeyCtx ctx(EVP_PKEY_CTX_new(_key->key, nullptr));
  std::size_t wrapped_len = 0;
  // Padding and both digests have to be set before the first encrypt call. With a null output,
  // that call only reports the space needed, which is 256 bytes for a 2048-bit key.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &wrapped_len, key.data(), key.size()) != 1) {
    ERR_clear_error();
    throw ProtocolError();
  }
  std::string wrapped(wrapped_len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &wrapped_len, key.data(),
                       key.size()) != 1) {
    ERR_clear_error();
    throw ProtocolError();
  }
  // The second call sets wrapped_len to the bytes actually written, which may be fewer than the
  // reported maximum.
  wrapped.resize(wrapped_len);

  std::string sealed;
  // The plaintext is wiped by hand on both paths, since a string does not clear its memory when it
  // is destroyed.
  try {
    sealed = aes_gcm_seal(key, nonce, plaintext);
  } catch (...) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw;
  }
  OPENSSL_cleanse(plaintext.data(), plaintext.size());

  // The session key travels in a header and the encrypted record in the body. A 256-byte wrapped
  // key becomes 344 Base64 characters.
  net::HttpHeaderList headers = {
      {"X-Encrypted", "2"},
      {"X-Session-Key", base64_encode(wrapped)},
      {"Content-Type", "application/json"},
  };
  Json wire = Json::object();
  wire["payload"] = base64_encode(sealed);

  EnvelopeExchange exchange(EnvelopeExchange::Init{
      .session_key = key,
      .request_id = a.request_id,
      .request_digest = digest,
      .operation = a.operation,
      .clock_ms = _clock_ms,
      .max_clock_skew_ms = _max_clock_skew_ms,
      .request_nonce = nonce,
  });
  return SealedRequest(std::move(headers), std::move(wire), std::move(exchange));
}

// Checks the wire shape and size, then the nonce, then decrypts, and only after that looks at the
// contents. Any failed check throws without recording the nonce.
OpenedResponse V2EnvelopeCodec::open_response(EnvelopeExchange& exchange, const Json& wire_body) const {
  if (!wire_body.is_object() || wire_body.size() != 1 || !wire_body.contains("payload")) throw ProtocolError();
  const Json& payload = wire_body.at("payload");
  if (!payload.is_string()) throw ProtocolError();
  const auto& text = payload.get_ref<const std::string&>();
  // Base64 is ASCII, so a byte count above the limit already refuses. Unsigned: twice the
  // largest limit must not overflow.
  if (text.size() > 2 * static_cast<std::uint64_t>(_max_wire_bytes)) throw ProtocolError();
  const std::optional<std::string> sealed = base64_decode_strict(text);
  // The lower bound is what aes_gcm_open relies on to split the payload. The upper bound applies
  // to the decoded bytes, while the test before it only limits the text handed to the decoder.
  if (!sealed || sealed->size() < MIN_PAYLOAD_BYTES || static_cast<std::int64_t>(sealed->size()) > _max_wire_bytes) {
    throw ProtocolError();
  }
  Nonce nonce{};
  std::copy(sealed->begin(), sealed->begin() + NONCE_BYTES, nonce.begin());
  // Refuses an answer already accepted on this exchange before spending a decryption on it.
  if (exchange._seen_response_nonces.count(nonce) > 0) throw ProtocolError();

  std::optional<std::string> plain = aes_gcm_open(exchange._session_key, *sealed);
  if (!plain) throw ProtocolError();
  // The answer may carry tokens and tickets: its plaintext and parsed copy are wiped on every way out.
  struct Wipe {
    std::string& text;
    Json answer;
    ~Wipe() {
      OPENSSL_cleanse(text.data(), text.size());
      wipe_strings(answer);
    }
  } wipe{*plain, Json()};
  // Parsing starts only once the wiping object exists, so the plaintext is cleared even when the
  // parser throws.
  wipe.answer = strict_json_loads(*plain);
  const Json& answer = wipe.answer;

  const bool has_body = answer.contains("body");
  const bool has_error = answer.contains("error");
  // Equal flags mean both members or neither; an answer must hold exactly one of them.
  if (has_body == has_error) throw ProtocolError();
  static const std::set<std::string> COMMON = {"protocol", "product_code", "operation", "request_id", "request_digest",
                                               "server_time"};
  // The six common names plus body or error make 7 members. Together with the loop below, this
  // leaves no room for an unknown one.
  if (answer.size() != COMMON.size() + 1) throw ProtocolError();
  for (const auto& name : COMMON) {
    if (!answer.contains(name)) throw ProtocolError();
  }
  const Json& protocol = answer.at("protocol");
  if (!is_integer(protocol) || protocol.get<std::int64_t>() != PROTOCOL_VERSION) throw ProtocolError();
  if (!equals_text(answer.at("product_code"), PRODUCT_CODE)) throw ProtocolError();
  // Operation, request identifier and digest must match what was sealed, so a genuine answer to a
  // different request is not accepted for this one.
  if (!equals_text(answer.at("operation"), exchange._operation)) throw ProtocolError();
  if (!equals_text(answer.at("request_id"), exchange._request_id)) throw ProtocolError();
  if (!equals_text(answer.at("request_digest"), exchange._request_digest)) throw ProtocolError();
  const Json& server_time = answer.at("server_time");
  if (!is_integer(server_time)) throw ProtocolError();
  // The wider type is needed because two 64-bit values can differ by more than 64 signed bits
  // hold. With a limit of 300, a clock at 1000 accepts server times from 700 to 1300.
  const __int128 skew = static_cast<__int128>(exchange._clock_ms()) - static_cast<__int128>(server_time.get<std::int64_t>());
  if ((skew < 0 ? -skew : skew) > exchange._max_clock_skew_ms) throw ProtocolError();

  OpenedResponse opened;
  if (has_body) {
    if (!answer.at("body").is_object()) throw ProtocolError();
    // This is a copy, so it survives the wiping of the parsed answer on return.
    opened.body = answer.at("body");
  } else {
    if (!answer.at("error").is_object()) throw ProtocolError();
    opened.error = answer.at("error");
  }
  // The nonce is recorded only after every check has passed, so a refused answer leaves the
  // exchange unchanged.
  exchange._seen_response_nonces.insert(nonce);
  return opened;
}

}  // namespace velko::api
