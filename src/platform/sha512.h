// SHA-512 (FIPS 180-4) behind its three incremental operations: a context is
// initialised when it is made, fed any number of byte ranges, finished once.
// OpenSSL's libcrypto provides it on POSIX, the system's CNG on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class Sha512 {
 public:
  using Digest = std::array<unsigned char, 64>;

  Sha512();
  ~Sha512();
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;

  void add(const void* bytes, std::size_t count);
  Digest finish();

 private:
  void* state_;
};

// Compresses `blocks` whole 128-byte blocks of one message into its
// chaining values `state` with the provider's own code, for a message
// digested alone after others beside it; false, with nothing done, where the
// provider does not continue from given values (CNG).
bool sha512_compress_alone(std::uint64_t (&state)[8], const unsigned char* data, std::size_t blocks);

// Where the digests come from, for --version: "OpenSSL libcrypto 3.0.11" or
// "Windows CNG".
std::string sha512_provider_name();

}  // namespace platform
