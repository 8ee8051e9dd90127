/*
 * Holds a digest that may be absent, as 64 bytes in a block from a shared slab store; a null
 * pointer means no digest. Text is converted on the way in and out, while copies and comparisons
 * work on the bytes. Assigning reuses a block already held, and clearing or destroying gives it
 * back through Give_back.
 */
#include "digest_memo.h"

#include <cstring>

#include "diagnostics.h"
#include "digest_text.h"
#include "slab_store.h"

namespace {

using Digest_store = Slab_store<sizeof(std::array<unsigned char, 64>), alignof(std::array<unsigned char, 64>)>;

}  // namespace

void Digest_memo::Give_back::operator()(Bytes* bytes) const { Digest_store::shared().give(bytes); }

Digest_memo::Room Digest_memo::take_room() { return Room(static_cast<Bytes*>(Digest_store::shared().take())); }

Digest_memo::Digest_memo(const Digest_memo& other) { *this = other; }

Digest_memo& Digest_memo::operator=(const Digest_memo& other) {
  if (this == &other) return *this;
  if (!other.bytes_) {
    bytes_.reset();
    return *this;
  }
  if (!bytes_) bytes_ = take_room();
  *bytes_ = *other.bytes_;
  return *this;
}

Digest_memo& Digest_memo::operator=(const std::string& text) {
  if (text.empty()) {
    bytes_.reset();
    return *this;
  }
  unsigned char bytes[digest_text_length / 2];
  // The parse may sit inside the check because TWS_ASSERT evaluates its condition in every build;
  // text that is not a digest ends the process.
  TWS_ASSERT(digest_bytes_of_text(text, bytes));
  if (!bytes_) bytes_ = take_room();
  std::memcpy(bytes_->data(), bytes, sizeof bytes);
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

std::uint64_t Digest_memo::head() const {
  std::uint64_t head = 0;
  // An absent digest gives 0, the least value, which agrees with its place in operator<=>; a
  // digest starting with eight zero bytes gives 0 too, so equal heads don't prove equality.
  if (bytes_) {
    for (std::size_t i = 0; i < sizeof head; ++i) head = head << 8 | (*bytes_)[i];
  }
  return head;
}

std::strong_ordering Digest_memo::operator<=>(const Digest_memo& other) const {
  // False orders before true, so an absent digest comes before any present one, and two absent
  // ones are equal.
  if (!bytes_ || !other.bytes_) return static_cast<bool>(bytes_) <=> static_cast<bool>(other.bytes_);
  return std::memcmp(bytes_->data(), other.bytes_->data(), bytes_->size()) <=> 0;
}

std::ostream& operator<<(std::ostream& stream, const Digest_memo& memo) { return stream << memo.text(); }
