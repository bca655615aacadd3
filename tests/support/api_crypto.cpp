/*
 * Makes RSA and P-256 key pairs as PEM text and handles sealed payloads through OpenSSL's EVP
 * interface. An RSA private key goes into unwrap_session_key, whose raw result is the form of key
 * open_payload takes, and seal_payload builds the same byte layout that open_payload splits. No
 * state is kept between calls. Key generation throws on failure, while the unwrap and open
 * functions return an empty string.
 */
#include "api_crypto.h"

#include "app/api/base64.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace velko::test {

namespace {

// Takes over the BIO. The text is copied out first, because the pointer from BIO_get_mem_data
// refers to memory that BIO_free releases.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Consumes the key, so a fresh keygen result can be passed straight in and must not be freed by
// the caller.
KeyPairPem to_pem(EVP_PKEY* key) {
  if (key == nullptr) throw std::runtime_error("key generation failed");
  KeyPairPem out;
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, key);
  out.public_pem = bio_text(pub);
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.private_pem = bio_text(priv);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

KeyPairPem generate_rsa_key_pair(int bits) {
  // The key size is read as a variadic size_t, so the int has to be cast.
  return to_pem(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

KeyPairPem generate_ec_key_pair() { return to_pem(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

std::string seal_payload(const api::SessionKey& key, const api::Nonce& nonce, std::string_view plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(nonce.begin(), nonce.end());
  // GCM ciphertext is as long as its plaintext; the extra 16 bytes hold the tag. Five bytes of
  // plaintext give 21 here, and 33 with the nonce in front, before base64.
  std::string cipher(plaintext.size() + 16, '\0');
  int n = 0;
  int f = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                    reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n, &f);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, cipher.data() + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  return api::base64_encode(out + cipher);
}

std::string unwrap_session_key(const std::string& private_pem, const std::string& wrapped_base64) {
  const auto wrapped = api::base64_decode_strict(wrapped_base64);
  if (!wrapped) return {};
  BIO* bio = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return {};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // Room for a modulus of up to 4096 bits. len goes in as this capacity and comes back as the real
  // length, to which out is cut.
  std::string out(512, '\0');
  size_t len = out.size();
  // OAEP padding has to be chosen before its digests can be set. Both the label digest and the
  // MGF1 digest must match the ones used for wrapping, or decryption fails.
  const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                   reinterpret_cast<const unsigned char*>(wrapped->data()), wrapped->size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return {};
  out.resize(len);
  return out;
}

std::string open_payload(const std::string& key, const std::string& payload_base64) {
  const auto sealed = api::base64_decode_strict(payload_base64);
  // 28 is the 12-byte nonce plus the 16-byte tag, so 33 bytes leave 5 of ciphertext, with the tag
  // starting at offset 17. Exactly 28 is a sealed empty text, whose result looks the same as a
  // failure.
  if (!sealed || sealed->size() < 28 || key.size() != 32) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::string nonce = sealed->substr(0, 12);
  const std::string cipher = sealed->substr(12, sealed->size() - 28);
  std::string tag = sealed->substr(sealed->size() - 16);
  std::string plain(cipher.size(), '\0');
  int n = 0;
  int f = 0;
  // The tag must be set before the final step, which is where it is checked. Until that succeeds,
  // the bytes in plain are unauthenticated, so they are dropped on failure.
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &f) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  return plain;
}

}  // namespace velko::test
