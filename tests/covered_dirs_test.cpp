// Covered directories: directories whose every file has a copy outside them,
// listed so that all of them can be deleted together, losing no content.
#include "covered_dirs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/json_run.h"
#include "support/node_tree.h"
#include "support/test_support.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// One file of a layout: its path, and its size and seed (equal size and seed
// give equal content).
struct File {
  std::string path;
  std::size_t size;
  unsigned seed;
};

void write_files(const Temp_dir& dir, const std::vector<File>& files) {
  for (const File& file : files) dir.write(file.path, random_bytes(file.size, file.seed));
}

// The covered-directory entries of a JSON report.
json covered_entries(const json& findings) {
  json covered = json::array();
  for (const json& entry : findings.at("findings")) {
    if (entry.at("kind") == "covered_directory") covered.push_back(entry);
  }
  return covered;
}

// A covered-directory entry as the JSON report holds it: `copies_in` pairs
// a directory below `base` with its bytes.
json covered_json(const std::string& base, const std::string& path, std::uint64_t size,
                  const std::vector<std::pair<std::string, std::uint64_t>>& copies_in) {
  json dirs = json::array();
  for (const auto& [dir, bytes] : copies_in) dirs.push_back({{"path", shown_path(base + dir)}, {"bytes", bytes}});
  return {{"kind", "covered_directory"},
          {"size", size},
          {"reclaimable", size},
          {"path", shown_path(base + path)},
          {"copies_in", dirs}};
}

// The starting directories of a layout: the first name of each path.
std::vector<std::string> tops_of(const std::vector<File>& files) {
  std::set<std::string> tops;
  for (const File& file : files) tops.insert(file.path.substr(0, file.path.find('/')));
  return {tops.begin(), tops.end()};
}

// backupA/ and backupB/ hold the same pictures in other directories: each
// could go alone, not both.
const std::vector<File> two_backups{
    {"backupA/Pictures/2018/1.jpg", 3000, 1},        {"backupA/Pictures/2018/2.jpg", 4000, 2},
    {"backupA/Pictures/2018/3.jpg", 5000, 3},        {"backupB/Pictures/2018/EventA/1.jpg", 3000, 1},
    {"backupB/Pictures/2018/EventB/2.jpg", 4000, 2}, {"backupB/Pictures/2018/EventB/3.jpg", 5000, 3}};

TEST(CoveredDirsEndToEnd, LayoutThatDiffersIsCoveredOneWayNotBoth) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  write_files(dir, two_backups);
  const Reports reports = run_with_json(dir, {"--covered", "backupA", "backupB"});
  const auto pair = [&](const char* size_text, const char* name, const char* event) {
    return "* equal files (size " + std::string(size_text) + ")\n" +
           shown_lines({base + "backupA/Pictures/2018/" + name, base + "backupB/Pictures/2018/" + event + "/" + name}) +
           "\n";
  };
  EXPECT_EQ(reports.text,
            report_bytes(
                "* results:\n* covered directory (~12k)\n" + shown_path(base + "backupA/") + "\n** copies in:\n" +
                shown_lines({base + "backupB/Pictures/2018/EventB/", base + "backupB/Pictures/2018/EventA/"}) + "\n" +
                pair("~5k", "3.jpg", "EventB") + pair("~4k", "2.jpg", "EventB") + pair("~3k", "1.jpg", "EventA")));
  EXPECT_EQ(
      covered_entries(reports.findings),
      json::array({covered_json(base, "backupA/", 12000,
                                {{"backupB/Pictures/2018/EventB/", 9000}, {"backupB/Pictures/2018/EventA/", 3000}})}));
}

