// The formatter, the hexadecimal number text and the assertion check that
// stays on in the shipped program.
#include "diagnostics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

TEST(Wstrfmt, FormatsLikePrintf) {
  struct Case {
    native_string got;
    native_string expected;
  };
  const Case cases[] = {
      {wstrfmt("%s", ""), ""},
      {wstrfmt("%d", 42), "42"},
      {wstrfmt("%d", -2147483647 - 1), "-2147483648"},
      {wstrfmt("%s", "abc"), "abc"},
      {wstrfmt("[%s|%d]", "name", 7), "[name|7]"},
      {wstrfmt("%5d|%-4s|", 12, "ab"), "   12|ab  |"},
      {wstrfmt("no conversion"), "no conversion"},
      {wstrfmt("100%%"), "100%"},
      // Native strings are bytes on POSIX: they pass through untouched.
      {wstrfmt("%s", "\xff\xfe/x"), "\xff\xfe/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Wstrfmt, EmptyFormatGivesEmptyText) {
  const native_char* const empty = "";
  EXPECT_EQ(wstrfmt(empty), "");
}

TEST(Wstrfmt, OutputHasNoLengthLimit) {
  // Far beyond any fixed buffer a formatter might use.
  const std::string long_text = std::string(70000, 'x') + "end";
  const native_string got = wstrfmt("<%s>%d", long_text.c_str(), 9);
  EXPECT_EQ(got.size(), long_text.size() + 3);
  EXPECT_EQ(got, "<" + long_text + ">9");
}

TEST(WstrfmtDeathTest, FormatThatCannotBeAppliedEndsTheRun) {
  // A wide character that the C locale cannot encode makes vsnprintf fail.
  static const wchar_t unencodable[] = {static_cast<wchar_t>(0x263A), 0};
  EXPECT_EXIT(wstrfmt("%ls", unencodable), testing::ExitedWithCode(3), "Assertion failed: 0, file diagnostics.cpp");
}

TEST(AssertionDeathTest, FalseConditionNamesItselfAndExitsWithThree) {
  const int line = __LINE__ + 1;
  const auto fail = [] { TWS_ASSERT(2 + 2 == 5); };
  const std::string expected =
      "Assertion failed: 2 \\+ 2 == 5, file diagnostics_test\\.cpp, line " + std::to_string(line) + "\n";
  EXPECT_EXIT(fail(), testing::ExitedWithCode(3), expected);
}

TEST(AssertionDeathTest, TrueConditionDoesNothing) {
  const auto pass = [] {
    TWS_ASSERT(2 + 2 == 4);
    std::_Exit(0);
  };
  EXPECT_EXIT(pass(), testing::ExitedWithCode(0), "^$");
}

}  // namespace
