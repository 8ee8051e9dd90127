#include "short_name.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "diagnostics.h"

namespace {

// Long names are laid end to end in blocks, each filled by one thread: the
// scan's workers name every entry they list, and an allocation of its own
// for each long name made them wait for each other at the one heap's lock
// (and cost its header besides). A name's room is kept until the process
// ends, even when its record goes before: records go only when a run ends
// or a listing fails, and that room is small.
constexpr std::size_t block_chars = 4096;

// Every block made, so that all stay reachable; never destroyed, so that a
// name read while the process exits still finds its block.
struct Name_blocks {
  std::mutex mutex;
  std::vector<std::unique_ptr<native_char[]>> blocks;
};

Name_blocks& name_blocks() {
  static Name_blocks* const blocks = new Name_blocks;
  return *blocks;
}

// Room for `count` characters in this thread's block, a new block when they
// do not fit. The thread's place is two plain values: a thread-local with a
// destructor needs one registered as the thread starts, and glibc ends the
// process when it finds no memory for that.
native_char* name_room(std::size_t count) {
  thread_local native_char* next = nullptr;
  thread_local std::size_t left = 0;
  if (count > left) {
    const std::size_t chars = std::max(block_chars, count);
    auto block = std::make_unique_for_overwrite<native_char[]>(chars);
    Name_blocks& blocks = name_blocks();
    {
      const std::lock_guard<std::mutex> lock(blocks.mutex);
      blocks.blocks.push_back(std::move(block));
      next = blocks.blocks.back().get();
    }
    left = chars;
  }
  native_char* const room = next;
  next += count;
  left -= count;
  return room;
}

}  // namespace

Short_name::Short_name(native_string_view name) {
  if (name.size() <= tag_slot) {
    std::memcpy(chars_, name.data(), name.size() * sizeof(native_char));
    chars_[tag_slot] = static_cast<native_char>(name.size());
    return;
  }
  TWS_ASSERT(name.size() <= std::numeric_limits<std::uint32_t>::max());
  native_char* const heap = name_room(name.size());
  std::memcpy(heap, name.data(), name.size() * sizeof(native_char));
  const auto length = static_cast<std::uint32_t>(name.size());
  auto* const raw = reinterpret_cast<unsigned char*>(chars_);
  std::memcpy(raw, &heap, sizeof heap);
  std::memcpy(raw + sizeof heap, &length, sizeof length);
  chars_[tag_slot] = on_heap;
}

native_char* Short_name::heap_chars() const {
  native_char* heap = nullptr;
  std::memcpy(&heap, reinterpret_cast<const unsigned char*>(chars_), sizeof heap);
  return heap;
}

std::uint32_t Short_name::heap_length() const {
  std::uint32_t length = 0;
  std::memcpy(&length, reinterpret_cast<const unsigned char*>(chars_) + sizeof(native_char*), sizeof length);
  return length;
}

native_string_view Short_name::view() const {
  if (is_on_heap()) return native_string_view(heap_chars(), heap_length());
  return native_string_view(chars_, static_cast<std::size_t>(chars_[tag_slot]));
}