TEST(CoveredDirsEndToEnd, CoveredOnlyWhenEveryFileHasACopyOutsideAndAllWasCompared) {
  // D/ holds a, b and c; each of T1/, T2/ and T3/ holds a copy of one of
  // them and a file of its own.
  const std::vector<File> spread{{"D/a", 1000, 1},   {"D/b", 2000, 2},   {"D/c", 3000, 3},
                                 {"T1/a", 1000, 1},  {"T1/own", 10, 11}, {"T2/b", 2000, 2},
                                 {"T2/own", 20, 12}, {"T3/c", 3000, 3},  {"T3/own", 30, 13}};
  struct Case {
    const char* what;
    std::vector<File> more;
    // Made besides the files.
    std::vector<std::string> dirs;
    // The covered directories below `base`.
    json (*expected)(const std::string& base);
  };
  const auto d_covered = [](const std::string& base) {
    return json::array({covered_json(base, "D/", 6000, {{"T3/", 3000}, {"T2/", 2000}, {"T1/", 1000}})});
  };
  const auto none = [](const std::string&) { return json::array(); };
  const Case cases[] = {
      {"copies spread over three other trees", {}, {}, d_covered},
      {"empty files and directories neither block nor count",
       {{"D/empty", 0, 0}, {"D/sub/empty", 0, 0}},
       {"D/hollow"},
       d_covered},
      {"one file short", {{"D/d", 4000, 4}}, {}, none},
      {"a skipped .git inside", {{"D/.git/HEAD", 40, 6}}, {}, none},
      // z's copies lie in D/ alone: D/ is not covered, but D/sub/ is.
      {"a file of D/ copied inside D/ only",
       {{"D/sub/a2", 1000, 1}, {"D/z", 500, 5}, {"D/sub/z", 500, 5}},
       {},
       [](const std::string& base) {
         return json::array({covered_json(base, "D/sub/", 1500, {{"D/", 1500}, {"T1/", 1000}})});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Temp_dir dir;
    const std::string base = dir.real_path();
    write_files(dir, spread);
    write_files(dir, c.more);
    for (const std::string& made : c.dirs) dir.make_dir(made);
    const Reports reports = run_with_json(dir, {"D", "T1", "T2", "T3"});
    // Without --covered the text report has none.
    EXPECT_EQ(reports.text.find("covered"), std::string::npos) << reports.text;
    EXPECT_EQ(covered_entries(reports.findings), c.expected(base));
  }
}

TEST(CoveredDirsEndToEnd, TextReportNamesThreeDirectoriesOfTheCopiesAndCountsTheOthers) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  // Four trees hold one copy each, the larger first; with links a file
  // counts once in the size.
  std::vector<File> files;
  for (unsigned i = 1; i <= 4; ++i) {
    const std::string name = std::string("f").append(std::to_string(i));
    const std::string tree = std::string("T").append(std::to_string(i)).append("/");
    files.push_back({std::string("D/").append(name), 1000 * i, i});
    files.push_back({tree + name, 1000 * i, i});
    files.push_back({tree + "own", 10 * i, 10 + i});
  }
  write_files(dir, files);
  fs::create_hard_link(dir / "D/f4", dir / "D/f4-link");
  const Reports reports = run_with_json(dir, {"--covered", "D", "T1", "T2", "T3", "T4"});
  const std::string covered = "* covered directory (~10k)\n" + shown_path(base + "D/") + "\n** copies in:\n" +
                              shown_lines({base + "T4/", base + "T3/", base + "T2/"}) + "... and 1 more\n\n";
  EXPECT_EQ(reports.text.substr(0, report_bytes("* results:\n" + covered).size()),
            report_bytes("* results:\n" + covered));
  EXPECT_EQ(
      covered_entries(reports.findings),
      json::array({covered_json(base, "D/", 10000, {{"T4/", 4000}, {"T3/", 3000}, {"T2/", 2000}, {"T1/", 1000}})}));
  // The same run without --covered writes the rest alone.
  const Run_result plain = run_twinseek({"D", "T1", "T2", "T3", "T4"}, dir.path());
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(report_bytes("* results:\n") +
                read_file(dir / "twinseek_results.txt").substr(report_bytes("* results:\n").size()),
            reports.text.substr(0, report_bytes("* results:\n").size()) +
                reports.text.substr(report_bytes("* results:\n" + covered).size()));
}

// The digests of the content of every file below `root`, each once.
std::set<std::string> contents_below(const std::string& root) {
  std::set<std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) contents.insert(reference_sha512(read_file(entry.path().string())));
  }
  return contents;
}

