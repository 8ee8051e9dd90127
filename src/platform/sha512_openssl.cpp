// SHA-512 through libcrypto's low-level interface, deprecated in OpenSSL 3
// but kept, rather than EVP's. Both run the same assembly. But EVP first
// sets up its default provider and fetches the method from it, which cost
// 1 ms of every run's start on one thread; and EVP has no way to continue a
// message from given chaining values, which the compression alone needs.
// Nor does the low-level interface read the library's configuration file,
// so an OPENSSL_CONF in the environment of a run as root cannot load a
// module of its choosing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/opensslv.h>
#include <openssl/sha.h>

#include "platform/sha512.h"

namespace platform {

namespace {

SHA512_CTX* context_of(void* state) { return static_cast<SHA512_CTX*>(state); }

}  // namespace

// The initialisation and each update cannot fail: they only compute.
Sha512::Sha512() : state_(new SHA512_CTX) { SHA512_Init(context_of(state_)); }

Sha512::~Sha512() { delete context_of(state_); }

void Sha512::add(const void* bytes, std::size_t count) {
  if (count > 0) SHA512_Update(context_of(state_), bytes, count);
}

Sha512::Digest Sha512::finish() {
  Digest digest{};
  SHA512_Final(digest.data(), context_of(state_));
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

// The library is linked into the program, so its version is its headers'.
// Asking the library instead would link in its text output and error queues
// besides, some 4 MB.
std::string sha512_provider_name() { return std::string("OpenSSL libcrypto ") + OPENSSL_VERSION_STR; }

}  // namespace platform
