#include "digest_memo.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "diagnostics.h"
#include "digest_text.h"

namespace {

// Room for digests taken from blocks of many and kept on a free list once
// given back: no allocator header per digest, and a pass that lets its
// digests go hands their room to the next. Thread-safe.
class Digest_store {
 public:
  using Bytes = std::array<unsigned char, 64>;

  Bytes* take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (free_ == nullptr) add_block();
    Slot* const slot = free_;
    free_ = slot->next;
    return &slot->bytes;
  }

  void give(Bytes* bytes) {
    Slot* const slot = reinterpret_cast<Slot*>(bytes);
    const std::lock_guard<std::mutex> lock(mutex_);
    slot->next = free_;
    free_ = slot;
  }

 private:
  union Slot {
    Slot* next;
    Bytes bytes;
  };
  static constexpr std::size_t block_slots = 4096;

  void add_block() {
    blocks_.push_back(std::make_unique<Slot[]>(block_slots));
    Slot* const block = blocks_.back().get();
    for (std::size_t i = 0; i < block_slots; ++i) block[i].next = i + 1 < block_slots ? &block[i + 1] : nullptr;
    free_ = block;
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot[]>> blocks_;
  Slot* free_ = nullptr;
};

// Never destroyed: a digest let go while the process exits still finds it.
Digest_store& store() {
  static Digest_store* const the_store = new Digest_store;
  return *the_store;
}

}  // namespace

void Digest_memo::Give_back::operator()(Bytes* bytes) const { store().give(bytes); }

Digest_memo::Room Digest_memo::take_room() { return Room(store().take()); }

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
  if (bytes_) {
    for (std::size_t i = 0; i < sizeof head; ++i) head = head << 8 | (*bytes_)[i];
  }
  return head;
}

std::strong_ordering Digest_memo::operator<=>(const Digest_memo& other) const {
  if (!bytes_ || !other.bytes_) return static_cast<bool>(bytes_) <=> static_cast<bool>(other.bytes_);
  return std::memcmp(bytes_->data(), other.bytes_->data(), bytes_->size()) <=> 0;
}

std::ostream& operator<<(std::ostream& stream, const Digest_memo& memo) { return stream << memo.text(); }
