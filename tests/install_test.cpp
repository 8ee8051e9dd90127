// What `cmake --install` leaves, and the manual page it installs: free of
// groff warnings and in step with --help and the project's version.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "options.h"
#include "support/test_support.h"

namespace {

const std::string manual_page = std::string(TWINSEEK_SOURCE_DIR) + "/doc/twinseek.1";

// A path in single quotes for the shell. Appended piece by piece: GCC 12
// takes some "literal" + string chains for overlapping copies (-Wrestrict).
std::string quoted(const std::string& path) {
  std::string text(1, '\'');
  text += path;
  text += '\'';
  return text;
}

struct Command_result {
  int status = -1;
  std::string output;  // standard output and standard error together
};

Command_result run_command(const std::string& command) {
  Command_result result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(Install, PutsTheProgramInBinAndTheManualPageInManSection1) {
  Temp_dir prefix;
  const Command_result install = run_command(quoted(CMAKE_COMMAND) + " --install " + quoted(TWINSEEK_BUILD_DIR) +
                                             " --prefix " + quoted(prefix.path()));
  ASSERT_EQ(install.status, 0) << install.output;
  const Command_result version = run_command(quoted(prefix / "bin/twinseek") + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output.rfind(std::string("twinseek ") + TWINSEEK_VERSION + "\n", 0), 0u) << version.output;
  EXPECT_EQ(read_file(prefix / "share/man/man1/twinseek.1"), read_file(manual_page));
}

TEST(ManualPage, GroffFindsNothingToWarnAbout) {
  const Command_result groff = run_command("groff -ww -man -z " + quoted(manual_page));
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.output, "");
}

// Each option name of --help ("-o", "--output") must be in the page, as roff
// spells it ("\-o", "\-\-output").
TEST(ManualPage, DescribesEveryOptionOfTheHelpAndTheExitStatuses) {
  const std::string page = read_file(manual_page);
  const std::string help = help_text();
  static const std::regex option_line(R"((^|\n)  (-[-\w,]+))");
  std::set<std::string> names;
  for (auto line = std::sregex_iterator(help.begin(), help.end(), option_line); line != std::sregex_iterator();
       ++line) {
    std::istringstream spellings((*line)[2]);
    for (std::string name; std::getline(spellings, name, ',');) names.insert(name);
  }
  EXPECT_EQ(names.size(), 14u) << testing::PrintToString(names);
  for (const std::string& name : names) {
    EXPECT_NE(page.find(std::regex_replace(name, std::regex("-"), "\\-")), std::string::npos) << name;
  }
  for (const char* status : {"\n.B 0\n", "\n.B 1\n", "\n.B 2\n", "\n.B 3\n"}) {
    EXPECT_NE(page.find(status), std::string::npos) << status;
  }
  EXPECT_EQ(page.rfind(std::string(".TH TWINSEEK 1 \"2026\" \"twinseek ") + TWINSEEK_VERSION + "\"", 0), 0u);
}

}  // namespace
