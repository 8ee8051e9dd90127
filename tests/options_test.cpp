// The command line: the options and their values, the texts of --help and
// --version, and what the built program does with each.
#include "options.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sha512_lanes.h"
#include "support/digest_here.h"
#include "support/test_support.h"

namespace {

// The options a case expects, from the defaults.
Options with(const std::function<void(Options&)>& change) {
  // Each case starts from the defaults and changes only the fields it names, so every other field
  // of the expected result still holds its default.
  Options options;
  change(options);
  return options;
}

// Compares field by field with EXPECT, not ASSERT, so one failing case shows each compared field
// that differs. The caller adds the arguments to the trace, since the values alone do not say
// which case failed.
void expect_same(const Options& got, const Options& expected) {
  EXPECT_EQ(got.directories, expected.directories);
  EXPECT_EQ(got.report_name, expected.report_name);
  EXPECT_EQ(got.json_name, expected.json_name);
  EXPECT_EQ(got.threads, expected.threads);
  EXPECT_EQ(got.memo, expected.memo);
  EXPECT_EQ(got.memo_min_size, expected.memo_min_size);
  EXPECT_EQ(got.hard_links, expected.hard_links);
  EXPECT_EQ(got.covered, expected.covered);
  EXPECT_EQ(got.help, expected.help);
  EXPECT_EQ(got.version, expected.version);
}

// The parsing cases build both sides from the same defaults, so a changed default would move both
// and go unnoticed there. This test holds the defaults as literal values; only the memo size is
// compared with its own constant.
TEST(ParseOptions, DefaultsAreTodaysRun) {
  const Options options;
  EXPECT_TRUE(options.directories.empty());
  EXPECT_EQ(options.report_name, "twinseek_results.txt");
  EXPECT_FALSE(options.json_name.has_value());
  // The command line cannot give 0, as -j takes 1 to 4096, so 0 can stand for "no number was asked
  // for".
  EXPECT_EQ(options.threads, 0u);
  EXPECT_EQ(options.memo, Memo_mode::write);
  EXPECT_EQ(options.memo_min_size, default_memo_min_size);
  // Links are one file, and the text report keeps its three kinds.
  EXPECT_FALSE(options.hard_links);
  EXPECT_FALSE(options.covered);
  EXPECT_FALSE(options.help);
  EXPECT_FALSE(options.version);
}

// The argument lists hold no program name: parse_options gets only what follows it. The forms
// covered are a value as the next argument, after "=", and joined to a short option, as in
// -or.txt. Each case is parsed on its own, so nothing carries over from the one before.
TEST(ParseOptions, TakesEveryOptionInItsForms) {
  struct Case {
    std::vector<std::string> arguments;
    Options expected;
  };
  const Case cases[] = {
      {{}, Options{}},
      {{"b", "a"}, with([](Options& o) {
         // Directories keep the order they were given in; b before a shows that they are not
         // sorted.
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
      {{"--reader", "one"}, with([](Options& o) { o.reader = Reader_mode::one; })},
      {{"--reader=all"}, with([](Options& o) { o.reader = Reader_mode::all; })},
      {{"--reader", "one", "--reader", "auto"}, with([](Options& o) { o.reader = Reader_mode::automatic; })},
      {{"--hard-links", "a"}, with([](Options& o) { o.hard_links = true, o.directories = {"a"}; })},
      {{"a", "--covered"}, with([](Options& o) { o.covered = true, o.directories = {"a"}; })},
      {{"--covered", "--hard-links"}, with([](Options& o) { o.covered = true, o.hard_links = true; })},
      {{"-h"}, with([](Options& o) { o.help = true; })},
      {{"--help", "a"}, with([](Options& o) { o.help = true, o.directories = {"a"}; })},
      {{"-V"}, with([](Options& o) { o.version = true; })},
      {{"--version"}, with([](Options& o) { o.version = true; })},
      // Options may follow the directories; a repeated option takes its last
      // value.
      {{"a", "-j", "2", "b", "-j", "3"}, with([](Options& o) {
         // -j 2 is replaced by -j 3, while the directories on both sides of the options are
         // gathered into one list, a then b.
         o.directories = {"a", "b"}, o.threads = 3;
       })},
      {{"-o", "first", "--output", "second"}, with([](Options& o) { o.report_name = "second"; })},
      // After "--" everything is a directory.
      {{"a", "--", "-x", "--help", "-o"}, with([](Options& o) {
         // Here --help leaves `help` false, and the final -o does not ask for a file name: both
         // are plain names by now.
         o.directories = {"a", "-x", "--help", "-o"};
       })},
      {{"./-x"}, with([](Options& o) { o.directories = {"./-x"}; })},
      // A lone "-" is no option.
      {{"-"}, with([](Options& o) { o.directories = {"-"}; })},
      // Bytes that are not UTF-8 pass untouched; the empty directory is left
      // to the run, which says it skips it.
      {{"\xFF\xFE", "", "-o", "\xFF.txt"}, with([](Options& o) {
         // An empty directory stays in the list as an element of its own, unlike an empty file
         // name for -o, which is refused as an invalid value.
         o.directories = {"\xFF\xFE", ""}, o.report_name = "\xFF.txt";
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const Parsed_options parsed = parse_options(c.arguments);
    // An empty error is how a successful parse shows, so it is checked along with the options
    // themselves.
    EXPECT_EQ(parsed.error, "");
    expect_same(parsed.options, c.expected);
  }
}

// The program prints the error after its own name and puts a hint on the line below, so the error
// has to fit on one line.
TEST(ParseOptions, NamesWhatItDoesNotUnderstandInOneLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The messages give the long name even when the short one was typed: -j 0 is reported for
  // --threads. Of several unknown options the first is named, without its value, so --bogus=1 -y
  // gives '--bogus'. Option names cannot be shortened: --out is not taken for --output. Values
  // must match exactly, so WRITE and a number with a leading space are refused.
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
      {{"--reader", "two"}, "invalid value 'two' for --reader: expected auto, one or all"},
      {{"--memo-min-size", "12Q"},
       "invalid value '12Q' for --memo-min-size: expected a number of bytes, optionally with K, M or G"},
      {{"--memo-min-size", ""},
       "invalid value '' for --memo-min-size: expected a number of bytes, optionally with K, M or G"},
      {{"-o", ""}, "invalid value '' for --output: expected a file name"},
      {{"--json", ""}, "invalid value '' for --json: expected a file name"},
      {{"-o"}, "--output: 1 required FILE missing"},
      {{"a", "--json"}, "--json: 1 required FILE missing"},
      {{"--help=yes"}, "help was given a disallowed flag override"},
      {{"--covered=no"}, "covered was given a disallowed flag override"},
      // A bad value wins over --help: the command line is wrong as a whole.
      {{"--help", "-j", "0"}, "invalid value '0' for --threads: expected a whole number from 1 to 4096"},
  };
  for (const Case& c : cases) {
    const Parsed_options parsed = parse_options(c.arguments);
    EXPECT_EQ(parsed.error, c.error) << testing::PrintToString(c.arguments);
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos);
  }
}

// An empty optional means the text was refused, which keeps "0", a valid size, apart from a text
// that is no size at all.
TEST(ParseSize, BytesOrUnitsOf1024WithoutOverflow) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> size;
  };
  // The limits lie at the edge of 64 bits. 17179869183 is 2^34 - 1, and G multiplies by 2^30,
  // giving 2^64 - 2^30, which fits; one more gives 2^64, which does not. Without a unit, 2^64 - 1
  // is the last number taken. The number of digits cannot decide this: 99999999999999999999 has 20
  // digits, just like the largest valid value.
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
  // An option line starts with exactly two spaces and a dash. The match ends at the first
  // character that is not a dash, a comma or a word character, so "  --memo-min-size SIZE" gives
  // "--memo-min-size". Lines indented further do not match, as their third character is a space.
  static const std::regex option_line(R"(^  (-[-\w,]+))");
  std::vector<std::string> names;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    // The match refers to the characters of `line`, so the name is copied into the list before the
    // next getline overwrites them.
    if (std::regex_search(line, match, option_line)) names.push_back(match[1]);
  }
  return names;
}

// The list of names is exact and in order, so an option added, removed or moved in the help has to
// be changed here as well.
TEST(HelpText, ListsEveryOptionInLinesOf80Columns) {
  const std::string help = help_text();
  // rfind with position 0 can match only at the very start, so this asks whether the text begins
  // with these words.
  EXPECT_EQ(help.rfind("Finds files", 0), 0u) << help;
  EXPECT_NE(help.find("\nUsage: twinseek [OPTIONS] [DIRECTORY...]\n"), std::string::npos) << help;
  EXPECT_EQ(option_names(help),
            (std::vector<std::string>{"-h,--help", "-V,--version", "-o,--output", "--json", "-j,--threads", "--memo",
                                      "--memo-min-size", "--reader", "--hard-links", "--covered"}));
  EXPECT_EQ(help.back(), '\n');
  std::istringstream lines(help);
  // getline drops the newline, so 80 is the length of the visible line. size() counts bytes, which
  // equals columns as long as the help is plain ASCII.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// The kernel --version names for several files at once: the widest this
// processor runs.
std::string lanes_line() { return "SHA-512 of several files at once: " + platform::sha512_lanes_name() + "\n"; }

// OpenSSL_version is a call into the library, so it gives the version of the one loaded at run
// time, which may differ from the headers this test was compiled with.
TEST(VersionText, NamesTheProjectVersionTheLibraryLoadedAndTheKernelInUse) {
  EXPECT_EQ(version_text(), std::string("twinseek ") + TWINSEEK_VERSION + "\nSHA-512: OpenSSL libcrypto " +
                                OpenSSL_version(OPENSSL_VERSION_STRING) + "\n" + lanes_line());
}

// The program's name as the build under test calls itself.
std::string program() { return under_wine() ? "twinseek.exe" : "twinseek"; }

// The directory holds two equal files, so a run that went on to scan after printing would have
// something to report.
TEST(OptionsEndToEnd, HelpAndVersionPrintOnlyTheirTextAndExitZero) {
  Temp_dir dir;
  dir.write("data/x.bin", "twice");
  dir.write("data/y.bin", "twice");
  // The last list asks for help and version together: help wins, and the version text is not
  // printed.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h", "data"}, {"data", "--help", "-V"}}) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const Run_result run = run_twinseek(arguments, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    if (under_wine()) {
      EXPECT_NE(run.out.find("\nUsage: twinseek.exe [OPTIONS] [DIRECTORY...]\n"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("  --memo-min-size SIZE  Accepted, with no effect on Windows\n"), std::string::npos)
          << run.out;
      // The Windows program shows another program name and another text for some options, so the
      // whole text cannot be compared with help_text() of this build. The option names and their
      // order must still agree.
      EXPECT_EQ(option_names(run.out), option_names(help_text()));
    } else {
      EXPECT_EQ(run.out, help_text());
    }
  }
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"-V"}, {"--version", "data"}}) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const Run_result run = run_twinseek(arguments, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The program run under Wine hashes with the system's own provider, while this test is linked
    // with OpenSSL, so the expected provider depends on which program is run.
    const std::string provider =
        under_wine() ? "Windows CNG" : std::string("OpenSSL libcrypto ") + OpenSSL_version(OPENSSL_VERSION_STRING);
    EXPECT_EQ(run.out, program() + " " + TWINSEEK_VERSION + "\nSHA-512: " + provider + "\n" + lanes_line());
  }
  // Nothing was scanned, nothing written.
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "<missing>");
  if (!under_wine()) {
    EXPECT_EQ(get_xattr(dir / "data/x.bin", "user.TWS_PART_SHA512"), "<absent>");
  }
}

