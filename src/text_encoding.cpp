/*
 * Decodes and encodes UTF-8, WTF-8 and UTF-16, writes bytes as hexadecimal and escapes steering
 * code points. Whatever reads narrow text goes through decode_at, which judges one sequence and
 * reports a length of 0 when it is malformed. The caller decides what that means: is_valid_utf8
 * fails, utf16_from_wtf8 substitutes, json_escaped_steering copies the byte. Each loop advances by
 * the decoded length, so a length of 0 must be replaced or end the loop. No state is kept between
 * calls.
 */
#include "text_encoding.h"

#include <algorithm>
#include <cstdint>

namespace {

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point of the sequence at `bytes[at]` and its length, or a length of
// 0 when no well-formed sequence starts there. With `surrogates_allowed` an
// encoded surrogate counts as well formed (WTF-8).
struct Decoded {
  std::uint32_t point = 0;
  std::size_t length = 0;
};

// `at` must lie inside `bytes`: the lead byte is read before any check of the size.
Decoded decode_at(std::string_view bytes, std::size_t at, bool surrogates_allowed) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  std::uint32_t point = 0;
  // The least code point that needs this length. C0 80 decodes to 0 in two bytes, below 0x80, and
  // is refused as overlong.
  std::uint32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    point = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    point = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    point = lead & 0x07;
    smallest = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot lead a sequence.
    return {};
  }
  if (at + length > bytes.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[at + i]);
    if (!is_continuation(byte)) return {};
    point = (point << 6) | (byte & 0x3F);
  }
  // Four bytes carry 21 bits, more than Unicode uses: F4 90 80 80 gives 0x110000 and is refused
  // here.
  if (point < smallest || point > 0x10FFFF) return {};
  if (!surrogates_allowed && (is_high_surrogate(point) || is_low_surrogate(point))) return {};
  return {point, length};
}

}  // namespace

// The range of `point` is not checked: it must not exceed 0x10FFFF. U+20AC becomes E2 82 AC.
void append_utf8(std::string& bytes, std::uint32_t point) {
  if (point < 0x80) {
    bytes += static_cast<char>(point);
  } else if (point < 0x800) {
    bytes += static_cast<char>(0xC0 | (point >> 6));
    bytes += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    bytes += static_cast<char>(0xE0 | (point >> 12));
    bytes += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (point >> 18));
    bytes += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (point & 0x3F));
  }
}

namespace {

// Writes the high half of each byte first, 0x2F as "2f", and adds no terminating null.
char* write_hex_digits(const void* bytes, std::size_t count, const char* digits, char* out) {
  const auto* const first = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    *out++ = digits[first[i] >> 4];
    *out++ = digits[first[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string hex_of_bytes(const void* bytes, std::size_t count, bool uppercase) {
  std::string hex(2 * count, '0');
  write_hex_digits(bytes, count, uppercase ? "0123456789ABCDEF" : "0123456789abcdef", hex.data());
  return hex;
}

char* write_hex(const void* bytes, std::size_t count, char* out) {
  return write_hex_digits(bytes, count, "0123456789abcdef", out);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Decoded decoded = decode_at(bytes, at, false);
    if (decoded.length == 0) return false;
    at += decoded.length;
  }
  return true;
}

bool has_lone_surrogate(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (is_high_surrogate(units[i]) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      // Steps over the low half too, which would otherwise be taken for a lone surrogate on the
      // next pass.
      ++i;
    } else if (is_high_surrogate(units[i]) || is_low_surrogate(units[i])) {
      return true;
    }
  }
  return false;
}

std::string wtf8_from_utf16(std::u16string_view units) {
  std::string bytes;
  // Three bytes a unit is the most needed: a pair takes four bytes for its two units.
  bytes.reserve(units.size() * 3);
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t point = units[i];
    if (is_high_surrogate(point) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      point = 0x10000 + ((point - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(bytes, point);
  }
  return bytes;
}

std::u16string utf16_from_wtf8(std::string_view bytes) {
  std::u16string units;
  // No sequence gives more units than it has bytes: up to three bytes make one unit, four make
  // two.
  units.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    Decoded decoded = decode_at(bytes, at, true);
    // Only one byte is consumed, so decoding resumes at the next: a cut-off E2 82 gives two
    // U+FFFD.
    if (decoded.length == 0) decoded = {0xFFFD, 1};
    if (decoded.point >= 0x10000) {
      // 0x1F600 less 0x10000 is 0xF600: its upper bits, 0x3D, give D83D and its low ten, 0x200,
      // give DE00.
      units += static_cast<char16_t>(0xD800 + ((decoded.point - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((decoded.point - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(decoded.point);
    }
    at += decoded.length;
  }
  return units;
}

#ifdef _WIN32
std::string narrow_from_native(const native_string& text) {
  return wtf8_from_utf16(std::u16string(text.begin(), text.end()));
}

native_string native_from_narrow(const std::string& text) {
  const std::u16string units = utf16_from_wtf8(text);
  return native_string(units.begin(), units.end());
}
#else
std::string narrow_from_native(const native_string& text) { return text; }
native_string native_from_narrow(const std::string& text) { return text; }
#endif

bool is_steering(std::uint32_t point) {
  return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x2028 || point == 0x2029 ||
         (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

std::size_t utf8_sequence_at(std::string_view bytes, std::size_t at, std::uint32_t& point) {
  // Encoded surrogates are refused here. On failure `point` is set to 0, so only the length tells
  // it from a real U+0000.
  const Decoded decoded = decode_at(bytes, at, false);
  point = decoded.point;
  return decoded.length;
}

std::string json_escaped_steering(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // ASCII, most of any report, goes as it is, a run at a time.
    const auto ascii_end = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    const auto ascii_to = static_cast<std::size_t>(ascii_end - text.begin());
    escaped.append(text.substr(at, ascii_to - at));
    at = ascii_to;
    // Needed before decoding, which would read past the end of a text that ends in ASCII.
    if (at == text.size()) break;
    std::uint32_t point = 0;
    const std::size_t length = utf8_sequence_at(text, at, point);
    // Below 0x80 a JSON writer escapes controls itself, and a raw DEL steers
    // nothing a JSON reader would show.
    if (length > 1 && is_steering(point)) {
      const unsigned char units[2] = {static_cast<unsigned char>(point >> 8), static_cast<unsigned char>(point & 0xFF)};
      escaped += "\\u" + hex_of_bytes(units, sizeof units);
    } else {
      // A malformed byte is copied unchanged, alone, so that the loop still moves on.
      escaped.append(text.substr(at, length == 0 ? 1 : length));
    }
    at += length == 0 ? 1 : length;
  }
  return escaped;
}
