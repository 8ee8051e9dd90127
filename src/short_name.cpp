/*
 * Stores a name in a 16-byte array or on the heap, with the last slot telling which; the
 * destructor and view read that slot before they touch the rest.
 */
#include "short_name.h"

#include <cstring>
#include <limits>

#include "diagnostics.h"

Short_name::Short_name(native_string_view name) {
  // With one-byte characters tag_slot is 15, so up to 15 characters fit here, and 16, the value of
  // on_heap, is never a length.
  if (name.size() <= tag_slot) {
    std::memcpy(chars_, name.data(), name.size() * sizeof(native_char));
    chars_[tag_slot] = static_cast<native_char>(name.size());
    return;
  }
  TWS_ASSERT(name.size() <= std::numeric_limits<std::uint32_t>::max());
  native_char* const heap = new native_char[name.size()];
  std::memcpy(heap, name.data(), name.size() * sizeof(native_char));
  const auto length = static_cast<std::uint32_t>(name.size());
  auto* const raw = reinterpret_cast<unsigned char*>(chars_);
  // Copied as bytes, since chars_ holds no pointer object; with eight-byte pointers this and the
  // length fill bytes 0 to 11, short of the tag.
  std::memcpy(raw, &heap, sizeof heap);
  std::memcpy(raw + sizeof heap, &length, sizeof length);
  chars_[tag_slot] = on_heap;
}

Short_name::~Short_name() {
  if (is_on_heap()) delete[] heap_chars();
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