TEST(OptionsEndToEnd, ACommandLineNotUnderstoodExitsTwoAndTouchesNothing) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // In the last four cases the two reports meet in one file in different ways. The first clashes
  // with the default report name, with no -o given. The next two reach r.txt, which does not exist
  // yet, by way of data and "..", so the paths themselves must be resolved. In the last, both
  // names exist and differ, and only the identity of the file shows that they are one. The message
  // repeats the --json name as typed.
  const Case cases[] = {
      {{"-z", "data"}, "unknown option '-z'"},
      {{"data", "-x"}, "unknown option '-x'"},
      {{"-j", "0", "data"}, "invalid value '0' for --threads: expected a whole number from 1 to 4096"},
      {{"data", "-j", "x"}, "invalid value 'x' for --threads: expected a whole number from 1 to 4096"},
      {{"--memo", "bogus", "data"}, "invalid value 'bogus' for --memo: expected write, read, off or clear"},
      {{"--memo-min-size", "12Q", "data"},
       "invalid value '12Q' for --memo-min-size: expected a number of bytes, optionally with K, M or G"},
      {{"data", "--json"}, "--json: 1 required FILE missing"},
      // An empty value is no file name, and takes no other argument for one.
      {{"--json=", "data"}, "invalid value '' for --json: expected a file name"},
      {{"--json", "", "data"}, "invalid value '' for --json: expected a file name"},
      {{"--output=", "data"}, "invalid value '' for --output: expected a file name"},
      // Both reports in one file: the JSON would be written over the text.
      {{"--json", "twinseek_results.txt", "data"}, "-o and --json name the same file: twinseek_results.txt"},
      {{"-o", "r.txt", "--json", "./data/../r.txt", "data"}, "-o and --json name the same file: ./data/../r.txt"},
      {{"-o", "r.txt", "--json", "data//..//r.txt", "data"}, "-o and --json name the same file: data//..//r.txt"},
      {{"-o", "twinseek_results.txt", "--json", "hard_link.txt", "data"},
       "-o and --json name the same file: hard_link.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    // A new directory for each case, so a report damaged by one case cannot hide or cause a
    // failure in the next.
    Temp_dir dir;
    dir.write("data/x.bin", "twice");
    dir.write("data/y.bin", "twice");
    dir.write("twinseek_results.txt", "the report of an earlier run\n");
    // Made for every case, though only the last names it; it gives the earlier report a second
    // name.
    std::filesystem::create_hard_link(dir / "twinseek_results.txt", dir / "hard_link.txt");
    const Run_result run = run_twinseek(c.arguments, dir.path());
    EXPECT_EQ(run.status, 2);
    // Not even the banner is printed: the command line is judged before anything else reaches
    // standard output.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, program() + ": " + c.error + "\nTry '" + program() + " --help' for more information.\n");
    // Opening the report for writing would already have emptied it, so the old text shows that the
    // refusal came before that.
    EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "the report of an earlier run\n");
    if (!under_wine()) {
      EXPECT_EQ(get_xattr(dir / "data/x.bin", "user.TWS_PART_SHA512"), "<absent>");
    }
  }
}