TEST(CoveredDirsEndToEnd, DeletingEveryListedDirectoryTogetherLosesNoContent) {
  std::vector<File> files = two_backups;
  const std::vector<File> more{
      // D/ is covered by copies spread over T1/, T2/ and T3/.
      {"D/a", 1000, 11},
      {"D/b", 2000, 12},
      {"D/c", 3000, 13},
      {"T1/a", 1000, 11},
      {"T1/own", 10, 21},
      {"T2/b", 2000, 12},
      {"T2/own", 20, 22},
      {"T3/c", 3000, 13},
      {"T3/own", 30, 23},
      // M/ and N/ (and N/x/, N/x/y/) hold f and g in other shapes: only the
      // first by path may go.
      {"M/f", 700, 31},
      {"M/g", 800, 32},
      {"N/x/g", 800, 32},
      {"N/x/y/f", 700, 31},
      // L2/h is a link of L1/h: L2/ frees nothing and is not covered; L3/m
      // is a copy of L1/m.
      {"L1/h", 900, 41},
      {"L1/m", 600, 42},
      {"L3/m", 600, 42},
  };
  files.insert(files.end(), more.begin(), more.end());
  Temp_dir dir;
  const std::string base = dir.real_path();
  write_files(dir, files);
  fs::create_directories(dir / "L2");
  fs::create_hard_link(dir / "L1/h", dir / "L2/h");
  const std::vector<std::string> tops = tops_of(files);
  std::vector<std::string> arguments = tops;
  arguments.push_back("L2");
  const Reports reports = run_with_json(dir, arguments);

  std::map<std::string, std::string> dir_of_shown;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_directory()) dir_of_shown[shown_path(entry.path().string() + "/")] = entry.path().string();
  }
  std::set<std::string> listed;
  for (const json& entry : covered_entries(reports.findings)) {
    listed.insert(dir_of_shown.at(entry.at("path").get<std::string>()));
  }
  EXPECT_EQ(listed, (std::set<std::string>{dir / "D", dir / "L3", dir / "M", dir / "backupA"}));
  const std::set<std::string> before = contents_below(dir.path());
  for (const std::string& path : listed) fs::remove_all(path);
  EXPECT_EQ(contents_below(dir.path()), before);
}

// The covered directories `add_covered_dirs` finds in `hand`.
std::vector<Covered_directory> covered_in(Hand_index& hand, bool links_are_copies = false) {
  const Full_stage full = hand.full_stage();
  const Storage storage(hand.index(), full.groups, links_are_copies);
  const Equal_dirs equal_dirs = below_equal_dirs(hand.index(), full.groups, storage);
  Found found;
  add_covered_dirs(hand.index(), full.groups, equal_dirs, storage, found);
  const Results results = ordered_results(std::move(found), 1);
  std::vector<Covered_directory> covered;
  for (auto entry = results.rbegin(); entry != results.rend(); ++entry) {
    for (const Result_item& item : entry->second) covered.push_back(std::get<Covered_directory>(item));
  }
  return covered;
}

TEST(CoveredDirs, EqualDirectoriesAreNoCandidatesTheirParentsMayBeWhatFailedBlocks) {
  for (const bool b_left_out : {false, true}) {
    SCOPED_TRACE(b_left_out ? "/x/b failed when it was read" : "all was read");
    // /x/m/ and /y/m/ are equal; /x/b has a copy in /z/; /y/c has none.
    Hand_index hand;
    hand.dir("/x/", 10, std::string(128, '1'));
    hand.dir("/x/m/", 0, std::string(128, 'd'));
    hand.file("/x/m/", "a", 10, std::string(128, 'a'));
    Node* const b = hand.file("/x/", "b", 10, std::string(128, 'b'));
    hand.dir("/y/", 10, std::string(128, '2'));
    hand.dir("/y/m/", 0, std::string(128, 'd'));
    hand.file("/y/m/", "a", 10, std::string(128, 'a'));
    hand.file("/y/", "c", 5, std::string(128, 'c'));
    hand.file("/z/", "b", 10, std::string(128, 'b'));
    b->left_out = b_left_out;
    const std::vector<Covered_directory> expected =
        b_left_out ? std::vector<Covered_directory>{{10, "/z/", {{"/x/", 10}}}}
                   : std::vector<Covered_directory>{{20, "/x/", {{"/y/m/", 10}, {"/z/", 10}}}};
    EXPECT_EQ(covered_in(hand), expected);
  }
}

TEST(CoveredDirs, LinksOfOneFileAreNoCopyUnlessCountedAsCopies) {
  for (const bool links_are_copies : {false, true}) {
    SCOPED_TRACE(links_are_copies ? "links counted as copies" : "links are one file");
    Hand_index hand;
    const Node* const f = hand.file("/p/", "f", 100, std::string(128, 'f'));
    hand.file("/q/", "f", 100, std::string(128, 'f'), f);
    hand.file("/q/", "own", 7, std::string(128, '9'));
    // With links counted, /p/ is covered by /q/f, a path of its own file.
    const std::vector<Covered_directory> expected = links_are_copies
                                                        ? std::vector<Covered_directory>{{100, "/p/", {{"/q/", 100}}}}
                                                        : std::vector<Covered_directory>{};
    EXPECT_EQ(covered_in(hand, links_are_copies), expected);
  }
}

}  // namespace
