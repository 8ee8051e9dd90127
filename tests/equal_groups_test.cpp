// Equal files and equal directories: the pruning below equal directories, the
// groups and what the report shows of them.
#include "equal_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "findings.h"
#include "support/node_tree.h"
#include "support/test_support.h"

namespace {

// A report entry, with `paths` as the program under test shows them.
std::string equal_entry(const char* kind, const std::string& size_text, const std::vector<std::string>& paths) {
  // The size text goes in verbatim, so each expectation spells out the form it wants: "~2k" for
  // 2000 bytes but "1000" for 1000. The last newline leaves an empty line after the entry, so
  // entries can be joined with + as they are.
  return std::string("* equal ") + kind + " (size " + size_text + ")\n" + shown_lines(paths) + "\n";
}

// One finished run and the report it left, kept together because the report lies in a temporary
// directory that is gone once the test ends.
struct Report_run {
  Run_result run;
  std::string report;
};

// Runs the program inside `dir`, so that relative arguments resolve there and the report lands
// there, and reads the report after the process has ended. It also expects status 0 and a silent
// error stream, so a test that provokes a message has to call run_twinseek itself.
Report_run run_in(const Temp_dir& dir, const std::vector<std::string>& arguments) {
  Report_run result{run_twinseek(arguments, dir.path()), ""};
  result.report = read_file(dir / "twinseek_results.txt");
  EXPECT_EQ(result.run.status, 0);
  EXPECT_EQ(result.run.err, "");
  return result;
}

TEST(EqualGroupsEndToEnd, EqualDirectoriesMakeOneFindingAndNothingInside) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  for (const char* top : {"A", "B"}) {
    const std::string t = top;
    dir.write(t + "/one.bin", random_bytes(3000, 1));
    dir.write(t + "/two.bin", random_bytes(4000, 2));
    // This pair is equal within one tree as well, so it would make a file finding of its own if
    // the directories above it were not equal.
    dir.write(t + "/two_again.bin", random_bytes(4000, 2));
    dir.write(t + "/sub/three.bin", random_bytes(5000, 3));
    dir.write(t + "/sub/deeper/four.bin", random_bytes(6000, 4));
  }
  // As long as one.bin but made from another seed: a shared size must not be enough to join C to
  // the finding.
  dir.write("C/unrelated.bin", random_bytes(3000, 9));
  const Report_run r = run_in(dir, {"A", "B", "C"});
  // Each tree holds 3000 + 4000 + 4000 + 5000 + 6000 = 22000 bytes, shown as ~22k. Neither sub/
  // nor sub/deeper/ nor a single file may have an entry.
  EXPECT_EQ(r.report, report_bytes("* results:\n" + equal_entry("directories", "~22k", {base + "A/", base + "B/"})));
}

