// Digest text: a SHA-512 digest as 128 lowercase hexadecimal characters,
// compared as a plain byte string wherever it is a key.
#pragma once

#include <string>

#include "platform/native.h"
#include "platform/sha512.h"

inline constexpr std::size_t digest_text_length = 128;

// Finishes the context into its digest text.
std::string SHA512_finish_to_hex(platform::Sha512& context);

// The digest of the elements' bytes concatenated in iteration order, with no
// separator: {"ab"} and {"a", "b"} digest alike.
template <typename Strings>
std::string SHA512_of_strings(const Strings& strings) {
  platform::Sha512 context;
  for (const std::string& text : strings) context.add(text.data(), text.size());
  return SHA512_finish_to_hex(context);
}

// The same over native strings: their bytes on POSIX, their UTF-16 code units
// low byte first on Windows.
template <typename Native_strings>
std::string SHA512_of_wstrings(const Native_strings& strings) {
  platform::Sha512 context;
  for (const native_string& text : strings) {
    if constexpr (sizeof(native_char) == 1) {
      context.add(text.data(), text.size());
    } else {
      for (const native_char unit : text) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(unit & 0xFF),
                                        static_cast<unsigned char>((unit >> 8) & 0xFF)};
        context.add(bytes, sizeof(bytes));
      }
    }
  }
  return SHA512_finish_to_hex(context);
}

// True for exactly 128 characters of "0123456789abcdef".
bool is_digest_text(const std::string& text);

// The bytes that digest text `text` spells, into `bytes`; false, with
// `bytes` undefined, when `text` is not digest text.
bool digest_bytes_of_text(const std::string& text, unsigned char (&bytes)[digest_text_length / 2]);
