// A digest a node keeps once computed: the 64 bytes of a SHA-512, in a shared
// store only when there is one, so that a node whose digest is never computed
// pays one pointer for it, and one that has a digest pays its 64 bytes and
// nothing more. It reads and writes as digest text (128 lowercase
// hexadecimal characters), the form the memo records, the keys of the passes
// and the directory digests use.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

class Digest_memo {
 public:
  Digest_memo() = default;
  Digest_memo(const Digest_memo& other);
  Digest_memo& operator=(const Digest_memo& other);
  Digest_memo(Digest_memo&&) noexcept = default;
  Digest_memo& operator=(Digest_memo&&) noexcept = default;

  // Keeps the digest that `text` spells; empty text keeps none. Text that is
  // not digest text stops the run with an assertion.
  Digest_memo& operator=(const std::string& text);

  bool empty() const { return !bytes_; }
  // The first eight bytes as a number whose order is the digests' order; 0
  // when there is no digest.
  std::uint64_t head() const;
  // The digest text; empty when there is no digest.
  std::string text() const;
  operator std::string() const { return text(); }

  bool operator==(const Digest_memo& other) const;
  bool operator==(const std::string& text) const { return this->text() == text; }
  // In the order of the digest texts: by bytes, no digest first.
  std::strong_ordering operator<=>(const Digest_memo& other) const;

 private:
  using Bytes = std::array<unsigned char, 64>;
  // Gives the room back to the store.
  struct Give_back {
    void operator()(Bytes* bytes) const;
  };
  using Room = std::unique_ptr<Bytes, Give_back>;
  // Room for one digest, its bytes undefined.
  static Room take_room();

  Room bytes_;
};

std::ostream& operator<<(std::ostream& stream, const Digest_memo& memo);
