#include "digest_memo.h"

#include <cstring>

#include "diagnostics.h"
#include "digest_text.h"

namespace {

unsigned char nibble(char c) { return static_cast<unsigned char>(c <= '9' ? c - '0' : c - 'a' + 10); }

}  // namespace

Digest_memo::Digest_memo(const Digest_memo& other)
    : bytes_(other.bytes_ ? std::make_unique<std::array<unsigned char, 64>>(*other.bytes_) : nullptr) {}

Digest_memo& Digest_memo::operator=(const Digest_memo& other) {
  if (this != &other) bytes_ = other.bytes_ ? std::make_unique<std::array<unsigned char, 64>>(*other.bytes_) : nullptr;
  return *this;
}

Digest_memo& Digest_memo::operator=(const std::string& text) {
  if (text.empty()) {
    bytes_.reset();
    return *this;
  }
  TWS_ASSERT(is_digest_text(text));
  auto bytes = std::make_unique<std::array<unsigned char, 64>>();
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    (*bytes)[i] = static_cast<unsigned char>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  bytes_ = std::move(bytes);
  return *this;
}

std::string Digest_memo::text() const {
  if (!bytes_) return std::string();
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest_text_length);
  for (const unsigned char byte : *bytes_) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

bool Digest_memo::operator==(const Digest_memo& other) const {
  if (!bytes_ || !other.bytes_) return !bytes_ && !other.bytes_;
  return *bytes_ == *other.bytes_;
}

std::strong_ordering Digest_memo::operator<=>(const Digest_memo& other) const {
  if (!bytes_ || !other.bytes_) return static_cast<bool>(bytes_) <=> static_cast<bool>(other.bytes_);
  return std::memcmp(bytes_->data(), other.bytes_->data(), bytes_->size()) <=> 0;
}

std::ostream& operator<<(std::ostream& stream, const Digest_memo& memo) { return stream << memo.text(); }
