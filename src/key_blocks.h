// Keys by place, in blocks of room taken as it is, unwritten: a digest pass
// holds a key for each of its files, written by the worker that digests the
// file. Room written first by those workers costs the pass no turn over
// every key before it begins, and their page faults are taken side by side;
// room never written costs no page at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

template <typename Key>
class Key_blocks {
  static_assert(std::is_trivially_copyable_v<Key> && std::is_trivially_destructible_v<Key>,
                "a key's room is taken unwritten and given back without destroying it");
  static_assert(alignof(Key) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  Key_blocks() = default;
  // Room for `count` keys, none written: a key is read only once written.
  explicit Key_blocks(std::size_t count) : size_(count) {
    blocks_.reserve((count + keys_a_block - 1) / keys_a_block);
    for (std::size_t taken = 0; taken < count; taken += keys_a_block) {
      blocks_.emplace_back(static_cast<Key*>(::operator new(keys_a_block * sizeof(Key))));
    }
  }

  // A store moved from is empty.
  Key_blocks(Key_blocks&& other) noexcept : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {}
  Key_blocks& operator=(Key_blocks&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  Key& operator[](std::size_t place) { return blocks_[place / keys_a_block].get()[place % keys_a_block]; }
  const Key& operator[](std::size_t place) const { return blocks_[place / keys_a_block].get()[place % keys_a_block]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Keeps the first `count` keys, at most size(), and gives back the room of
  // every block after the one that holds the last of them.
  void keep_first(std::size_t count) {
    size_ = std::min(size_, count);
    blocks_.resize((size_ + keys_a_block - 1) / keys_a_block);
    blocks_.shrink_to_fit();
  }

 private:
  // 64 KiB: room glibc takes from its heap rather than mapping afresh.
  static constexpr std::size_t keys_a_block = std::max<std::size_t>(1, 65536 / sizeof(Key));
  struct Give_back {
    void operator()(Key* keys) const { ::operator delete(keys); }
  };
  std::vector<std::unique_ptr<Key, Give_back>> blocks_;
  std::size_t size_ = 0;
};
