// Conversions between the native strings of the two platforms and the narrow
// text that the option parser and the JSON report work in.
//
// Windows names are UTF-16 code units that need not pair up. To get them
// through narrow text and back unchanged, they travel as WTF-8: UTF-8 in which
// a lone surrogate is encoded like any other code point, in three bytes. For
// well-formed UTF-16 that is plain UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/native.h"

// Well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing beyond U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// True when some surrogate has no partner: the units are not UTF-16 text.
bool has_lone_surrogate(std::u16string_view units);

std::string wtf8_from_utf16(std::u16string_view units);
// The inverse of wtf8_from_utf16; a byte that starts no sequence it could have
// made becomes U+FFFD.
std::u16string utf16_from_wtf8(std::string_view bytes);

// Appends the UTF-8 form of `point`, which may be a lone surrogate (made as
// any other code point of three bytes).
void append_utf8(std::string& bytes, std::uint32_t point);

// `count` bytes as hexadecimal, two digits a byte, first byte first; digits
// above 9 lowercase unless `uppercase`.
std::string hex_of_bytes(const void* bytes, std::size_t count, bool uppercase = false);
// The same, lowercase, written to the 2 * `count` characters at `out`;
// returns the place after them.
char* write_hex(const void* bytes, std::size_t count, char* out);

// Whether code point `point` steers a terminal or the direction of the text
// around it: the C0 and C1 controls, DEL, the line and paragraph separators
// (U+2028, U+2029) and the bidirectional controls (U+202A to U+202E, U+2066
// to U+2069).
bool is_steering(std::uint32_t point);

// The length of the well-formed UTF-8 sequence at `at` in `bytes`, with its
// code point in `point`; 0 when the bytes there are none.
std::size_t utf8_sequence_at(std::string_view bytes, std::size_t at, std::uint32_t& point);

// `text` (UTF-8) with every steering code point as a JSON escape, \u and four
// lowercase hexadecimal digits: the same text once parsed, and nothing that
// steers a terminal when shown as it is.
std::string json_escaped_steering(std::string_view text);

// A native string as narrow text and back: the bytes themselves on POSIX,
// WTF-8 on Windows.
std::string narrow_from_native(const native_string& text);
native_string native_from_narrow(const std::string& text);
