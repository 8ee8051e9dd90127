#include "name_set.h"

#include <type_traits>

native_string join_strings(const Name_set& strings, const native_string& separator) {
  native_string joined;
  for (const native_string& element : strings) {
    joined += element;
    joined += separator;
  }
  return joined;
}

native_string shown_name(const native_string& name) {
  static const char digits[] = "0123456789ABCDEF";
  native_string shown;
  shown.reserve(name.size());
  for (const native_char unit : name) {
    const auto value = static_cast<std::make_unsigned_t<native_char>>(unit);
    if (value < 0x20 || value == 0x7F) {
      shown += NS("\\x");
      shown += static_cast<native_char>(digits[value >> 4]);
      shown += static_cast<native_char>(digits[value & 0xF]);
    } else {
      shown += unit;
    }
  }
  return shown;
}

native_string join_shown_names(const Name_set& names, const native_string& separator) {
  native_string joined;
  for (const native_string& name : names) {
    joined += shown_name(name);
    joined += separator;
  }
  return joined;
}
