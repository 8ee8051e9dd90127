// A file name kept inside the record that owns it when it is short, and in
// blocks of names shared by many records when it is long: a tree of millions
// of files pays no allocation for the names most files have, and none of its
// own for the others.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/native.h"

class Short_name {
 public:
  Short_name() { chars_[tag_slot] = 0; }
  explicit Short_name(native_string_view name);
  Short_name(const Short_name&) = delete;
  Short_name& operator=(const Short_name&) = delete;

  native_string_view view() const;

 private:
  static constexpr std::size_t bytes = 16;
  static constexpr std::size_t slots = bytes / sizeof(native_char);
  // The last slot tells where the name is: its length when it is kept here,
  // `on_heap` when the first bytes hold a pointer into a block of names and
  // the next its length.
  static constexpr std::size_t tag_slot = slots - 1;
  static constexpr native_char on_heap = static_cast<native_char>(slots);

  bool is_on_heap() const { return chars_[tag_slot] == on_heap; }
  native_char* heap_chars() const;
  std::uint32_t heap_length() const;

  alignas(8) native_char chars_[slots];
};
