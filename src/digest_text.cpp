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

bool is_digest_text(const std::string& text) {
  if (text.size() != digest_text_length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
