// The command line: the options and their values, the texts of --help and
// --version, and what the built program does with each.
#include "options.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The options a case expects, from the defaults.
Options with(const std::function<void(Options&)>& change) {
  Options options;
  change(options);
  return options;
}

void expect_same(const Options& got, const Options& expected) {
  EXPECT_EQ(got.directories, expected.directories);
  EXPECT_EQ(got.report_name, expected.report_name);
  EXPECT_EQ(got.json_name, expected.json_name);
  EXPECT_EQ(got.threads, expected.threads);
  EXPECT_EQ(got.memo, expected.memo);
  EXPECT_EQ(got.memo_min_size, expected.memo_min_size);
  EXPECT_EQ(got.help, expected.help);
  EXPECT_EQ(got.version, expected.version);
}

TEST(ParseOptions, DefaultsAreTodaysRun) {
  const Options options;
  EXPECT_TRUE(options.directories.empty());
  EXPECT_EQ(options.report_name, "twinseek_results.txt");
  EXPECT_FALSE(options.json_name.has_value());
  EXPECT_EQ(options.threads, 0u);
  EXPECT_EQ(options.memo, Memo_mode::write);
  EXPECT_EQ(options.memo_min_size, 0u);
  EXPECT_FALSE(options.help);
  EXPECT_FALSE(options.version);
}

