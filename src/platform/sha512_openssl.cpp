// SHA-512 through libcrypto's EVP interface.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "platform/sha512.h"

namespace platform {

namespace {

EVP_MD_CTX* context_of(void* state) { return static_cast<EVP_MD_CTX*>(state); }

// Fetched once: an implicit fetch at every initialisation costs more than
// digesting a directory's few hundred bytes.
const EVP_MD* sha512_method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return method;
}

}  // namespace

Sha512::Sha512() : state_(EVP_MD_CTX_new()) {
  if (state_ == nullptr || sha512_method() == nullptr ||
      EVP_DigestInit_ex(context_of(state_), sha512_method(), nullptr) != 1) {
    EVP_MD_CTX_free(context_of(state_));
    throw std::runtime_error("SHA-512 is not available from libcrypto");
  }
}

Sha512::~Sha512() { EVP_MD_CTX_free(context_of(state_)); }

void Sha512::add(const void* bytes, std::size_t count) {
  if (count > 0) EVP_DigestUpdate(context_of(state_), bytes, count);
}

Sha512::Digest Sha512::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_of(state_), digest.data(), &length);
  return digest;
}

// The version of the library loaded, which may be newer than the headers.
std::string sha512_provider_name() {
  return std::string("OpenSSL libcrypto ") + OpenSSL_version(OPENSSL_VERSION_STRING);
}

}  // namespace platform
