// Room for many small objects of one size, taken from large blocks and kept
// on a free list once given back: no allocator header per object, and room
// given back by one pass is taken by the next. A run keeps millions of nodes
// and digests; the header alone would cost eight bytes or more each.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

template <std::size_t Size, std::size_t Alignment>
class Slab_store {
 public:
  // Room for one object, uninitialised. Thread-safe: each thread takes the
  // room of several at once, so that the scan's workers, which take one for
  // each entry they list, seldom wait for each other. What a thread took and
  // did not hand out stays taken when it ends (at most batch_slots - 1
  // objects' room a thread): a thread-local that gave it back would need a
  // destructor registered as the thread first takes room, which glibc ends
  // the process for when it finds no memory.
  void* take() {
    thread_local Slot* batch = nullptr;
    if (batch == nullptr) batch = take_batch();
    Slot* const slot = batch;
    batch = slot->next;
    return slot->bytes;
  }

  // Gives back room `take` gave. Thread-safe.
  void give(void* room) {
    Slot* const slot = reinterpret_cast<Slot*>(room);
    const std::lock_guard<std::mutex> lock(mutex_);
    slot->next = free_;
    free_ = slot;
  }

  // The one store of its size; never destroyed, so that an object given back
  // while the process exits still finds it.
  static Slab_store& shared() {
    static Slab_store* const store = new Slab_store;
    return *store;
  }

 private:
  // Only the shared store: a thread's batch is of the one store of its size.
  Slab_store() = default;

  union Slot {
    Slot* next;
    alignas(Alignment) unsigned char bytes[Size];
  };
  static constexpr std::size_t block_slots = 4096;
  // Batches of 64 left the scan's workers waiting at the lock some hundred
  // times over the 38,000 entries of a tree of system files; at most 255
  // slots a thread stay taken.
  static constexpr std::size_t batch_slots = 256;

  // Up to batch_slots slots off the free list, linked.
  Slot* take_batch() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (free_ == nullptr) add_block();
    Slot* const first = free_;
    Slot* last = first;
    for (std::size_t taken = 1; taken < batch_slots && last->next != nullptr; ++taken) last = last->next;
    free_ = last->next;
    last->next = nullptr;
    return first;
  }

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
