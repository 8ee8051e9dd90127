// Hard links: paths that reach one file are one file by default, with
// --hard-links every path is a copy; directories whose files are the same
// files share storage. The space each finding would free.
#include "storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "support/json_run.h"
#include "support/node_tree.h"
#include "support/test_support.h"

namespace {

using json = nlohmann::json;

// Makes `link` (relative to `dir`) a hard link of `target`, with the
// directories above it.
void link_file(const Temp_dir& dir, const std::string& target, const std::string& link) {
  std::filesystem::create_directories(std::filesystem::path(dir / link).parent_path());
  std::filesystem::create_hard_link(dir / target, dir / link);
}

std::string equal_entry(const char* kind, const std::string& size_text, const std::vector<std::string>& paths) {
  return std::string("* equal ") + kind + " (size " + size_text + ")\n" + shown_lines(paths) + "\n";
}

json shown_paths(const std::vector<std::string>& paths) {
  json shown = json::array();
  for (const std::string& path : paths) shown.push_back(shown_path(path));
  return shown;
}

// The JSON entry of equal files or directories, without its digest.
json equal_json(const char* kind, std::uint64_t size, std::uint64_t reclaimable, const std::vector<std::string>& paths,
                const std::vector<std::vector<std::string>>& links) {
  json entry = {{"kind", kind}, {"size", size}, {"reclaimable", reclaimable}, {"paths", shown_paths(paths)}};
  if (!links.empty()) {
    entry["links"] = json::array();
    for (const auto& set : links) entry["links"].push_back(shown_paths(set));
  }
  return entry;
}

// The findings with their digests left out.
json without_digests(json findings) {
  for (json& entry : findings.at("findings")) entry.erase("digest");
  return findings;
}

TEST(HardLinksEndToEnd, LinksAreOneFileByDefaultAndCopiesWithTheOption) {
  // B holds links of A's files and frees nothing; C/x is the one real copy.
  Temp_dir dir;
  const std::string base = dir.real_path();
  dir.write("A/x", random_bytes(5000, 1));
  dir.write("A/y", random_bytes(7000, 2));
  link_file(dir, "A/x", "B/x");
  link_file(dir, "A/y", "B/y");
  dir.write("C/x", random_bytes(5000, 1));
  dir.write("C/z", "z\n");

  const Reports by_default = run_with_json(dir, {"A", "B", "C"});
  EXPECT_EQ(by_default.text,
            report_bytes("* results:\n" + equal_entry("files", "~5k", {base + "A/x", base + "B/x", base + "C/x"})));
  EXPECT_EQ(without_digests(by_default.findings),
            json({{"findings",
                   {equal_json("equal_files", 5000, 5000, {base + "A/x", base + "B/x", base + "C/x"},
                               {{base + "A/x", base + "B/x"}})}},
                  {"reclaimable_total", 5000}}));

  // A/ and B/ are equal as a whole, and C/x is listed with the copy in A/.
  const Reports counted = run_with_json(dir, {"--hard-links", "A", "B", "C"});
  EXPECT_EQ(counted.text, report_bytes("* results:\n" + equal_entry("directories", "~12k", {base + "A/", base + "B/"}) +
                                       equal_entry("files", "~5k", {base + "A/x", base + "C/x"})));
  EXPECT_EQ(without_digests(counted.findings),
            json({{"findings",
                   {equal_json("equal_directories", 12000, 0, {base + "A/", base + "B/"}, {{base + "A/", base + "B/"}}),
                    equal_json("equal_files", 5000, 5000, {base + "A/x", base + "C/x"}, {})}},
                  {"reclaimable_total", 5000}}));
}

TEST(HardLinksEndToEnd, SnapshotOfLinksBesideARealCopy) {
  // snap/ is what `cp -al` makes of orig/, copy/ what `cp -a` makes: all
  // three are listed, and only copy/ frees its size.
  Temp_dir dir;
  const std::string base = dir.real_path();
  const std::vector<std::pair<std::string, std::size_t>> files{{"p", 3000}, {"q", 4000}, {"sub/r", 5000}};
  unsigned seed = 0;
  for (const auto& [name, size] : files) {
    const std::string content = random_bytes(size, ++seed);
    dir.write("orig/" + name, content);
    link_file(dir, "orig/" + name, "snap/" + name);
    dir.write("copy/" + name, content);
  }
  const std::string text = report_bytes(
      "* results:\n" + equal_entry("directories", "~12k", {base + "copy/", base + "orig/", base + "snap/"}));
  const json expected = {
      {"findings",
       {equal_json("equal_directories", 12000, 12000, {base + "copy/", base + "orig/", base + "snap/"},
                   {{base + "orig/", base + "snap/"}})}},
      {"reclaimable_total", 12000}};
  for (const bool links_are_copies : {false, true}) {
    SCOPED_TRACE(links_are_copies ? "--hard-links" : "by default");
    std::vector<std::string> arguments{"orig", "snap", "copy"};
    if (links_are_copies) arguments.insert(arguments.begin(), "--hard-links");
    const Reports reports = run_with_json(dir, arguments);
    EXPECT_EQ(reports.text, text);
    EXPECT_EQ(without_digests(reports.findings), expected);
  }
}

TEST(HardLinksEndToEnd, LinksAcrossTwoStartingDirectories) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  dir.write("one/f", random_bytes(3000, 1));
  dir.write("one/own", random_bytes(100, 2));
  link_file(dir, "one/f", "two/g");
  dir.write("two/own", random_bytes(200, 3));
  const Reports by_default = run_with_json(dir, {"one", "two"});
  EXPECT_EQ(by_default.text, report_bytes("* results:\n"));
  EXPECT_EQ(by_default.findings, json({{"findings", json::array()}, {"reclaimable_total", 0}}));