TEST(OptionsEndToEnd, OutputNamesTheReportFileAndTheFinalLine) {
  Temp_dir dir;
  // The run is started in path(), but the paths it shows are built on the resolved directory, so
  // the expected ones start from real_path().
  const std::string base = dir.real_path();
  dir.write("data/x.bin", "twice");
  dir.write("data/y.bin", "twice");
  dir.make_dir("elsewhere");
  // "twice" has five bytes, hence size 5. The report does not depend on where it is written, so
  // one expected text serves all the cases.
  const std::string report = report_bytes("* results:\n* equal files (size 5)\n" +
                                          shown_lines({base + "data/x.bin", base + "data/y.bin"}) + "\n");
  struct Case {
    std::string argument;  // as given to -o
    std::string file;      // where the report lands
  };
  const Case cases[] = {
      {"mine.txt", dir / "mine.txt"},
      {shown_path("elsewhere/r.txt"), dir / "elsewhere/r.txt"},
      {shown_path(dir / "elsewhere/absolute.txt"), dir / "elsewhere/absolute.txt"},
  };
  // The cases share one tree. The reports land outside data, so an earlier one is not scanned by a
  // later run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const Run_result run = run_twinseek({"-o", c.argument, "data"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string listed = "starting with these directories:\n" + shown_lines({base + "data/"});
    // The final line repeats the -o argument as it was typed, not the full path of the file that
    // was written.
    EXPECT_EQ(after_banner(run.out), listed +
                                         "(Stage 1/3) Scanning file tree\n"
                                         "(Stage 2/3) Computing partial filehashes\n"
                                         "(Stage 3/3) Computing full filehashes\n"
                                         "Results saved into " +
                                         c.argument + " file\n");
    EXPECT_EQ(read_file(c.file), report);
  }
  // -o replaces the default name; it does not add a second report beside it.
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "<missing>");
}

