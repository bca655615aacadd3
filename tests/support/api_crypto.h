#pragma once

// Key material and an answer sealer for the envelope tests, made fresh at test time with
// OpenSSL. Nothing here is ever shipped.

#include "app/api/envelope.h"

#include <string>
#include <string_view>

namespace velko::test {

struct KeyPairPem {
  std::string public_pem;   // SubjectPublicKeyInfo
  std::string private_pem;  // PKCS#8
};

KeyPairPem generate_rsa_key_pair(int bits);
KeyPairPem generate_ec_key_pair();

// base64(nonce | AES-256-GCM(key, nonce, plaintext) | tag), as the service seals answers.
std::string seal_payload(const api::SessionKey& key, const api::Nonce& nonce, std::string_view plaintext);

// RSA-OAEP-SHA256 unwrap of a base64 X-Session-Key with a private key; empty on failure.
std::string unwrap_session_key(const std::string& private_pem, const std::string& wrapped_base64);

// The plaintext of a sealed payload (base64) under `key`; empty on failure.
std::string open_payload(const std::string& key, const std::string& payload_base64);

}  // namespace velko::test