  const Reports counted = run_with_json(dir, {"--hard-links", "one", "two"});
  EXPECT_EQ(counted.text, report_bytes("* results:\n" + equal_entry("files", "~3k", {base + "one/f", base + "two/g"})));
  EXPECT_EQ(
      without_digests(counted.findings),
      json(
          {{"findings",
            {equal_json("equal_files", 3000, 0, {base + "one/f", base + "two/g"}, {{base + "one/f", base + "two/g"}})}},
           {"reclaimable_total", 0}}));
}

TEST(HardLinksEndToEnd, CommonFilesCountEachFileOnce) {
  // d1/ and d2/ share copies of a, c and d; d2/b is a link of d1/b, and e1,
  // e2 and e3 are links of one file.
  Temp_dir dir;
  const std::string base = dir.real_path();
  for (const auto& [name, size, seed] : {std::tuple{"a", 1000, 1}, {"c", 3000, 3}, {"d", 2500, 4}}) {
    dir.write(std::string("d1/") + name, random_bytes(size, seed));
    dir.write(std::string("d2/") + name, random_bytes(size, seed));
  }
  dir.write("d1/b", random_bytes(2000, 2));
  link_file(dir, "d1/b", "d2/b");
  dir.write("d1/e1", random_bytes(4000, 5));
  link_file(dir, "d1/e1", "d2/e2");
  link_file(dir, "d1/e1", "d2/e3");
  dir.write("d1/u", random_bytes(50, 6));
  dir.write("d2/v", random_bytes(60, 7));
  struct Case {
    const char* option;
    std::uint64_t size;
    const char* size_text;
    std::vector<std::string> names;
  };
  // By default b and the e links are no copies; with the option every path
  // counts.
  const Case cases[] = {{nullptr, 13000, "~13k", {"a", "c", "d"}},
                        {"--hard-links", 29000, "~29k", {"a", "b", "c", "d", "e1", "e2", "e3"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option != nullptr ? c.option : "by default");
    std::vector<std::string> arguments{"d1", "d2"};
    if (c.option != nullptr) arguments.insert(arguments.begin(), c.option);
    const Reports reports = run_with_json(dir, arguments);
    std::string names;
    for (const std::string& name : c.names) names += name + "\n";
    EXPECT_EQ(reports.text, report_bytes("* results:\n* common files in directories (" + std::string(c.size_text) +
                                         ")\n** directories:\n" + shown_lines({base + "d1/", base + "d2/"}) +
                                         "** files:\n" + names + "\n"));
    ASSERT_EQ(reports.findings.at("findings").size(), 1u);
    const json& entry = reports.findings.at("findings").at(0);
    EXPECT_EQ(entry.at("size"), c.size);
    // a, c and d free their size; b and the e links nothing.
    EXPECT_EQ(entry.at("reclaimable"), 6500);
    if (c.option != nullptr) {
      EXPECT_EQ(entry.at("links"), json::array({shown_paths({base + "d1/b", base + "d2/b"}),
                                                shown_paths({base + "d1/e1", base + "d2/e2", base + "d2/e3"})}));
    } else {
      EXPECT_FALSE(entry.contains("links"));
    }
    EXPECT_EQ(reports.findings.at("reclaimable_total"), 6500);
  }
}

TEST(Storage, DirectoriesShareStorageWhenTheyHoldTheSameFilesWhereverThoseLieBelow) {
  Hand_index hand;
  const std::string digest(128, '1');
  for (const char* dir : {"/a/", "/b/", "/c/", "/d/"}) hand.dir(dir, 0, std::string(128, '2'));
  Node* const a = hand.file("/a/", "f", 10, digest);
  Node* const b = hand.file("/a/sub/", "g", 10, digest);
  // /b/ holds the same two files, the other way round; /c/ holds one of
  // them twice; /d/ holds copies.
  hand.file("/b/", "g", 10, digest, b);
  hand.file("/b/sub/", "f", 10, digest, a);
  hand.file("/c/", "f", 10, digest, a);
  hand.file("/c/sub/", "f2", 10, digest, a);
  hand.file("/d/", "f", 10, digest);
  hand.file("/d/sub/", "g", 10, digest);
  const Full_stage full = hand.full_stage();
  Index& index = hand.index();
  const Storage storage(index, full.groups, false);
  const auto key = [&](const char* path) { return storage.storage(find(index, path)); };
  EXPECT_EQ(key("/a/"), key("/b/"));
  EXPECT_NE(key("/a/"), key("/c/"));
  EXPECT_NE(key("/a/"), key("/d/"));
  EXPECT_NE(key("/c/"), key("/d/"));
  EXPECT_EQ(storage.records_below(find(index, "/a/")), 3u);
  // The files: by identity; with links counted as copies, each path is one.
  EXPECT_EQ(storage.unit(*a), storage.unit(find(index, "/b/sub/f")));
  const Storage each_path(index, full.groups, true);
  EXPECT_NE(each_path.unit(*a), each_path.unit(find(index, "/b/sub/f")));
  EXPECT_NE(each_path.unit(find(index, "/a/")), each_path.unit(find(index, "/b/")));
}

TEST(CountDistinct, FilesAreOneByDeviceAndNumberTogether) {
  Node_builder n;
  Node& one = n.dir("/one/", 0);
  one.set_identity(platform::Identity{1, 100, 0, 0});
  Node& two = n.dir("/two/", 0);
  two.set_identity(platform::Identity{2, 200, 0, 0});
  Node& a = n.file("/one/", "a", 1);
  Node& link = n.file("/one/", "link", 1, &a);
  Node& b = n.file("/one/", "b", 1);
  // The number of `a`, on the other device: another file.
  Node& elsewhere = n.file("/two/", "e", 1);
  elsewhere.set_identity(platform::Identity{2, a.file_number(), 0, 0});
  struct Case {
    const char* what;
    std::vector<Node*> records;
    std::size_t distinct;
  };
  const Case cases[] = {
      {"two links", {&a, &link}, 1},
      {"two files", {&a, &b}, 2},
      {"one number on two devices", {&a, &elsewhere}, 2},
      {"three, two of them links", {&a, &b, &link}, 2},
      {"three, one number on two devices", {&elsewhere, &a, &link}, 2},
      {"one", {&b}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(count_distinct(c.records, file_storage), c.distinct) << c.what;
}

}  // namespace
