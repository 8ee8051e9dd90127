#include "name_set.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>

#include "text_encoding.h"

Name_set name_set_of(Name_set::sequence_type&& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  Name_set set;
  set.adopt_sequence(boost::container::ordered_unique_range, std::move(names));
  return set;
}

namespace {

// Appends `bytes` (UTF-8) as the report shows a steering code point: each
// byte as a backslash, "x" and two uppercase hexadecimal digits.
void append_escaped(native_string& shown, const std::string& bytes) {
  const std::string hex = hex_of_bytes(bytes.data(), bytes.size(), true);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    shown += NS("\\x");
    shown += static_cast<native_char>(hex[i]);
    shown += static_cast<native_char>(hex[i + 1]);
  }
}

// Whether every unit of `name` is printable ASCII, which every name shows as
// it is: one test of the whole name, with no branch per unit.
bool all_printable_ascii(const native_string& name) {
  using Unit = std::make_unsigned_t<native_char>;
  bool printable = true;
  for (const native_char unit : name) printable &= static_cast<Unit>(static_cast<Unit>(unit) - 0x20) < 0x5F;
  return printable;
}

}  // namespace

native_string shown_name(const native_string& name) {
  if (all_printable_ascii(name)) return name;
  native_string shown;
  shown.reserve(name.size());
#ifdef _WIN32
  // Code points from the UTF-16 units; a lone surrogate is shown as it is.
  for (std::size_t i = 0; i < name.size(); ++i) {
    std::uint32_t point = static_cast<std::uint16_t>(name[i]);
    const bool pair = point >= 0xD800 && point < 0xDC00 && i + 1 < name.size() &&
                      static_cast<std::uint16_t>(name[i + 1]) >= 0xDC00 &&
                      static_cast<std::uint16_t>(name[i + 1]) < 0xE000;
    if (pair) {
      point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<std::uint16_t>(name[i + 1]) - 0xDC00);
    }
    if (is_steering(point)) {
      std::string bytes;
      append_utf8(bytes, point);
      append_escaped(shown, bytes);
    } else {
      shown += name[i];
      if (pair) shown += name[i + 1];
    }
    if (pair) ++i;
  }
#else
  for (std::size_t at = 0; at < name.size();) {
    // Printable ASCII, most of most names, goes as it is, a run at a time.
    const auto plain_end = std::find_if(name.begin() + static_cast<std::ptrdiff_t>(at), name.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E;
    });
    const auto plain_to = static_cast<std::size_t>(plain_end - name.begin());
    shown.append(name, at, plain_to - at);
    at = plain_to;
    if (at == name.size()) break;
    std::uint32_t point = 0;
    std::size_t length = utf8_sequence_at(name, at, point);
    // A byte that starts no sequence is shown as it is, but for those that
    // would be C1 controls to a terminal reading bytes.
    const bool steering =
        length != 0 ? is_steering(point)
                    : static_cast<unsigned char>(name[at]) >= 0x80 && static_cast<unsigned char>(name[at]) <= 0x9F;
    if (length == 0) length = 1;
    if (steering) {
      append_escaped(shown, name.substr(at, length));
    } else {
      shown.append(name, at, length);
    }
    at += length;
  }
#endif
  return shown;
}

void write_shown_lines(native_ostream& stream, const Name_set& names) {
  // Most names show as they are, and are written without a copy.
  for (const native_string& name : names) {
    if (all_printable_ascii(name)) {
      stream << name << NS('\n');
    } else {
      stream << shown_name(name) << NS('\n');
    }
  }
}