TEST(OptionsEndToEnd, ADirectoryNamedLikeAnOptionAfterDoubleDashOrAsDotSlash) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  dir.write("-x/a.bin", "twice");
  dir.write("-x/b.bin", "twice");
  struct Case {
    std::vector<std::string> arguments;
    std::string listed;  // the starting directory as the run shows it
  };
  // The leading "./" is kept in the listed directory and in every path below it: the starting
  // directory is made absolute but not shortened.
  const Case cases[] = {
      {{"--", "-x"}, base + "-x/"},
      {{shown_path("./-x")}, base + "./-x/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const Run_result run = run_twinseek(c.arguments, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(after_banner(run.out), console_of_run(shown_lines({c.listed})));
    // Both runs write to the same report file, but their paths differ by the "./", so a report
    // left over from the first case would not pass for the second.
    EXPECT_EQ(read_file(dir / "twinseek_results.txt"),
              report_bytes("* results:\n* equal files (size 5)\n" +
                           shown_lines({c.listed + "a.bin", c.listed + "b.bin"}) + "\n"));
  }
}

// Leaving out the directory is not treated as an error: the status is 0, not 2, and the usage goes
// to standard output. The report named by -o is not created.
TEST(OptionsEndToEnd, OptionsWithoutADirectoryGiveTheUsage) {
  Temp_dir dir;
  const Run_result run = run_twinseek({"-o", "r.txt", "-j", "2"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(after_banner(run.out), usage_lines());
  EXPECT_EQ(read_file(dir / "r.txt"), "<missing>");
}

// A tree of two equal files of 3,000 bytes and two of 5,000, all written
// long ago, run on from its own directory.
struct Memo_tree {
  Temp_dir dir;
  // Initialized from `dir`, so it must stay declared after it: members are initialized in the
  // order of their declaration.
  std::string base = dir.real_path();
  Memo_tree() {
    const std::string small = random_bytes(3000, 1);
    const std::string large = random_bytes(5000, 2);
    dir.write("t/a", small);
    dir.write("t/b", small);
    dir.write("t/c", large);
    dir.write("t/d", large);
    // Writing gives a file a new time, so the files are aged only after the last write.
    age_files(dir);
  }
  // Files of any size keep their digests, as these small ones need, unless
  // `options` say otherwise.
  Run_result run(std::vector<std::string> options) const {
    // `options` is a copy and can be changed freely. The default goes in front because the last
    // value wins: an option spelled --memo-min-size=4K is not found by this search, yet it still
    // overrides the 0.
    if (std::find(options.begin(), options.end(), "--memo-min-size") == options.end()) {
      options.insert(options.begin(), {"--memo-min-size", "0"});
    }
    options.push_back("t");
    return run_twinseek(options, dir.path());
  }
  // A file may hold a record of its partial digest or of its full one, so either counts, and false
  // means that it has neither.
  bool tagged(const std::string& name) const {
    return get_xattr(dir / ("t/" + name), memo_attribute("TWS_FULL_SHA512")) != "<absent>" ||
           get_xattr(dir / ("t/" + name), memo_attribute("TWS_PART_SHA512")) != "<absent>";
  }
  // b gets other bytes of its size behind its old time: only a read tells.
  void change_b_behind_its_time() const {
    // The size stays at 3,000 bytes, so neither size nor time gives the change away. A record made
    // before it still says that b equals a, and the next report shows whether the run believed the
    // record or read the file.
    dir.write("t/b", random_bytes(3000, 3));
    age_files(dir);
  }
  // The group of larger files comes first. The text is built with plain newlines and unconverted
  // paths, which is enough because the tests that use it are skipped under Wine.
  std::string report_with_b_equal() const {
    return "* results:\n* equal files (size ~5k)\n" + base + "t/c\n" + base + "t/d\n\n* equal files (size ~3k)\n" +
           base + "t/a\n" + base + "t/b\n\n";
  }
  // Without b, a has no equal left, so the whole 3,000-byte group is gone and not just one line of
  // it.
  std::string report_without_b() const {
    return "* results:\n* equal files (size ~5k)\n" + base + "t/c\n" + base + "t/d\n\n";
  }
};

TEST(OptionsEndToEnd, MemoModesReadAndWriteWhatTheySay) {
  if (under_wine()) GTEST_SKIP() << "the memo is in attributes Wine does not keep";
  {
    SCOPED_TRACE("read: fresh records are taken, none is written");
    Memo_tree tree;
    // There are no records yet, so this run has to compute its digests itself; that a stays
    // untagged shows that it kept none of them.
    ASSERT_EQ(tree.run({"--memo", "read"}).status, 0);
    EXPECT_FALSE(tree.tagged("a"));
    ASSERT_EQ(tree.run({}).status, 0);
    EXPECT_TRUE(tree.tagged("a"));
    tree.change_b_behind_its_time();
    ASSERT_EQ(tree.run({"--memo", "read"}).status, 0);
    // b no longer equals a, yet it must be listed. That outdated answer is the proof that the
    // record was taken in place of the file's bytes.
    EXPECT_EQ(read_file(tree.dir / "twinseek_results.txt"), tree.report_with_b_equal());
  }
  {
    SCOPED_TRACE("off: records neither taken nor written");
    Memo_tree tree;
    ASSERT_EQ(tree.run({}).status, 0);
    tree.change_b_behind_its_time();
    tree.dir.write("t/e", "new");
    age_files(tree.dir);
    ASSERT_EQ(tree.run({"--memo", "off"}).status, 0);
    // The same change as in the block above, with the opposite result: records lie on both files,
    // but b is read again and drops out.
    EXPECT_EQ(read_file(tree.dir / "twinseek_results.txt"), tree.report_without_b());
    EXPECT_FALSE(tree.tagged("e"));
  }
  {
    SCOPED_TRACE("--memo-min-size: smaller files neither take nor get one");
    Memo_tree tree;
    // 4K is 4,096 bytes, between the two sizes in the tree: a with 3,000 stays without a record, c
    // with 5,000 gets one.
    ASSERT_EQ(tree.run({"--memo-min-size", "4K"}).status, 0);
    EXPECT_FALSE(tree.tagged("a"));
    EXPECT_TRUE(tree.tagged("c"));
  }
  {
    SCOPED_TRACE("by default, files under 16 KiB neither take nor get one");
    Memo_tree tree;
    const std::string bytes = random_bytes(16 * 1024, 3);
    tree.dir.write("t/e", bytes);
    tree.dir.write("t/f", bytes);
    // One byte fewer gives 16,383, just under the limit, while e and f have exactly 16,384. The
    // limit itself therefore counts as large enough. g and h equal each other, so they form a
    // group of their own.
    tree.dir.write("t/g", bytes.substr(1));
    tree.dir.write("t/h", bytes.substr(1));
    age_files(tree.dir);
    // Started directly, since Memo_tree::run would add --memo-min-size 0 and the default would not
    // be tested.
    ASSERT_EQ(run_twinseek({"t"}, tree.dir.path()).status, 0);
    for (const char* name : {"a", "c", "g", "h"}) EXPECT_FALSE(tree.tagged(name)) << name;
    for (const char* name : {"e", "f"}) EXPECT_TRUE(tree.tagged(name)) << name;
  }
}

TEST(OptionsEndToEnd, MemoClearRemovesTheRecordsAndTouchesNoReport) {
  if (under_wine()) GTEST_SKIP() << "the memo is in attributes Wine does not keep";
  Memo_tree tree;
  ASSERT_EQ(tree.run({}).status, 0);
  ASSERT_TRUE(tree.tagged("a"));
  // Replaces the report of the run above, so that any report written by the clearing run would
  // show as a change.
  tree.dir.write("twinseek_results.txt", "an earlier report\n");
  const Run_result run = tree.run({"--memo", "clear"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The run ends after the first stage, since nothing needs hashing. Each of the four files held
  // one record, hence 4 from 4.
  EXPECT_EQ(after_banner(run.out), "starting with these directories:\n" + tree.base +
                                       "t/\n(Stage 1/3) Scanning file tree\nRemoved 4 memo records from 4 files\n");
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_FALSE(tree.tagged(name)) << name;
  EXPECT_EQ(read_file(tree.dir / "twinseek_results.txt"), "an earlier report\n");

  // A starting directory that cannot be scanned: the others are cleared,
  // and the exit status says one was not.
  ASSERT_EQ(tree.run({}).status, 0);
  // Called directly because two directories are needed. No --memo-min-size is given either, and
  // the records of these files under 16 KiB are removed all the same: the limit does not hold back
  // clearing.
  const Run_result with_missing = run_twinseek({"--memo", "clear", "t", "missing"}, tree.dir.path());
  // 4 is neither the 0 of a full success nor the 2 of a bad command line: the work was done, but
  // not for every directory.
  EXPECT_EQ(with_missing.status, 4);
  EXPECT_NE(with_missing.out.find("Removed 4 memo records from 4 files\n"), std::string::npos) << with_missing.out;
  // "missing" was given as a relative name; the message shows it as an absolute path with a
  // separator at the end.
  EXPECT_EQ(with_missing.err, "cannot change directory to [" + tree.base + "missing/]\nNo such file or directory\n");
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_FALSE(tree.tagged(name)) << name;
}

}  // namespace
