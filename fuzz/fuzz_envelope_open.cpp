// The envelope opener. The first byte picks what the rest is:
//   even: the HTTP body of an answer, read as the wire object and opened;
//   odd:  an answer plaintext, sealed under the exchange's key and opened (the record rules).
// Nothing but ProtocolError may come out, and an accepted answer must hold exactly one object.
#include "app/api/base64.h"
#include "app/api/envelope.h"
#include "app/api/velko_client.h"
#include "app/domain/errors.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace velko::api;

// The codec and the exchange both read this one value as their clock, so the time checks see the
// same moment in every run.
constexpr std::int64_t NOW = 1735689600000;
const std::string REQUEST_ID = "3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f";

// The string copies the PEM text before BIO_free, because `text` points into memory the BIO owns.
// The private half goes with the key: only the public half is returned.
std::string fresh_public_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* text = nullptr;
  const long n = BIO_get_mem_data(bio, &text);
  std::string pem(text, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Built on the first call and kept, since generating an RSA key for each input would take most of
// the run.
const V2EnvelopeCodec& codec() {
  static const V2EnvelopeCodec instance(fresh_public_key(), EnvelopeCodecOptions{.clock_ms = [] { return NOW; },
                                                                                  .max_clock_skew_ms = 120000,
                                                                                  .max_wire_bytes = 65536});
  return instance;
}

// Bytes 0, 1, 2 and so on. seal() and exchange() both take the key from here; if they differed,
// the odd inputs would fail at the tag and not reach the record rules.
SessionKey key() {
  SessionKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

EnvelopeExchange exchange() {
  return EnvelopeExchange(EnvelopeExchange::Init{.session_key = key(),
                                                 .request_id = REQUEST_ID,
                                                 .request_digest = std::string(64, '0'),
                                                 .operation = "logout",
                                                 .clock_ms = [] { return NOW; },
                                                 .max_clock_skew_ms = 120000,
                                                 .request_nonce = {}});
}

// Returns nonce, ciphertext and tag in one string. GCM ciphertext is as long as its plaintext, so
// 5 bytes of plaintext give 12 + 5 + 16 = 33 bytes.
std::string seal(std::string_view plaintext) {
  const SessionKey k = key();
  const unsigned char nonce[12] = {'d', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'};
  std::string out(reinterpret_cast<const char*>(nonce), 12);
  std::string cipher(plaintext.size() + 16, '\0');
  int n = 0;
  int f = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k.data(), nonce);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                    reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size()));
  // GCM writes no further bytes here, but this call completes the tag, so it has to come before
  // the tag is fetched.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n, &f);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, cipher.data() + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  return out + cipher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The selector byte must exist before data[0] is read; an input of one byte is fine and leaves
  // `rest` empty.
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // Made anew for each input, because an exchange that has opened an answer must refuse the next
  // one.
  EnvelopeExchange ex = exchange();
  try {
    Json wire;
    if (data[0] % 2 == 0) {
      wire = VelkoApiClient::_strict_wire_json(rest);
    } else {
      if (rest.size() > 60000) return 0;
      wire = Json{{"payload", base64_encode(seal(rest))}};
    }
    const OpenedResponse opened = codec().open_response(ex, wire);
    // Equal flags mean that both members are set or neither is, and both cases break the rule of
    // exactly one.
    if (opened.body.has_value() == opened.error.has_value()) std::abort();
    const Json& member = opened.body ? *opened.body : *opened.error;
    if (!member.is_object()) std::abort();
    // The same answer never opens twice with one exchange.
    try {
      // Returning normally is the failure here. abort() throws nothing, so neither handler can
      // hide it.
      codec().open_response(ex, wire);
      std::abort();
    } catch (const velko::domain::ProtocolError&) {
    }
  } catch (const velko::domain::ProtocolError&) {
  }
  return 0;
}
