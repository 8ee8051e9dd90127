/*
 * Turns digests into lowercase hexadecimal text and back, reading through a table built at compile
 * time, and gives their leading bytes as a number.
 */
#include "digest.h"

#include "text_encoding.h"

std::uint64_t Digest::head() const {
  std::uint64_t head = 0;
  // The first byte ends up highest, so 01 00... gives a larger number than 00 FF..., as comparing
  // the bytes does.
  for (std::size_t i = 0; i < sizeof head; ++i) head = head << 8 | bytes[i];
  return head;
}

Digest finish_digest(platform::Sha512& context) { return Digest{context.finish()}; }

std::string digest_text(const Digest& digest) { return hex_of_bytes(digest.bytes.data(), digest.bytes.size()); }

namespace {

// The value of each lowercase hexadecimal digit; no_digit for any other
// character.
constexpr unsigned char no_digit = 0xFF;
struct Digit_values {
  unsigned char of[256];
  constexpr Digit_values() : of() {
    for (unsigned char& value : of) value = no_digit;
    for (int c = '0'; c <= '9'; ++c) of[c] = static_cast<unsigned char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) of[c] = static_cast<unsigned char>(c - 'a' + 10);
  }
};
constexpr Digit_values digit_values;

unsigned char digit_value(char c) { return digit_values.of[static_cast<unsigned char>(c)]; }

}  // namespace

bool parse_digest_text(std::string_view text, Digest& digest) {
  if (text.size() != digest_text_length) return false;
  // Gathers the bits of all digit values: real digits stay below 0x10 and no_digit sets the high
  // bits, so one test after the loop finds a bad character anywhere. "a7" gives 0xA7; "ag" leaves
  // 0xFF here.
  unsigned char seen = 0;
  for (std::size_t i = 0; i < digest.bytes.size(); ++i) {
    const unsigned char high = digit_value(text[2 * i]);
    const unsigned char low = digit_value(text[2 * i + 1]);
    seen |= high | low;
    digest.bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return (seen & 0xF0) == 0;
}
