// SHA-512 through the system's CNG (bcrypt).
#include <windows.h>
//
#include <bcrypt.h>

#include <stdexcept>

#include "platform/sha512.h"

namespace platform {

namespace {

// Opened once for the process: opening a provider is far dearer than a hash.
BCRYPT_ALG_HANDLE sha512_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA512_ALGORITHM, nullptr, 0) != 0) handle = nullptr;
    return handle;
  }();
  return provider;
}

BCRYPT_HASH_HANDLE hash_of(void* state) { return static_cast<BCRYPT_HASH_HANDLE>(state); }

}  // namespace

Sha512::Sha512() : state_(nullptr) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (sha512_provider() == nullptr || BCryptCreateHash(sha512_provider(), &hash, nullptr, 0, nullptr, 0, 0) != 0) {
    throw std::runtime_error("SHA-512 is not available from the system");
  }
  state_ = hash;
}

Sha512::~Sha512() { BCryptDestroyHash(hash_of(state_)); }

void Sha512::add(const void* bytes, std::size_t count) {
  // BCryptHashData takes at most 4 GiB - 1 at once and no const input.
  auto* data = static_cast<unsigned char*>(const_cast<void*>(bytes));
  while (count > 0) {
    const ULONG part = count > 0x40000000 ? 0x40000000 : static_cast<ULONG>(count);
    BCryptHashData(hash_of(state_), data, part, 0);
    data += part;
    count -= part;
  }
}

Sha512::Digest Sha512::finish() {
  Digest digest{};
  BCryptFinishHash(hash_of(state_), digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}

bool sha512_compress_alone(std::uint64_t (&)[8], const unsigned char*, std::size_t) { return false; }

std::string sha512_provider_name() { return "Windows CNG"; }

}  // namespace platform
