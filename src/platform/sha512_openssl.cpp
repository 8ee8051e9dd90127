// SHA-512 through libcrypto's EVP interface, and its compression alone
// through the low-level interface: EVP has no way to continue a message from
// given chaining values. That interface is deprecated in OpenSSL 3 but kept.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <new>
#include <stdexcept>

#include "platform/sha512.h"

namespace platform {

namespace {

EVP_MD_CTX* context_of(void* state) { return static_cast<EVP_MD_CTX*>(state); }

// Fetched once: an implicit fetch at every initialisation costs more than
// digesting a directory's few hundred bytes. The library's configuration
// file is not read first: it costs half a millisecond at every start, and
// all it could change is which providers and engines are loaded, while the
// SHA-512 of the default one is the same function; nor can an OPENSSL_CONF
// in the environment of a run as root load a module of its choosing then.
// Nor are the library's tables of cipher and digest names filled: the fetch
// asks the default provider by name, and filling them took another 0.4 ms.
const EVP_MD* sha512_method() {
  static EVP_MD* const method = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                        nullptr);
    return EVP_MD_fetch(nullptr, "SHA512", nullptr);
  }();
  return method;
}

// The fetch is made as the program loads, not at the first digest: made in
// the middle of a run short of memory, it fails as if the library had no
// SHA-512.
[[maybe_unused]] const EVP_MD* const fetched_as_the_program_loads = sha512_method();

}  // namespace

Sha512::Sha512() : state_(EVP_MD_CTX_new()) {
  // A context is refused only for want of memory, and so is the set-up of one
  // once the method is at hand; the method may be refused for that too. Each
  // is then said as running out of memory, not as a library without SHA-512.
  if (state_ == nullptr) throw std::bad_alloc();
  const EVP_MD* const method = sha512_method();
  if (method == nullptr) {
    EVP_MD_CTX_free(context_of(state_));
    if (ERR_GET_REASON(ERR_peek_last_error()) == ERR_R_MALLOC_FAILURE) throw std::bad_alloc();
    throw std::runtime_error("SHA-512 is not available from libcrypto");
  }
  if (EVP_DigestInit_ex(context_of(state_), method, nullptr) != 1) {
    EVP_MD_CTX_free(context_of(state_));
    throw std::bad_alloc();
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