// Pruning drops what lies below equal directories, but a copy elsewhere must still be told. Such a
// copy is then listed beside one representative from inside each finding, not beside every hidden
// twin.
TEST(EqualGroupsEndToEnd, NoCopyIsHiddenByPruning) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, unsigned>> files;  // path and seed
    std::vector<std::string> arguments;
    // The expected paths need the temporary directory, which exists only once the case runs, so
    // each case carries a function of the base path. A lambda without captures converts to this
    // pointer.
    std::string (*entries)(const std::string& base);
  };
  const Case cases[] = {
      {"a directory equal to a subdirectory of equal directories: listed with the first one's",
       {{"A/sub/f1.bin", 1},
        {"B/sub/f1.bin", 1},
        {"elsewhere/E/f1.bin", 1},
        {"A/sub/inner/f2.bin", 2},
        {"B/sub/inner/f2.bin", 2},
        {"elsewhere/E/inner/f2.bin", 2},
        {"A/own.bin", 3},
        {"B/own.bin", 3},
        {"elsewhere/other.bin", 4}},
       {"A", "B", "elsewhere"},
       [](const std::string& base) {
         // A/ holds 1500 + 2200 + 2900 = 6600 bytes, and A/sub/ holds 3700, so ~6k and ~3k show
         // that the size is cut, not rounded. B/sub/ is left out because A/sub/ already speaks for
         // the pair A and B.
         return equal_entry("directories", "~6k", {base + "A/", base + "B/"}) +
                equal_entry("directories", "~3k", {base + "A/sub/", base + "elsewhere/E/"});
       }},
      {"a file with copies in two findings: listed with those in each first member",
       {{"P1/x.bin", 5},
        {"P2/x.bin", 5},
        {"P1/p.bin", 6},
        {"P2/p.bin", 6},
        {"Q1/x.bin", 5},
        {"Q2/x.bin", 5},
        {"Q1/q.bin", 7},
        {"Q2/q.bin", 7},
        {"lone/x.bin", 5},
        {"lone/own.bin", 8}},
       {"P1", "P2", "Q1", "Q2", "lone"},
       [](const std::string& base) {
         // Both pairs of directories hold 1500 + 1500 = 3000 bytes, so their order comes from the
         // paths, not the size. x.bin has five copies; P2/x.bin and Q2/x.bin are left out, as the
         // first member of each pair shows the same file.
         return equal_entry("directories", "~3k", {base + "P1/", base + "P2/"}) +
                equal_entry("directories", "~3k", {base + "Q1/", base + "Q2/"}) +
                equal_entry("files", "~1k", {base + "P1/x.bin", base + "Q1/x.bin", base + "lone/x.bin"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Temp_dir dir;
    // Seeds 1 to 4 give 1500, 2200, 2900 and 3600 bytes. Seeds from 5 on give 1500 throughout, so
    // in the second case nothing but content tells the files apart: lone/ has the same 3000 bytes
    // as P1/ and must still not be equal to it.
    for (const auto& [path, seed] : c.files) dir.write(path, random_bytes(seed < 5 ? 700 * seed + 800 : 1500, seed));
    const Report_run r = run_in(dir, c.arguments);
    EXPECT_EQ(r.report, report_bytes("* results:\n" + c.entries(dir.real_path())));
  }
}

TEST(EqualGroupsEndToEnd, EqualFilesAreFiledUnderTheSizeOfOneCopy) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  // Two copies in one directory.
  dir.write("one/pair_a.bin", random_bytes(2000, 1));
  dir.write("one/pair_b.bin", random_bytes(2000, 1));
  dir.write("one/alone.bin", random_bytes(50, 2));
  // Three copies under one name in three directories that differ otherwise:
  // filed under 1000, so listed after the pair of 2000 (3000 would come first).
  const char* dirs[] = {"x", "y", "z"};
  for (unsigned i = 0; i < 3; ++i) {
    dir.write(std::string("three/") + dirs[i] + "/same.bin", random_bytes(1000, 3));
    // These files make the directories 1100, 1101 and 1102 bytes large. Without them x/, y/ and z/
    // would be equal, and the report would show directories in place of the three files.
    dir.write(std::string("three/") + dirs[i] + "/own.bin", random_bytes(100 + i, 4 + i));
  }
  const Report_run r = run_in(dir, {"one", "three"});
  EXPECT_EQ(
      r.report,
      report_bytes("* results:\n" + equal_entry("files", "~2k", {base + "one/pair_a.bin", base + "one/pair_b.bin"}) +
                   equal_entry("files", "1000",
                               {base + "three/x/same.bin", base + "three/y/same.bin", base + "three/z/same.bin"})));
}

TEST(EqualGroupsEndToEnd, EmptyFilesAndEmptyEqualDirectoriesAreNotReported) {
  Temp_dir dir;
  for (const char* top : {"A", "B"}) {
    dir.write(std::string(top) + "/e1", "");
    dir.write(std::string(top) + "/e2", "");
    dir.write(std::string(top) + "/sub/e3", "");
  }
  // A directory without a single file, next to ones whose files are all empty: both kinds have
  // size 0 and must stay out of the report.
  dir.make_dir("A/hollow");
  dir.make_dir("B/hollow");
  const Report_run r = run_in(dir, {"A", "B"});
  EXPECT_EQ(r.report, report_bytes("* results:\n"));
}

TEST(EqualGroupsEndToEnd, StartingDirectoryInsideAnotherIsNoFindingWithItself) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  // The four files differ in size and seed, so no real copies exist. An entry in the report could
  // only come from P/sub being counted twice, once by itself and once as part of P.
  dir.write("P/sub/a.bin", random_bytes(1200, 1));
  dir.write("P/sub/b.bin", random_bytes(1300, 2));
  dir.write("P/sub/c.bin", random_bytes(1400, 3));
  dir.write("P/other.bin", random_bytes(1500, 4));
  // Called directly rather than through run_in, since this run is expected to write to the error
  // stream.
  const Run_result run = run_twinseek({"P", shown_path("P/sub")}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            shown_path(base + "P/sub/") + " lies inside " + shown_path(base + "P/") + ": scanned as part of it\n");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), report_bytes("* results:\n"));
}

