// The JSON report: names that round-trip whatever their bytes, the entries in
// the order of the text report, and the file a run writes with --json.
#include "json_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "name_set.h"
#include "report.h"
#include "support/digest_here.h"
#include "support/test_support.h"

namespace {

using json = nlohmann::json;

// The writer hands its text over in pieces, and they are joined here in the order they come, so
// the tests compare whole documents however the text is cut.
std::string whole_json_report(const Findings& findings, const Run_facts& run) {
  std::string text;
  write_json_report(findings, run, [&](std::string_view piece) { text += piece; });
  return text;
}

// The text made a piece at a time is the document nlohmann dumps whole, byte
// for byte: what programs and people read stays what it was.
void expect_dumped_whole(const std::string& text) {
  // ordered_json keeps members in the order they are read, while plain json would sort them by key
  // and so change the text. dump() ends without a line break, hence the one added. A text that is
  // not JSON makes parse throw, which fails the test as well.
  EXPECT_EQ(text, nlohmann::ordered_json::parse(text).dump(2) + "\n");
}

TEST(JsonOfName, UnicodeTextIsAStringAnythingElseItsBytesInHex) {
  struct Case {
    std::string bytes;
    json expected;
  };
  // One bad byte sends the whole name to hex, two digits a byte: "/d/\xFF\xFE.bin" is nine bytes
  // and gives eighteen digits, its readable letters included. C3 alone is a lead byte with nothing
  // after it, and C0 AF is an overlong form of "/", which UTF-8 forbids.
  const Case cases[] = {
      {"", ""},
      {"/data/a.txt", "/data/a.txt"},
      {"/d/caf\xC3\xA9/\xF0\x9F\x98\x80", "/d/caf\xC3\xA9/\xF0\x9F\x98\x80"},
      {"line\nbreak\t\"quoted\"\\", "line\nbreak\t\"quoted\"\\"},
      {"/d/\xFF\xFE.bin", {{"hex", "2f642ffffe2e62696e"}}},
      {"\xC3", {{"hex", "c3"}}},
      {"\xED\xA0\x80", {{"hex", "eda080"}}},  // an encoded surrogate is not UTF-8
      {"\xC0\xAF", {{"hex", "c0af"}}},
  };
  // The failure message dumps the expected value, not the name's bytes, since dump() throws on a
  // string that is not UTF-8.
  for (const Case& c : cases) EXPECT_EQ(json(json_of_name_bytes(c.bytes)), c.expected) << c.expected.dump();
}

TEST(JsonOfName, Utf16IsAStringUnlessASurrogateIsAloneThenItsUnitsInHex) {
  struct Case {
    std::u16string units;
    json expected;
  };
  const Case cases[] = {
      {u"C:\\data\\a.txt", "C:\\data\\a.txt"},
      {u"caf\u00E9\U0001F600", "caf\xC3\xA9\xF0\x9F\x98\x80"},
      {std::u16string{u'a', 0xD83D}, {{"hex", "0061d83d"}}},
      {std::u16string{0xDE00, 0xD83D}, {{"hex", "de00d83d"}}},
      {std::u16string{0xFFFF, 0x00E9, 0xDC00}, {{"hex", "ffff00e9dc00"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(json(json_of_name_units(c.units)), c.expected) << c.expected.dump();
}

// The total is passed on as given, not added up from the results, so a test that leaves it out
// expects 0 whatever its entries free.
std::string json_text(const Results& results, std::uint64_t reclaimable_total = 0) {
  return without_run_section(whole_json_report(Findings{results, reclaimable_total}, Run_facts{}));
}

TEST(WriteJsonReport, NoFindingsGiveAnEmptyList) {
  const std::string text = json_text(Results{});
  EXPECT_EQ(json::parse(text), json::parse(R"({"findings": [], "reclaimable_total": 0})"));
  // An empty text would already have made parse throw, so back() has a character to read.
  EXPECT_EQ(text.back(), '\n');
}

// The input is deliberately out of order: sizes go in as 7, 12000000, 5000, directories as /b/
// before /a/, and the name with byte FF ahead of a.txt. The report must give the largest size
// first and paths in byte order, where FF comes after any letter.
TEST(WriteJsonReport, EntriesInTheOrderOfTheTextReportWithTheirDigestsAndTheSpaceToReclaim) {
  const std::string d1(128, '1'), d2(128, '2'), d3(128, '3'), d4(128, '4');
  Results results;
  // Three names, but a.txt and b.txt are links to one file, so the entry frees one copy, 7 bytes
  // and not 14.
  results[7].insert(Equal_group{
      false, 7, {"/n/\xFF.txt", "/n/a.txt", "/n/b.txt"}, digest_of_text(d1), 7, {{"/n/a.txt", "/n/b.txt"}}});
  // Two of the three common files carry a digest, and "copies" must hold just those two, keyed by
  // digest.
  results[12000000].insert(Common_files_group{
      {"/b/", "/a/"},
      {"p1.jpg", "p2.jpg", "p3.jpg"},
      12000000,
      {{digest_of_text(d3), {"/a/p1.jpg", "/b/p1.jpg"}}, {digest_of_text(d2), {"/a/p2.jpg", "/b/p2.jpg"}}},
      6000000,
      {}});
  results[5000].insert(Equal_group{true, 5000, {"/z/", "/y/"}, digest_of_text(d4), 5000, {}});
  // Under one size after the other kinds.
  results[5000].insert(Covered_directory{5000, "/c/", {{"/y/", 3000}, {"/x/", 2000}}});
  // The entries' own figures add up to 6010007, as the two of 5000 bytes both count there.
  // Expecting 6005007 shows that the report writes the total it is given and does not sum the
  // entries.
  const std::string text = json_text(results, 6005007);
  // Nested braces of two strings make an object: {{"hex", "..."}} relies on that, while "links"
  // needs json::array, or the pair of paths would become a member "/n/a.txt" with the value
  // "/n/b.txt".
  const json expected = {
      {"findings",
       {
           {{"kind", "common_files"},
            {"size", 12000000},
            {"reclaimable", 6000000},
            {"directories", {"/a/", "/b/"}},
            {"files", {"p1.jpg", "p2.jpg", "p3.jpg"}},
            {"copies", {{d2, {"/a/p2.jpg", "/b/p2.jpg"}}, {d3, {"/a/p1.jpg", "/b/p1.jpg"}}}}},
           {{"kind", "equal_directories"},
            {"size", 5000},
            {"reclaimable", 5000},
            {"digest", d4},
            {"paths", {"/y/", "/z/"}}},
           {{"kind", "covered_directory"},
            {"size", 5000},
            {"reclaimable", 5000},
            {"path", "/c/"},
            {"copies_in", {{{"path", "/y/"}, {"bytes", 3000}}, {{"path", "/x/"}, {"bytes", 2000}}}}},
           {{"kind", "equal_files"},
            {"size", 7},
            {"reclaimable", 7},
            {"digest", d1},
            {"paths", {"/n/a.txt", "/n/b.txt", {{"hex", "2f6e2fff2e747874"}}}},
            {"links", json::array({json::array({"/n/a.txt", "/n/b.txt"})})}},
       }},
      {"reclaimable_total", 6005007},
  };
  // Equality of json values ignores the order of an object's members. That order is checked by the
  // positions in the text further down.
  EXPECT_EQ(json::parse(text), expected) << text;
  // json_text has cut the run section off, so the layout check takes the report whole, with
  // default run facts.
  expect_dumped_whole(whole_json_report(Findings{results, 6005007}, Run_facts{}));
  // Each entry opens with its kind, then its size and what it frees, for a
  // person reading the file; the total follows the findings.
  EXPECT_LT(text.find("\"kind\": \"common_files\""), text.find("\"size\": 12000000"));
  EXPECT_LT(text.find("\"size\": 12000000"), text.find("\"reclaimable\": 6000000"));
  EXPECT_LT(text.find("\"reclaimable\": 6000000"), text.find("\"directories\""));
  EXPECT_LT(text.find("\"findings\""), text.find("\"reclaimable_total\""));
}

TEST(WriteJsonReport, TheRunSectionFollowsTheTotal) {
  Run_facts run;
  run.version = "9.8.7";
  run.workers = 3;
  run.memo = "read";
  run.files_scanned = 120;
  run.bytes_read = 4096;
  run.memo_records_read = 7;
  run.memo_records_written = 2;
  // These fractions are exact in binary, so they come back from the text equal and need no
  // tolerance.
  run.stage_seconds = Stage_seconds{0.5, 0.25, 1.5, 0.125};
  struct Case {
    Reader_facts reader;
    json expected;
  };
  // The flag that opens Reader_facts gives the mode, "one" for true and "all" for false. A time
  // that was not measured must appear as null, not be left out.
  const Case cases[] = {
      {Reader_facts{true, Reader_chosen_by::option, std::nullopt},
       {{"mode", "one"}, {"chosen_by", "option"}, {"scattered_read_ms", nullptr}}},
      {Reader_facts{false, Reader_chosen_by::measured, 0.125},
       {{"mode", "all"}, {"chosen_by", "measured"}, {"scattered_read_ms", 0.125}}},
      {Reader_facts{true, Reader_chosen_by::rotational_flag, std::nullopt},
       {{"mode", "one"}, {"chosen_by", "rotational flag"}, {"scattered_read_ms", nullptr}}},
  };
  for (const Case& c : cases) {
    run.reader = c.reader;
    const std::string text = whole_json_report(Findings{Results{}, 0}, run);
    // The empty list is spelled json::array() because empty braces would not make an array.
    const json expected = {
        {"findings", json::array()},
        {"reclaimable_total", 0},
        {"run",
         {{"version", "9.8.7"},
          {"workers", 3},
          {"reader", c.expected},
          {"memo", "read"},
          {"files_scanned", 120},
          {"bytes_read", 4096},
          {"memo_records_read", 7},
          {"memo_records_written", 2},
          {"stage_seconds", {{"scan", 0.5}, {"partial", 0.25}, {"full", 1.5}, {"findings", 0.125}}}}}};
    EXPECT_EQ(json::parse(text), expected) << text;
    expect_dumped_whole(text);
    EXPECT_LT(text.find("\"reclaimable_total\""), text.find("\"run\""));
    EXPECT_LT(text.find("\"version\""), text.find("\"stage_seconds\""));
    // Cutting the run section must also take the comma before it: what remains is exactly a report
    // that ends with its total.
    EXPECT_EQ(without_run_section(text), "{\n  \"findings\": [],\n  \"reclaimable_total\": 0\n}\n");
  }
}

// The three runs share one directory and must stay in this order: the second takes the digests the
// first left beside the files, and the third shows that they are passed over when told so.
TEST(JsonReportEndToEnd, TheRunSectionTellsWhatEachRunRead) {
  Temp_dir dir;
  const std::string content = random_bytes(20000, 8);
  dir.write("t/a", content);
  dir.write("t/b", content);
  dir.write("t/c", random_bytes(20000, 9));
  dir.write("t/d", random_bytes(100, 10));
  age_files(dir);
  // Each run overwrites findings.json, so the section is parsed and returned before the next run
  // starts. The status is checked with EXPECT because ASSERT returns without a value, which a
  // lambda with a result does not allow.
  const auto run_section = [&](const std::vector<std::string>& options) {
    std::vector<std::string> arguments = options;
    // Files of any size keep their digests, as these small ones need.
    arguments.insert(arguments.end(), {"--memo-min-size", "0", "--json", "findings.json", "-j", "2", "t"});
    const Run_result run = run_twinseek(arguments, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    return json::parse(read_file(dir / "findings.json")).at("run");
  };
  // The first run reads the three files of one size and keeps their digests.
  const json first = run_section({});
  EXPECT_EQ(first.at("workers"), 2);
  EXPECT_EQ(first.at("memo"), "write");
  EXPECT_EQ(first.at("files_scanned"), 4);
  // The partial digests' two ends of each file, and the pair read whole.
  EXPECT_EQ(first.at("bytes_read"), 3 * 1024 + 2 * 20000);
  EXPECT_EQ(first.at("memo_records_read"), 0);
  // Wine keeps no streams beside the files it maps.
  const bool memos_kept = !under_wine();
  // Three partial digests and two full ones, one record for each digest computed.
  EXPECT_EQ(first.at("memo_records_written"), memos_kept ? 3 + 2 : 0);
  // Under Wine the value is compared with itself, so any choice passes as long as the member is
  // there.
  EXPECT_EQ(first.at("reader").at("chosen_by"), under_wine() ? first.at("reader").at("chosen_by") : "measured");
  // Times differ from run to run, so the test asks just that each stage is present, as at() throws
  // otherwise, and not negative.
  for (const char* stage : {"scan", "partial", "full", "findings"}) EXPECT_GE(first.at("stage_seconds").at(stage), 0);
  // The second takes them all and reads nothing.
  const json second = run_section({});
  if (memos_kept) {
    EXPECT_EQ(second.at("bytes_read"), 0);
    EXPECT_EQ(second.at("memo_records_read"), 3 + 2);
    EXPECT_EQ(second.at("memo_records_written"), 0);
  } else {
    EXPECT_EQ(second.at("bytes_read"), first.at("bytes_read"));
  }
  const json forced = run_section({"--reader", "one", "--memo", "off"});
  EXPECT_EQ(forced.at("reader"), json({{"mode", "one"}, {"chosen_by", "option"}, {"scattered_read_ms", nullptr}}));
  EXPECT_EQ(forced.at("memo"), "off");
  // Where memos are kept, the five records of the first run still exist, so 0 means that "off"
  // stops reading them too.
  EXPECT_EQ(forced.at("memo_records_read"), 0);
}

// The size is 2^64 - 1. A double has 53 bits of precision and would round it to 2^64, so the
// number must be written and parsed as an integer throughout.
TEST(WriteJsonReport, SizesBeyond53BitsStayExact) {
  const std::uint64_t size = 18446744073709551615ULL;
  Results results;
  results[size].insert(Equal_group{true, size, {"/a/", "/b/"}, digest_of_text(std::string(128, 'f')), size, {}});
  EXPECT_EQ(json::parse(json_text(results))["findings"][0]["size"].get<std::uint64_t>(), size);
}

// The literal of the first name is split after \x9b because a hex escape swallows every hex digit
// that follows, and "2J" begins with one. Its last character, U+2067, is a right-to-left isolate.
TEST(WriteJsonReport, WhatSteersATerminalIsEscapedAndParsesBackToTheSameNames) {
  // CSI (U+009B), NEL (U+0085), the line separator and a right-to-left
  // override, beside text that stays as it is.
  const std::string steering =
      "/s/\xc2\x9b"
      "2J\xc2\x85\xe2\x80\xa8\xe2\x80\xae\xe2\x81\xa7";
  // The euro sign starts with byte E2, as the line separator and the override do, so escaping has
  // to go by the whole character and not by its first byte.
  const std::string plain = "/s/caf\xc3\xa9 \xe2\x82\xac";
  Results results;
  results[9].insert(Equal_group{false, 9, {steering, plain}, digest_of_text(std::string(128, 'e')), 9, {}});
  const std::string text = json_text(results);
  // The doubled backslash searches for the six characters of the escape as they stand in the file,
  // with lower-case digits.
  for (const char* escape : {"\\u009b", "\\u0085", "\\u2028", "\\u202e", "\\u2067"}) {
    EXPECT_NE(text.find(escape), std::string::npos) << escape << " in " << text;
  }
  for (const char* raw : {"\xc2\x9b", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xae", "\xe2\x81\xa7"}) {
    EXPECT_EQ(text.find(raw), std::string::npos);
  }
  EXPECT_NE(text.find(plain), std::string::npos);
  // The plain name comes first although it was given second: after "/s/", 'c' is 63 and the other
  // name goes on with C2.
  EXPECT_EQ(json::parse(text)["findings"][0]["paths"], json({plain, steering}));
}

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char byte : bytes) {
    // char may be signed, and byte E9 would then be negative and index before the table. As
    // unsigned char it gives 14 and 9, "e9".
    hex += digits[static_cast<unsigned char>(byte) >> 4];
    hex += digits[static_cast<unsigned char>(byte) & 15];
  }
  return hex;
}

// A name of the JSON report back in its bytes: the string, or the bytes its
// "hex" member spells.
std::string name_bytes(const json& name) {
  if (name.is_string()) return name.get<std::string>();
  const std::string hex = name.at("hex").get<std::string>();
  std::string bytes;
  // Takes two digits a byte, undoing hex_of: "e9" becomes 233, byte E9. An odd last digit would be
  // dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// The names one per line, as the text report shows them: with their control
// characters escaped, where the JSON report holds every byte.
std::string names_as_lines(const json& names) {
  std::string lines;
  for (const json& name : names) lines += shown_name(name_bytes(name)) + "\n";
  return lines;
}

// The text report with its covered directories as the JSON report's entries
// say it should read: the two must tell the same findings in the same order.
std::string text_report_from_json(const json& report) {
  std::string text = "* results:\n";
  for (const json& entry : report.at("findings")) {
    const std::string kind = entry.at("kind");
    // The text report rounds sizes and the JSON keeps them exact, so the comparison can go from
    // JSON to text but not back.
    const std::string size = approx_size_text(entry.at("size").get<std::uint64_t>());
    if (kind == "covered_directory") {
      std::string copies_in;
      std::size_t listed = 0;
      for (const json& dir : entry.at("copies_in")) {
        // The count goes on past the third directory while the lines stop there: with five
        // directories three are listed and the rest become "... and 2 more".
        if (listed++ < 3) copies_in += shown_name(name_bytes(dir.at("path"))) + "\n";
      }
      if (listed > 3) copies_in += "... and " + std::to_string(listed - 3) + " more\n";
      text += "* covered directory (" + size + ")\n" + shown_name(name_bytes(entry.at("path"))) + "\n** copies in:\n" +
              copies_in + "\n";
    } else if (kind == "common_files") {
      text += "* common files in directories (" + size + ")\n** directories:\n" +
              names_as_lines(entry.at("directories")) + "** files:\n" + names_as_lines(entry.at("files")) + "\n";
    } else {
      text += std::string("* equal ") + (kind == "equal_files" ? "files" : "directories") + " (size " + size + ")\n" +
              names_as_lines(entry.at("paths")) + "\n";
    }
  }
  return text;
}

// Four findings come out, by size: the common files and the covered directory at 9300 bytes, the
// odd-named pair at 5000 and the two trees at 700. The text report is then rebuilt from the JSON
// and must match the file byte for byte.
TEST(JsonReportEndToEnd, TellsWhatTheTextReportTellsAndEveryNameExactly) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  // Common files in a/ and b/; equal files under odd names; two equal trees.
  const std::string p1 = random_bytes(3000, 1), p2 = random_bytes(3100, 2), p3 = random_bytes(3200, 3);
  for (const char* top : {"a/", "b/"}) {
    dir.write(std::string(top) + "p1.jpg", p1);
    dir.write(std::string(top) + "p2.jpg", p2);
    dir.write(std::string(top) + "p3.jpg", p3);
  }
  dir.write("b/only-here.txt", "keeps a/ and b/ from being equal as a whole");
  const std::string twice = random_bytes(5000, 4);
  // Wine cannot pass a name that is not UTF-8 through, and leaves out one
  // with a line break.
  const std::string odd_name = under_wine() ? "caf\xC3\xA9.bin" : "caf\xE9.bin";
  const std::string broken_name = under_wine() ? "\xE2\x82\xAC.bin" : "line\nbreak.bin";
  dir.write("c/" + broken_name, twice);
  dir.write("c/" + odd_name, twice);
  const std::string tree = random_bytes(700, 5);
  dir.write("c/t1/x/leaf", tree);
  dir.write("c/t2/x/leaf", tree);

  const Run_result run = run_twinseek({"--json", "findings.json", "--covered", "a", "b", "c"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(after_banner(run.out), "starting with these directories:\n" +
                                       shown_lines({base + "a/", base + "b/", base + "c/"}) +
                                       "(Stage 1/3) Scanning file tree\n"
                                       "(Stage 2/3) Computing partial filehashes\n"
                                       "(Stage 3/3) Computing full filehashes\n"
                                       "JSON findings saved into findings.json file\n"
                                       "Results saved into twinseek_results.txt file\n");
  const std::string report = read_file(dir / "twinseek_results.txt");
  const json findings = json::parse(without_run_section(read_file(dir / "findings.json")));
  EXPECT_EQ(report_bytes(text_report_from_json(findings)), report);
  // Fatal, because the entries are taken by index below, and operator[] on a const array does not
  // check its bounds.
  ASSERT_EQ(findings.at("findings").size(), 4u) << findings.dump(2);

  const json& common = findings["findings"][0];
  EXPECT_EQ(common.at("kind"), "common_files");
  json copies = json::object();
  // The keys come from the reference SHA-512 of the contents, so the digests in the report are
  // checked against a second computation.
  for (const auto& [content, name] : {std::pair{p1, "p1.jpg"}, {p2, "p2.jpg"}, {p3, "p3.jpg"}}) {
    copies[reference_sha512(content)] = {shown_path(base + "a/" + name), shown_path(base + "b/" + name)};
  }
  EXPECT_EQ(common.at("copies"), copies);

  // Each of a/'s files has a copy in b/.
  const json& covered = findings["findings"][1];
  // 9300 is 3000 + 3100 + 3200, the whole of a/. b/ has no such entry, as only-here.txt has no
  // copy elsewhere.
  EXPECT_EQ(covered, json({{"kind", "covered_directory"},
                           {"size", 9300},
                           {"reclaimable", 9300},
                           {"path", shown_path(base + "a/")},
                           {"copies_in", {{{"path", shown_path(base + "b/")}, {"bytes", 9300}}}}}));

  const json& files = findings["findings"][2];
  EXPECT_EQ(files.at("kind"), "equal_files");
  EXPECT_EQ(files.at("digest"), reference_sha512(twice));
  std::vector<std::string> paths;
  for (const json& path : files.at("paths")) paths.push_back(name_bytes(path));
  // "caf" sorts before "line", and under Wine before byte E2 as well, so the order is the same in
  // both settings.
  EXPECT_EQ(paths,
            (std::vector<std::string>{shown_path(base + "c/") + odd_name, shown_path(base + "c/" + broken_name)}));
  // Not UTF-8: the whole path is spelled in hex, not as a string.
  if (!under_wine()) {
    EXPECT_EQ(files["paths"][0], json({{"hex", hex_of(base + "c/" + odd_name)}}));
  }

  const json& trees = findings["findings"][3];
  EXPECT_EQ(trees.at("kind"), "equal_directories");
  // The x/ directories and the leaf files inside are equal too, but with four findings in all they
  // have no entry of their own: the topmost equal directories stand for them.
  EXPECT_EQ(trees.at("paths"), json({shown_path(base + "c/t1/"), shown_path(base + "c/t2/")}));
  // A directory's digest is not recomputed here; the test checks its length, the 128 hex digits of
  // a SHA-512.
  EXPECT_EQ(trees.at("digest").get<std::string>().size(), 128u);
}

TEST(JsonReportEndToEnd, AJsonFileThatCannotBeWrittenFailsTheRunBeforeTheScan) {
  Temp_dir dir;
  dir.write("data/x.bin", "twice");
  dir.write("data/y.bin", "twice");
  dir.write("twinseek_results.txt", "an earlier report\n");
  // A directory under the report's name cannot be opened for writing even by root, so the failure
  // does not depend on who runs the test.
  dir.make_dir("taken.json");
  const Run_result run = run_twinseek({"--json", "taken.json", "data"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "cannot write JSON report file [taken.json]: " + system_error_text("Is a directory", 5) + "\n");
  // Neither report is touched: the text report waits for the JSON's.
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "an earlier report\n");
  // No stage line follows the banner, which shows that the run stopped before it scanned anything.
  EXPECT_EQ(after_banner(run.out), "");
}

}  // namespace