TEST(ParseOptions, TakesEveryOptionInItsForms) {
  struct Case {
    std::vector<std::string> arguments;
    Options expected;
  };
  const Case cases[] = {
      {{}, Options{}},
      {{"b", "a"}, with([](Options& o) {
         o.directories = {"b", "a"};
       })},
      {{"-o", "r.txt", "a"}, with([](Options& o) { o.report_name = "r.txt", o.directories = {"a"}; })},
      {{"--output", "/x/r.txt"}, with([](Options& o) { o.report_name = "/x/r.txt"; })},
      {{"--output=r.txt"}, with([](Options& o) { o.report_name = "r.txt"; })},
      {{"-or.txt"}, with([](Options& o) { o.report_name = "r.txt"; })},
      {{"--json", "f.json"}, with([](Options& o) { o.json_name = "f.json"; })},
      {{"-j", "4"}, with([](Options& o) { o.threads = 4; })},
      {{"-j1"}, with([](Options& o) { o.threads = 1; })},
      {{"--threads=4096"}, with([](Options& o) { o.threads = 4096; })},
      {{"--memo", "write"}, with([](Options& o) { o.memo = Memo_mode::write; })},
      {{"--memo", "read"}, with([](Options& o) { o.memo = Memo_mode::read; })},
      {{"--memo=off"}, with([](Options& o) { o.memo = Memo_mode::off; })},
      {{"--memo", "clear"}, with([](Options& o) { o.memo = Memo_mode::clear; })},
      {{"--memo-min-size", "4K"}, with([](Options& o) { o.memo_min_size = 4096; })},
      {{"--memo-min-size=0"}, with([](Options& o) { o.memo_min_size = 0; })},
      {{"-h"}, with([](Options& o) { o.help = true; })},
      {{"--help", "a"}, with([](Options& o) { o.help = true, o.directories = {"a"}; })},
      {{"-V"}, with([](Options& o) { o.version = true; })},
      {{"--version"}, with([](Options& o) { o.version = true; })},
      // Options may follow the directories; a repeated option takes its last
      // value.
      {{"a", "-j", "2", "b", "-j", "3"}, with([](Options& o) {
         o.directories = {"a", "b"}, o.threads = 3;
       })},
      {{"-o", "first", "--output", "second"}, with([](Options& o) { o.report_name = "second"; })},
      // After "--" everything is a directory.
      {{"a", "--", "-x", "--help", "-o"}, with([](Options& o) {
         o.directories = {"a", "-x", "--help", "-o"};
       })},
      {{"./-x"}, with([](Options& o) { o.directories = {"./-x"}; })},
      // A lone "-" is no option.
      {{"-"}, with([](Options& o) { o.directories = {"-"}; })},
      // Bytes that are not UTF-8 pass untouched; the empty directory is left
      // to the run, which says it skips it.
      {{"\xFF\xFE", "", "-o", "\xFF.txt"}, with([](Options& o) {
         o.directories = {"\xFF\xFE", ""}, o.report_name = "\xFF.txt";
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const Parsed_options parsed = parse_options(c.arguments);
    EXPECT_EQ(parsed.error, "");
    expect_same(parsed.options, c.expected);
  }
}

TEST(ParseOptions, NamesWhatItDoesNotUnderstandInOneLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const Case cases[] = {
      {{"-z"}, "unknown option '-z'"},
      {{"a", "-x", "b"}, "unknown option '-x'"},
      {{"--bogus=1", "-y"}, "unknown option '--bogus'"},
      {{"--out", "r"}, "unknown option '--out'"},
      {{"-j", "0"}, "invalid value '0' for --threads: expected a whole number from 1 to 4096"},
      {{"-j", "x"}, "invalid value 'x' for --threads: expected a whole number from 1 to 4096"},
      {{"--threads=4097"}, "invalid value '4097' for --threads: expected a whole number from 1 to 4096"},
      {{"-j", "2.5"}, "invalid value '2.5' for --threads: expected a whole number from 1 to 4096"},
      {{"-j", " 2"}, "invalid value ' 2' for --threads: expected a whole number from 1 to 4096"},
      {{"--memo", "bogus"}, "invalid value 'bogus' for --memo: expected write, read, off or clear"},
      {{"--memo", "WRITE"}, "invalid value 'WRITE' for --memo: expected write, read, off or clear"},
      {{"--memo-min-size", "12Q"},
       "invalid value '12Q' for --memo-min-size: expected a number of bytes, optionally with K, M or G"},
      {{"--memo-min-size", ""},
       "invalid value '' for --memo-min-size: expected a number of bytes, optionally with K, M or G"},
      {{"-o", ""}, "invalid value '' for --output: expected a file name"},
      {{"--json", ""}, "invalid value '' for --json: expected a file name"},
      {{"-o"}, "--output: 1 required FILE missing"},
      {{"a", "--json"}, "--json: 1 required FILE missing"},
      {{"--help=yes"}, "help was given a disallowed flag override"},
      // A bad value wins over --help: the command line is wrong as a whole.
      {{"--help", "-j", "0"}, "invalid value '0' for --threads: expected a whole number from 1 to 4096"},
  };
  for (const Case& c : cases) {
    const Parsed_options parsed = parse_options(c.arguments);
    EXPECT_EQ(parsed.error, c.error) << testing::PrintToString(c.arguments);
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos);
  }
}

TEST(ParseSize, BytesOrUnitsOf1024WithoutOverflow) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"4096", 4096},
      {"007", 7},
      {"4K", 4096},
      {"4k", 4096},
      {"3M", 3u << 20},
      {"2G", std::uint64_t{2} << 30},
      {"0G", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"17179869183G", 17179869183ULL << 30},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"17179869184G", std::nullopt},  // 2^64
      {"", std::nullopt},
      {"K", std::nullopt},
      {"12Q", std::nullopt},
      {"1.5M", std::nullopt},
      {" 1", std::nullopt},
      {"1 K", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"4KB", std::nullopt},
      {"4KiB", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_size(c.text), c.size) << c.text;
}

// The option names in a help text, as "-o,--output" or "--json".
std::vector<std::string> option_names(const std::string& help) {
  static const std::regex option_line(R"(^  (-[-\w,]+))");
  std::vector<std::string> names;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, option_line)) names.push_back(match[1]);
  }
  return names;
}

TEST(HelpText, ListsEveryOptionInLinesOf80Columns) {
  const std::string help = help_text();
  EXPECT_EQ(help.rfind("Finds files", 0), 0u) << help;
  EXPECT_NE(help.find("\nUsage: twinseek [OPTIONS] [DIRECTORY...]\n"), std::string::npos) << help;
  EXPECT_EQ(option_names(help), (std::vector<std::string>{"-h,--help", "-V,--version", "-o,--output", "--json",
                                                          "-j,--threads", "--memo", "--memo-min-size"}));
  EXPECT_EQ(help.back(), '\n');
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST(VersionText, NamesTheProjectVersionAndTheLibraryLoaded) {
  EXPECT_EQ(version_text(), std::string("twinseek ") + TWINSEEK_VERSION + "\nSHA-512: OpenSSL libcrypto " +
                                OpenSSL_version(OPENSSL_VERSION_STRING) + "\n");
}

}  // namespace