// A file X whose bytes are exactly the digest input of a directory D (the
// digest texts of D's files) has D's digest. D's files have copies in Q, so
// that their digests, and D's, are computed to the end. D and X must not be
// equal, nor P1 holding D and P2 holding X; the copies are all there is.
TEST(EqualGroupsEndToEnd, FileHoldingADirectorysDigestInputEqualsNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> files_of_d;
  };
  // A digest text is 128 characters, so X has 128 bytes for one file in D and 256 for two. The
  // first two cases match that size (128, and 100 + 156 = 256), leaving no size difference to keep
  // D and X apart; in the third, 50 stands against 128.
  const Case cases[] = {
      {"one file of 128 bytes: D and X of one size", {random_bytes(128, 1)}},
      {"two files of 256 bytes in all: D and X of one size", {random_bytes(100, 2), random_bytes(156, 3)}},
      {"one file of 50 bytes: D and X of different sizes", {random_bytes(50, 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Temp_dir dir;
    const std::string base = dir.real_path();
    std::vector<std::string> digests;
    // Keyed by size, largest first, to match the order of the report: 156 comes before 100. The
    // files of one case need different sizes, or one entry would overwrite the other.
    std::map<std::size_t, std::string, std::greater<>> expected_entries;
    for (std::size_t i = 0; i < c.files_of_d.size(); ++i) {
      const std::string name = std::string("y").append(std::to_string(i));
      dir.write("P1/D/" + name, c.files_of_d[i]);
      dir.write("Q/" + name, c.files_of_d[i]);
      digests.push_back(reference_sha512(c.files_of_d[i]));
      expected_entries[c.files_of_d[i].size()] =
          equal_entry("files", std::to_string(c.files_of_d[i].size()), {base + "P1/D/" + name, base + "Q/" + name});
    }
    // Keeps Q from being equal to D. Otherwise the two would be reported as equal directories and
    // the file entries expected here would vanish.
    dir.write("Q/other", random_bytes(77, 5));
    // Sorting makes the crafted bytes depend on the contents alone and not on which file is called
    // y0 or y1.
    std::sort(digests.begin(), digests.end());
    std::string crafted;
    for (const std::string& digest : digests) crafted += digest;
    dir.write("P2/X", crafted);

    std::string expected = "* results:\n";
    for (const auto& entry : expected_entries) expected += entry.second;
    const Report_run r = run_in(dir, {"P1", "P2", "Q"});
    EXPECT_EQ(r.report, report_bytes(expected));
  }
}

// Runs the stages in this process instead of the whole program, so that the hidden flags can be
// checked node by node before the findings are made from them.
TEST(EqualGroups, EqualDirectoriesOfNonZeroSizeHideWhatIsBelowThem) {
  Temp_dir dir;
  for (const char* top : {"full1/", "full2/"}) {
    dir.write(std::string(top) + "a.bin", random_bytes(1000, 1));
    dir.write(std::string(top) + "sub/b.bin", random_bytes(2000, 2));
  }
  dir.write("copy/b.bin", random_bytes(2000, 2));
  for (const char* top : {"zero1/", "zero2/"}) {
    dir.write(std::string(top) + "e1", "");
    dir.write(std::string(top) + "e2", "");
  }
  Captured_console console;
  const Staged staged =
      run_stages(scanned_index({dir / "full1/", dir / "full2/", dir / "copy/", dir / "zero1/", dir / "zero2/"}));
  Index& index = *staged.index;
  // With false, links of one file do not count as copies. Nothing here is linked, so the flag has
  // no bearing on the result.
  const Storage storage(index, staged.full.groups, false);
  const Equal_dirs equal_dirs = below_equal_dirs(index, staged.full.groups, storage);
  const auto is_hidden = [&](const std::string& path) {
    return static_cast<bool>(equal_dirs.hidden[find(index, path).id]);
  };
  for (const std::string top : {"full1/", "full2/"}) {
    EXPECT_FALSE(is_hidden(dir / top)) << top;
    for (const std::string below : {"a.bin", "sub/", "sub/b.bin"}) EXPECT_TRUE(is_hidden(dir / (top + below))) << below;
  }
  // Equal to full1/sub/ and full2/sub/, which are hidden themselves: the
  // group hides what is below each of its members.
  EXPECT_FALSE(is_hidden(dir / "copy/"));
  // Hidden although copy/ itself lies below no equal directory: membership in the group is enough.
  EXPECT_TRUE(is_hidden(dir / "copy/b.bin"));
  // Equal, but of size 0.
  EXPECT_FALSE(is_hidden(dir / "zero1/e1"));
  EXPECT_FALSE(is_hidden(dir / "zero2/e2"));

  // copy/ has no copy outside the equal directories: it is listed with the
  // one in the first of them.
  Found found;
  // No node is marked as already listed, so whatever is left out of the findings is left out
  // because of `equal_dirs`.
  add_equal_groups(staged.full.groups, staged.full.digests, equal_dirs, std::vector<bool>(index.size(), false), storage,
                   found);
  const Results results = ordered_results(std::move(found), 1);
  // Checks that the text has all 128 characters before it is parsed, so a node whose digest was
  // not computed to the end shows up as such and not merely as a wrong result.
  const auto digest_of = [&](const std::string& path) {
    const std::string digest = text_of(staged.full.digests.find(find(index, path)));
    EXPECT_EQ(digest.size(), 128u);
    return digest_of_text(digest);
  };
  // The group of 2000 has three members, but full2/sub/ is left out as the twin of full1/sub/. The
  // second 2000 is what the listed paths store beyond one copy: two copies of 2000, less one.
  const Results expected{
      {2000, {Equal_group{true, 2000, {dir / "copy/", dir / "full1/sub/"}, digest_of(dir / "copy/"), 2000, {}}}},
      {3000, {Equal_group{true, 3000, {dir / "full1/", dir / "full2/"}, digest_of(dir / "full1/"), 3000, {}}}},
  };
  EXPECT_EQ(results, expected);
  EXPECT_EQ(console.err(), "");
}

// The full digest text the hand-made records of one size share, as the
// members of a real group share theirs.
std::string digest_of_size(std::uint64_t size) { return std::string(128, "0123456789abcdef"[size % 16]); }

// Drives the grouping with hand-made nodes, which allows what real files cannot give, such as one
// digest on two sizes. Every case runs twice, with links of one file ignored and then counted as
// copies.
TEST(EqualGroups, GroupsBecomeFindingsOfTwoOrMoreDistinctUnlistedPathsOfOneKindAndNonZeroSize) {
  struct Member {
    std::string dir;
    std::string file;  // "" for the directory itself, which holds one file
    std::uint64_t size;
    bool in_common;
    // The member whose file this one's file is a link of; -1 for none.
    int link_of = -1;
  };
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::vector<Equal_group> expected;
    // The same with links counted as copies, when it differs.
    std::optional<std::vector<Equal_group>> with_links_as_copies;
  };
  // The digit is the size modulo 16: 10 gives "a", 50 gives "2" and 100 gives "4", so the three
  // digests differ from one another.
  const Digest d10 = digest_of_text(digest_of_size(10));
  const Digest d50 = digest_of_text(digest_of_size(50));
  const Digest d100 = digest_of_text(digest_of_size(100));
  // The number after the digest is the bytes stored beyond one copy. Two links and a copy of 100
  // bytes occupy 200, so it is 100. Two links alone give 0, and stay 0 when links count as copies:
  // the group is then listed, but its links are still told.
  const Case cases[] = {
      {"two files",
       {{"/a/", "x", 100, false}, {"/b/", "x", 100, false}},
       {{false, 100, {"/a/x", "/b/x"}, d100, 100, {}}},
       {}},
      {"two directories",
       {{"/a/d/", "", 50, false}, {"/b/d/", "", 50, false}},
       {{true, 50, {"/a/d/", "/b/d/"}, d50, 50, {}}},
       {}},
      {"one listed of three",
       {{"/a/", "y", 10, false}, {"/b/", "y", 10, true}, {"/c/", "y", 10, false}},
       {{false, 10, {"/a/y", "/c/y"}, d10, 10, {}}},
       {}},
      {"one unlisted left", {{"/a/", "z", 10, false}, {"/b/", "z", 10, true}}, {}, {}},
      {"all listed", {{"/a/", "w", 10, true}, {"/b/", "w", 10, true}}, {}, {}},
      {"size 0", {{"/a/", "e", 0, false}, {"/b/", "e", 0, false}}, {}, {}},
      {"a file and a directory of one digest and size", {{"/a/", "f", 64, false}, {"/m/", "", 64, false}}, {}, {}},
      {"one digest, two sizes", {{"/a/", "s", 16, false}, {"/b/", "s", 32, false}}, {}, {}},
      {"two links of one file",
       {{"/a/", "x", 100, false}, {"/b/", "x", 100, false, 0}},
       {},
       {{{false, 100, {"/a/x", "/b/x"}, d100, 0, {{"/a/x", "/b/x"}}}}}},
      {"two links and a copy: all listed, the links told",
       {{"/a/", "x", 100, false}, {"/b/", "x", 100, false, 0}, {"/c/", "x", 100, false}},
       {{false, 100, {"/a/x", "/b/x", "/c/x"}, d100, 100, {{"/a/x", "/b/x"}}}},
       {}},
      {"two directories holding one file",
       {{"/a/d/", "", 50, false}, {"/b/d/", "", 50, false, 0}},
       {},
       {{{true, 50, {"/a/d/", "/b/d/"}, d50, 0, {{"/a/d/", "/b/d/"}}}}}},
      {"two directories holding one file and a third holding a copy",
       {{"/a/d/", "", 50, false}, {"/b/d/", "", 50, false, 0}, {"/c/d/", "", 50, false}},
       {{true, 50, {"/a/d/", "/b/d/", "/c/d/"}, d50, 50, {{"/a/d/", "/b/d/"}}}},
       {}},
  };
  for (const Case& c : cases) {
    for (const bool links_are_copies : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (links_are_copies ? ", links counted as copies" : ""));
      Hand_index hand;
      std::vector<const Node*> listed;
      // Each member's file: itself, or the one its directory holds.
      std::vector<const Node*> files;
      for (const Member& m : c.members) {
        // Looks the file up by member number, so a member can be a link only of one that comes
        // before it in the case.
        const Node* link_of = m.link_of >= 0 ? files[static_cast<std::size_t>(m.link_of)] : nullptr;
        // One digest for every member, whatever its size.
        const std::string digest = digest_of_size(c.members[0].size);
        const Node* made = nullptr;
        if (m.file.empty()) {
          // Made with 0 bytes; the size expected of the directory comes from the file put into it
          // next.
          made = hand.dir(m.dir, 0, digest);
          // The size plus one gives this file another digest than its directory. In the case of a
          // file and a directory, both of 64 bytes, /m/inner would otherwise equal /a/f and make a
          // finding that the case does not expect.
          files.push_back(hand.file(m.dir, "inner", m.size, digest_of_size(m.size + 1), link_of));
        } else {
          made = hand.file(m.dir, m.file, m.size, digest, link_of);
          files.push_back(made);
        }
        if (m.in_common) listed.push_back(made);
      }
      const Full_stage full = hand.full_stage();
      // Sized only after all members are made, because the flags are looked up by node id and must
      // cover the whole index.
      std::vector<bool> in_common(hand.index().size(), false);
      for (const Node* record : listed) in_common[record->id] = true;
      const Storage storage(hand.index(), full.groups, links_are_copies);
      // Has to come before add_equal_groups, which needs the hidden flags: the inner files of two
      // equal directories share a digest and a size too, and would otherwise be a finding of their
      // own.
      const Equal_dirs equal_dirs = below_equal_dirs(hand.index(), full.groups, storage);
      Found made;
      add_equal_groups(full.groups, full.digests, equal_dirs, in_common, storage, made);
      std::vector<Equal_group> found;
      for (const auto& [size, items] : ordered_results(std::move(made), 1)) {
        for (const Result_item& item : items) {
          // Makes sure the item holds an Equal_group before std::get takes it out. A failure here
          // leaves the test at once, so later cases do not run.
          ASSERT_EQ(item.index(), 1u);
          EXPECT_EQ(size, std::get<Equal_group>(item).size);
          found.push_back(std::get<Equal_group>(item));
        }
      }
      // An unset value means that both passes expect the same, which differs from a set but empty
      // list. The first pass always uses `expected`.
      EXPECT_EQ(found, links_are_copies && c.with_links_as_copies ? *c.with_links_as_copies : c.expected);
    }
  }
}

}  // namespace
