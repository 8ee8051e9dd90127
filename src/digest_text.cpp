/*
 * Converts SHA-512 digests between bytes and lowercase hexadecimal text, going through a digit
 * table built at compile time that marks every other character with a value no digit has.
 */
#include "digest_text.h"

#include "diagnostics.h"

std::string SHA512_finish_to_hex(platform::Sha512& context) {
  static const char digits[] = "0123456789abcdef";
  const platform::Sha512::Digest digest = context.finish();
  std::string text;
  text.reserve(digest_text_length);
  for (const unsigned char byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  TWS_ASSERT(text.size() == digest_text_length);
  return text;
}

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

// The cast keeps a character above 127 from becoming a negative index where char is signed.
unsigned char digit_value(char c) { return digit_values.of[static_cast<unsigned char>(c)]; }

}  // namespace

bool is_digest_text(const std::string& text) {
  if (text.size() != digest_text_length) return false;
  unsigned char seen = 0;
  // Digits are 0 to 15 and leave the high four bits clear, while no_digit sets them, so one test
  // after the loop catches a bad character anywhere.
  for (const char c : text) seen |= digit_value(c);
  return seen != no_digit && (seen & 0xF0) == 0;
}

bool digest_bytes_of_text(const std::string& text, unsigned char (&bytes)[digest_text_length / 2]) {
  if (text.size() != digest_text_length) return false;
  unsigned char seen = 0;
  for (std::size_t i = 0; i < digest_text_length / 2; ++i) {
    const unsigned char high = digit_value(text[2 * i]);
    const unsigned char low = digit_value(text[2 * i + 1]);
    seen |= high | low;
    // For "4b" this is 4 << 4 | 11, or 0x4B.
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return (seen & 0xF0) == 0;
}
