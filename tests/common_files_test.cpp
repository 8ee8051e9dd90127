// Common files: directories that hold copies of the same files under three or
// more names are reported once, instead of once per file.
#include "common_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "equal_groups.h"
#include "findings.h"
#include "support/node_tree.h"
#include "support/test_support.h"

namespace {

// One item a line, each with its own line end, so an empty list gives empty text. File names in a
// report entry go through here as they are, while paths go through shown_lines().
std::string lines(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += item + "\n";
  return text;
}

// Report entries with `base` in front of every directory and path, each
// path as the program under test shows it.
struct Entries {
  // Put directly in front of the relative paths, so it has to end in a slash: base + "D1/".
  std::string base;

  // `dirs` get the base in front, but `files` stay bare names, since one name stands for a copy in
  // several directories. The last "\n" is the blank line that closes an entry, which lets a case
  // join entries with a plain +.
  std::string common(const std::string& size_text, const std::vector<std::string>& dirs,
                     const std::vector<std::string>& files) const {
    std::vector<std::string> paths;
    for (const std::string& dir : dirs) paths.push_back(base + dir);
    return "* common files in directories (" + size_text + ")\n** directories:\n" + shown_lines(paths) + "** files:\n" +
           lines(files) + "\n";
  }
  // `size_text` is the size of one copy here, whereas common() takes the total over all copies.
  std::string equal_files(const std::string& size_text, const std::vector<std::string>& relative) const {
    std::vector<std::string> paths;
    for (const std::string& path : relative) paths.push_back(base + path);
    return "* equal files (size " + size_text + ")\n" + shown_lines(paths) + "\n";
  }
};

// One file of a case: its place, its size and the seed of its bytes; equal
// size and seed give equal content.
struct File {
  std::string path;
  std::size_t size;
  // Without effect at size 0: empty files are equal whatever their seed.
  unsigned seed;
};

// Each case gets a fresh directory, so sizes and seeds may recur from case to case without files
// of one case matching those of another. The report is compared whole, which also fixes the order
// of entries and an entry that should be absent.
TEST(CommonFilesEndToEnd, SharedFilesOfTheSameDirectoriesAreReportedOnce) {
  struct Case {
    const char* what;
    std::vector<File> files;
    // Directories to compare, relative to the case's temporary directory.
    std::vector<std::string> arguments;
    // The report after its header line.
    std::string (*entries)(const Entries&);
  };
  // The files u and v differ in content between directories. They keep the directories themselves
  // from being equal, which would be a different finding from the one tested here.
  const Case cases[] = {
      {"a, b and c in D1 and D2",
       {{"D1/a", 10, 1},
        {"D1/b", 20, 2},
        {"D1/c", 30, 3},
        {"D1/u", 7, 4},
        {"D2/a", 10, 1},
        {"D2/b", 20, 2},
        {"D2/c", 30, 3},
        {"D2/v", 9, 5}},
       {"D1", "D2"},
       [](const Entries& e) {
         // Three names in the same two directories are enough. The size counts all copies: 2 * (10
         // + 20 + 30) = 120.
         return e.common("120", {"D1/", "D2/"}, {"a", "b", "c"});
       }},
      {"only a and b in common",
       {{"D1/a", 10, 1}, {"D1/b", 20, 2}, {"D1/u", 7, 4}, {"D2/a", 10, 1}, {"D2/b", 20, 2}, {"D2/v", 9, 5}},
       {"D1", "D2"},
       [](const Entries& e) {
         // Two names fall short of three, so each pair stays an equal group of its own, the larger
         // size first.
         return e.equal_files("20", {"D1/b", "D2/b"}) + e.equal_files("10", {"D1/a", "D2/a"});
       }},
      {"one file under three names in three directories",
       {{"D1/x", 100, 6}, {"D2/y", 100, 6}, {"D3/z", 100, 6}, {"D1/u", 11, 7}, {"D2/u", 12, 8}, {"D3/u", 13, 9}},
       {"D1", "D2", "D3"},
       [](const Entries& e) {
         // Names are counted, not contents: one content under x, y and z makes three names, and 3
         // * 100 = 300. The files called u share a name but no content, so they don't count.
         return e.common("300", {"D1/", "D2/", "D3/"}, {"x", "y", "z"});
       }},
      {"copies all in one directory",
       {{"D1/f1", 100, 6}, {"D1/f2", 100, 6}, {"D1/f3", 100, 6}, {"D1/f4", 100, 6}, {"D1/u", 5, 7}},
       {"D1"},
       [](const Entries& e) {
         // Four names, but a single directory: there is no set of directories to report, and the
         // copies stay an equal group with the size of one copy.
         return e.equal_files("100", {"D1/f1", "D1/f2", "D1/f3", "D1/f4"});
       }},
      {"different directory sets",
       {{"D1/p", 40, 10},
        {"D2/p", 40, 10},
        {"D1/r", 50, 11},
        {"D2/r", 50, 11},
        {"D1/s", 60, 12},
        {"D2/s", 60, 12},
        {"D1/q", 70, 13},
        {"D2/q", 70, 13},
        {"D3/q", 70, 13},
        {"D1/u", 3, 14},
        {"D2/u", 4, 15},
        {"D3/u", 5, 16}},
       {"D1", "D2", "D3"},
       [](const Entries& e) {
         // p, r and s lie in D1 and D2, giving 2 * (40 + 50 + 60) = 300. q lies in D3 as well,
         // which is another set of directories with just one name, so it is reported by itself.
         return e.common("300", {"D1/", "D2/"}, {"p", "r", "s"}) + e.equal_files("70", {"D1/q", "D2/q", "D3/q"});
       }},
      {"two pairs of files under four names",
       {{"D1/m1", 2000, 17},
        {"D2/m2", 2000, 17},
        {"D1/n1", 3000, 18},
        {"D2/n2", 3000, 18},
        {"D1/u", 3, 14},
        {"D2/u", 4, 15}},
       {"D1", "D2"},
       [](const Entries& e) {
         // Neither content has three names alone, but both lie in the same two directories, and
         // their names add up to four. The total is 2 * 2000 + 2 * 3000 = 10000, shown as ~10k.
         return e.common("~10k", {"D1/", "D2/"}, {"m1", "m2", "n1", "n2"});
       }},
      {"empty files only",
       {{"D1/e1", 0, 0},
        {"D1/e2", 0, 0},
        {"D1/e3", 0, 0},
        {"D2/e1", 0, 0},
        {"D2/e2", 0, 0},
        {"D2/e3", 0, 0},
        {"D1/u", 5, 7},
        {"D2/v", 6, 8}},
       {"D1", "D2"},
       [](const Entries&) { return std::string(); }},
      {"empty files bring their names",
       {{"D1/e1", 0, 0},
        {"D1/e2", 0, 0},
        {"D1/a", 10, 1},
        {"D1/u", 7, 4},
        {"D2/e1", 0, 0},
        {"D2/e2", 0, 0},
        {"D2/a", 10, 1},
        {"D2/v", 9, 5}},
       {"D1", "D2"},
       [](const Entries& e) {
         // Name a alone would not reach three; e1 and e2 bring the count there while adding no
         // bytes, so the size is 2 * 10 = 20. In the case before, where nothing but empty files is
         // shared, there is no entry at all.
         return e.common("20", {"D1/", "D2/"}, {"a", "e1", "e2"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Temp_dir dir;
    for (const File& file : c.files) dir.write(file.path, random_bytes(file.size, file.seed));
    const Run_result run = run_twinseek(c.arguments, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The real path, because that is the form in which the report names files. It is known only
    // once the directory exists, which is why a case holds a function and not finished text.
    const Entries entries{dir.real_path()};
    EXPECT_EQ(read_file(dir / "twinseek_results.txt"), report_bytes("* results:\n" + c.entries(entries)));
  }
}

TEST(CommonFiles, MarksExactlyTheFilesOfTheReportedGroups) {
  Hand_index tree;
  const std::string h1(128, '1'), h2(128, '2'), h3(128, '3'), h4(128, '4'), h5(128, '5'), h6(128, '6'), h7(128, '7');
  const std::vector<Node*> reported{
      tree.file("/d1/", "a", 10, h1), tree.file("/d2/", "a", 10, h1), tree.file("/d1/", "b", 20, h2),
      tree.file("/d2/", "b", 20, h2), tree.file("/d1/", "c", 30, h3), tree.file("/d2/", "c", 30, h3),
  };
  const std::vector<Node*> left{
      tree.file("/d1/", "u", 5, h4),  tree.file("/d2/", "v", 6, h5),   tree.file("/d1/", "p", 40, h6),
      tree.file("/d3/", "p", 40, h6), tree.file("/d3/", "q1", 50, h7), tree.file("/d3/", "q2", 50, h7),
  };
  const Full_stage full = tree.full_stage();
  const Storage storage(tree.index(), full.groups, false);
  Equal_dirs nothing_hidden;
  nothing_hidden.hidden.assign(tree.index().size(), false);
  Found found;
  const std::vector<bool> in_common =
      find_common_files(tree.index(), full.groups, full.digests, nothing_hidden.hidden, storage, found);
  Results results = ordered_results(std::move(found), 1);
  // Each copy is listed under its digest by its full path.
  const Common_files_group shared{{"/d1/", "/d2/"},
                                  {"a", "b", "c"},
                                  120,
                                  {{digest_of_text(h1), {"/d1/a", "/d2/a"}},
                                   {digest_of_text(h2), {"/d1/b", "/d2/b"}},
                                   {digest_of_text(h3), {"/d1/c", "/d2/c"}}},
                                  60,
                                  {}};
  const Results expected{{120, {shared}}};
  EXPECT_EQ(results, expected);
  for (const Node* node : reported) EXPECT_TRUE(in_common[node->id]) << node->get_full_name();
  for (const Node* node : left) EXPECT_FALSE(in_common[node->id]) << node->get_full_name();

  // The files listed are left out of the equal groups; p and the copies of
  // q in one directory are not.
  Found groups;
  add_equal_groups(full.groups, full.digests, nothing_hidden, in_common, storage, groups);
  results.merge(ordered_results(std::move(groups), 1));
  const Results with_equal_groups{
      {120, {shared}},
      {40, {Equal_group{false, 40, {"/d1/p", "/d3/p"}, digest_of_text(h6), 40, {}}}},
      {50, {Equal_group{false, 50, {"/d3/q1", "/d3/q2"}, digest_of_text(h7), 50, {}}}},
  };
  EXPECT_EQ(results, with_equal_groups);
}

TEST(CommonFiles, SetsOfDirectoriesAreKeptApartWhateverTheirPathsJoinTo) {
  // "/a/" with "/b//c/", and "/a//b/" with "/c/": both sets join, without
  // a separator, to "/a//b//c/"; a key made of the joined paths merged the
  // two into one finding that no directory holds.
  Hand_index tree;
  const std::string h1(128, '1'), h2(128, '2'), h3(128, '3'), h4(128, '4'), h5(128, '5'), h6(128, '6');
  for (const std::string dir : {"/a/", "/b//c/"}) {
    tree.file(dir, "p", 10, h1);
    tree.file(dir, "q", 10, h2);
    tree.file(dir, "r", 10, h3);
  }
  for (const std::string dir : {"/a//b/", "/c/"}) {
    tree.file(dir, "s", 20, h4);
    tree.file(dir, "t", 20, h5);
    tree.file(dir, "u", 20, h6);
  }
  const Full_stage full = tree.full_stage();
  Found found;
  find_common_files(tree.index(), full.groups, full.digests, std::vector<bool>(tree.index().size(), false),
                    Storage(tree.index(), full.groups, false), found);
  const Results results = ordered_results(std::move(found), 1);
  const Results expected{{60,
                          {Common_files_group{{"/a/", "/b//c/"},
                                              {"p", "q", "r"},
                                              60,
                                              {{digest_of_text(h1), {"/a/p", "/b//c/p"}},
                                               {digest_of_text(h2), {"/a/q", "/b//c/q"}},
                                               {digest_of_text(h3), {"/a/r", "/b//c/r"}}},
                                              30,
                                              {}}}},
                         {120,
                          {Common_files_group{{"/a//b/", "/c/"},
                                              {"s", "t", "u"},
                                              120,
                                              {{digest_of_text(h4), {"/a//b/s", "/c/s"}},
                                               {digest_of_text(h5), {"/a//b/t", "/c/t"}},
                                               {digest_of_text(h6), {"/a//b/u", "/c/u"}}},
                                              60,
                                              {}}}}};
  EXPECT_EQ(results, expected);
}

TEST(CommonFilesEndToEnd, FilesOfAnotherSizeNeverJoinOnADigestTextAlone) {
  if (under_wine()) GTEST_SKIP() << "the memo is in attributes Wine does not keep";
  // x and z are copies; y1 and y2 are copies of x cut short with the time
  // (and, through cp -a, the memo) of x kept. Their digest texts match x's,
  // but the bytes of another size cannot be x's.
  Temp_dir dir;
  const std::string base = dir.real_path();
  const std::string content = random_bytes(3000, 11);
  dir.write("d1/x", content);
  // A fixed time, so that the very same one can be given to the shortened copies below.
  set_mtime(dir / "d1/x", 1600000000, 0);
  // This run computes the digest of x and leaves the memo in its attributes; it has to come before
  // the copying, or cp would have no memo to carry over.
  ASSERT_EQ(run_twinseek({"d1"}, dir.path()).status, 0);
  for (const char* copy : {"d2/y", "d3/y"}) {
    dir.make_dir(std::filesystem::path(copy).parent_path().string());
    ASSERT_EQ(std::system(("cp -a '" + dir / "d1/x" + "' '" + dir / copy + "'").c_str()), 0);
    // Shortening the file changes its modification time, so the time is set back afterwards;
    // otherwise the memo would no longer match the file's time and would not be put to the test.
    std::filesystem::resize_file(dir / copy, 2000);
    set_mtime(dir / copy, 1600000000, 0);
  }
  // Written afresh, not copied with cp -a, so it carries no memo from x and its digest has to come
  // from its bytes.
  dir.write("d4/z", content);
  // Each directory holds something of its own, so that none equals another.
  for (const unsigned i : {1u, 2u, 3u, 4u}) {
    dir.write(std::string("d").append(std::to_string(i)).append("/own"), random_bytes(10 + i, 20 + i));
  }
  const Run_result run = run_twinseek({"d1", "d2", "d3", "d4"}, dir.path());
  EXPECT_EQ(run.status, 0);
  // x pairs with z at 3000 bytes and the two shortened copies pair at 2000, the larger size first.
  // Going by digest text alone would have put all four into one group.
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "* results:\n* equal files (size ~3k)\n" + base + "d1/x\n" + base +
                                                         "d4/z\n\n* equal files (size ~2k)\n" + base + "d2/y\n" + base +
                                                         "d3/y\n\n");
}

}  // namespace
