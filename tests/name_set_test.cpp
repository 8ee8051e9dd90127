// Names as the report and the console show them, and the sets they are kept in.
#include "name_set.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(ShownName, ControlCharactersAreEscapedAndEverythingElseKept) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"line\nbreak\r", "line\\x0Abreak\\x0D"},
      {"\x1b[2J\x7f", "\\x1B[2J\\x7F"},
      {"\x1f \\x41", "\\x1F \\x41"},
      // UTF-8 and bytes that are no text stay as they are.
      {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_name(c.name), c.shown) << c.shown;
}

TEST(WriteShownLines, EveryNameShownInSetOrderOnALineOfItsOwn) {
  struct Case {
    Name_set names;
    std::string written;
  };
  const Case cases[] = {
      {{}, ""},
      {{"only"}, "only\n"},
      {{"b/", "a/", "a"}, "a\na/\nb/\n"},
      {{"a\n", "b"}, "a\\x0A\nb\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream stream;
    write_shown_lines(stream, c.names);
    EXPECT_EQ(stream.str(), c.written);
  }
}

TEST(NameSetOf, SortsOnceAndKeepsEachNameOnce) {
  Name_set::sequence_type names;
  for (const char* name : {"b", "a", "c", "a", "b/", "b"}) names.emplace_back(name);
  const Name_set set = name_set_of(std::move(names));
  EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()), (std::vector<std::string>{"a", "b", "b/", "c"}));
  EXPECT_TRUE(name_set_of({}).empty());
}

}  // namespace
