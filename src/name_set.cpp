#include "name_set.h"

#include <type_traits>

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

void write_shown_lines(native_ostream& stream, const Name_set& names) {
  for (const native_string& name : names) stream << shown_name(name) << NS('\n');
}
