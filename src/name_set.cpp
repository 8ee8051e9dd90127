#include "name_set.h"

#include <algorithm>
#include <type_traits>

Name_set name_set_of(Name_set::sequence_type&& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  Name_set set;
  set.adopt_sequence(boost::container::ordered_unique_range, std::move(names));
  return set;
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

void write_shown_lines(native_ostream& stream, const Name_set& names) {
  for (const native_string& name : names) stream << shown_name(name) << NS('\n');
}
