// SHA-512 through libcrypto's EVP interface, and its compression alone
// through the low-level interface: EVP has no way to continue a message from
// given chaining values. That interface is deprecated in OpenSSL 3 but kept.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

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

bool sha512_compress_alone(std::uint64_t (&state)[8], const unsigned char* data, std::size_t blocks) {
  SHA512_CTX context;
  SHA512_Init(&context);
  for (int i = 0; i < 8; ++i) context.h[i] = state[i];
  // Whole blocks go straight to the compression: nothing is kept back, and
  // the length counted is never used.
  SHA512_Update(&context, data, blocks * 128);
  for (int i = 0; i < 8; ++i) state[i] = context.h[i];
  return true;
}

// The version of the library loaded, which may be newer than the headers.
std::string sha512_provider_name() {
  return std::string("OpenSSL libcrypto ") + OpenSSL_version(OPENSSL_VERSION_STRING);
}

}  // namespace platform
