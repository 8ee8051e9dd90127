// The conversions that carry names through narrow text: UTF-8 checking, and
// WTF-8 to and from UTF-16 for the names of Windows.
#include "text_encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(HexOfBytes, TwoLowercaseDigitsEveryByteFirstByteFirst) {
  EXPECT_EQ(hex_of_bytes("", 0), "");
  EXPECT_EQ(hex_of_bytes("\x00", 1), "00");
  EXPECT_EQ(hex_of_bytes("\x0f\xf0\x9a\xff\x10", 5), "0ff09aff10");
  const std::string every_byte = [] {
    std::string bytes;
    for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
    return bytes;
  }();
  const std::string hex = hex_of_bytes(every_byte.data(), every_byte.size());
  ASSERT_EQ(hex.size(), 512u);
  for (int value = 0; value < 256; ++value) {
    char expected[3];
    std::snprintf(expected, sizeof expected, "%02x", value);
    EXPECT_EQ(hex.substr(2 * value, 2), expected) << value;
  }
}

TEST(IsValidUtf8, AcceptsUnicodeTextAndNothingElse) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII/with\nline break", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},      // U+20AC
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF, the last code point
      {std::string("nul\0in", 6), true},
      {"\xFF", false},
      {"\x80", false},                  // a continuation byte alone
      {"caf\xC3", false},               // cut short
      {"\xC3(", false},                 // a lead byte without its continuation
      {"\xC0\xAF", false},              // overlong '/'
      {"\xE0\x80\xAF", false},          // overlong '/', three bytes
      {"\xF0\x82\x82\xAC", false},      // overlong U+20AC
      {"\xED\xA0\x80", false},          // U+D800, a surrogate
      {"\xED\xBF\xBF", false},          // U+DFFF
      {"\xF4\x90\x80\x80", false},      // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(HasLoneSurrogate, FindsSurrogatesWithoutTheirPartner) {
  struct Case {
    std::u16string units;
    bool lone;
  };
  const Case cases[] = {
      {u"", false},
      {u"abc", false},
      {u"\U0001F600", false},
      {u"x\U0001F600y\U0001F600", false},
      {std::u16string{0xD83D}, true},
      {std::u16string{0xDE00}, true},
      {std::u16string{u'a', 0xD83D, u'b'}, true},
      {std::u16string{0xDE00, 0xD83D}, true},  // the two halves in the wrong order
      {std::u16string{0xD83D, 0xD83D, 0xDE00}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(has_lone_surrogate(c.units), c.lone) << c.units.size();
}

TEST(Wtf8, IsUtf8ForUnicodeTextAndKeepsLoneSurrogatesInThreeBytes) {
  struct Case {
    std::u16string units;
    std::string bytes;
  };
  const Case cases[] = {
      {u"", ""},
      {u"C:\\data\\", "C:\\data\\"},
      {u"caf\u00E9", "caf\xC3\xA9"},
      {u"\u20AC", "\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string{0xD83D}, "\xED\xA0\xBD"},
      {std::u16string{u'a', 0xDE00}, "a\xED\xB8\x80"},
      {std::u16string{0xDE00, 0xD83D}, "\xED\xB8\x80\xED\xA0\xBD"},
      {std::u16string{0}, std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wtf8_from_utf16(c.units), c.bytes) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf16_from_wtf8(c.bytes), c.units) << testing::PrintToString(c.bytes);
  }
}

TEST(Wtf8, EveryUnitSequenceComesBackUnchanged) {
  // All pairs of units from a set that covers each class: ASCII, two and three
  // byte forms, both surrogate halves, the edges of each.
  const char16_t samples[] = {0x0000, 0x0041, 0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF,
                              0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
  for (const char16_t first : samples) {
    for (const char16_t second : samples) {
      const std::u16string units{first, second, u'z', first};
      EXPECT_EQ(utf16_from_wtf8(wtf8_from_utf16(units)), units) << std::hex << int{first} << " " << int{second};
    }
  }
}

TEST(Wtf8, BytesItCouldNotHaveMadeBecomeReplacementCharacters) {
  EXPECT_EQ(utf16_from_wtf8("a\xFF"
                            "b"),
            u"a\uFFFDb");
  EXPECT_EQ(utf16_from_wtf8("\xC3"), u"\uFFFD");
  EXPECT_EQ(utf16_from_wtf8("\xC0\xAF"), u"\uFFFD\uFFFD");
}

TEST(NativeNarrow, PosixNamesPassAsTheirBytes) {
  const std::string name = "/d/\xFF\xFE/caf\xC3\xA9\n";
  EXPECT_EQ(narrow_from_native(name), name);
  EXPECT_EQ(native_from_narrow(name), name);
}

}  // namespace
