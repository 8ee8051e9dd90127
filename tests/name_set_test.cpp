// Names as the report and the console show them, and the sets they are kept in.
#include "name_set.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(ShownName, WhatSteersATerminalIsEscapedAndEverythingElseKept) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "plain"},
      // The edges of printable ASCII, and a control after a long printable
      // run, at the end where a test of many units at once ends.
      {" ~", " ~"},
      {std::string(40, '~') + "\x7f", std::string(40, '~') + "\\x7F"},
      {std::string(33, ' ') + "\x1f", std::string(33, ' ') + "\\x1F"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"line\nbreak\r", "line\\x0Abreak\\x0D"},
      {"\x1b[2J\x7f", "\\x1B[2J\\x7F"},
      {"\x1f \\x41", "\\x1F \\x41"},
      // UTF-8 text, and bytes that are no text and no C1 control, stay as
      // they are.
      {"caf\xc3\xa9 \xff\xa0 \xe2\x80\xa7 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xff\xa0 \xe2\x80\xa7 \xf0\x9f\x98\x80"},
      // C1 controls, as UTF-8 (CSI, NEL) and as lone bytes a terminal may
      // read as such.
      {"a\xc2\x9b"
       "2Jb\xc2\x85"
       "c",
       "a\\xC2\\x9B2Jb\\xC2\\x85c"},
      {"\x80\x9b\x9f\xa0", "\\x80\\x9B\\x9F\xa0"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xC2\\x80\\xC2\\x9F\xc2\xa0"},
      // The line and paragraph separators and the bidirectional controls.
      {"x\xe2\x80\xa8\xe2\x80\xa9", "x\\xE2\\x80\\xA8\\xE2\\x80\\xA9"},
      {"\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xad", "\\xE2\\x80\\xAA\\xE2\\x80\\xAE\\xE2\\x80\\xAD"},
      {"\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xa5\xe2\x81\xaa", "\\xE2\\x81\\xA6\\xE2\\x81\\xA9\xe2\x81\xa5\xe2\x81\xaa"},
      // A sequence cut short is bytes: its lead shown as it is.
      {"\xe2\x80", "\xe2\\x80"},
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
