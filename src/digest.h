// A SHA-512 digest as the 64 bytes it is. Digests are compared, sorted and
// kept as bytes; they become text (128 lowercase hexadecimal characters) only
// where they are written: the memo records, the reports, and the input of a
// directory's digest.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sha512.h"

inline constexpr std::size_t digest_text_length = 128;

struct Digest {
  std::array<unsigned char, 64> bytes{};

  auto operator<=>(const Digest&) const = default;
  // The first eight bytes as a number whose order agrees with the digests'.
  std::uint64_t head() const;
};

// Finishes `context` into its digest.
Digest finish_digest(platform::Sha512& context);

// The digest's text: 128 lowercase hexadecimal characters.
std::string digest_text(const Digest& digest);

// The digest that `text` spells; false, with `digest` undefined, unless
// `text` is exactly 128 characters of "0123456789abcdef".
bool parse_digest_text(std::string_view text, Digest& digest);
