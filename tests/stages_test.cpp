// The stages between the scan and the searches: who shares a size, a partial
// digest, a full digest; which digests (and so which file reads) each stage
// costs; and the directory digests composed from the children's.
#include "stages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "run_facts.h"
#include "support/node_tree.h"
#include "support/test_support.h"
#include "text_encoding.h"

namespace {

std::string sha(const std::string& bytes) { return reference_sha512(bytes); }

// Where a record dropped out: "s" when it shares no size, "p" when it shares
// no partial digest, "f" when it shares no full digest, "-" when it is in a
// group of one full digest.
std::string stage_of(const Staged& staged, const Node& record) {
  if (!staged.shares_size[record.id]) return "s";
  if (!staged.shares_partial[record.id]) return "p";
  for (const Node* member : staged.full.groups.members) {
    if (member == &record) return "-";
  }
  return "f";
}

// "f" when the record has a full digest, "" when not.
std::string full_of(const Staged& staged, const Node& record) {
  return staged.full.digests.find(record) != nullptr ? "f" : "";
}

// Which memo records the file got on disk: "p", "f", "pf" or "".
std::string records_of(const std::string& path) {
  std::string records;
  if (get_xattr(path, part_attr) != "<absent>") records += "p";
  if (get_xattr(path, full_attr) != "<absent>") records += "f";
  return records;
}

// A run's groups as a map from digest text to the full names of each run.
// Each digest must form one run, and the runs must come in ascending order.
std::map<std::string, std::set<std::string>> named_groups(const Groups& groups, const Digest_table& digests) {
  std::map<std::string, std::set<std::string>> named;
  std::string last;
  groups.for_each_run([&](std::span<Node* const> run) {
    EXPECT_GE(run.size(), 2u);
    const std::string key = text_of(digests.find(*run.front()));
    EXPECT_LT(last, key) << "runs out of order or one digest split in two";
    for (const Node* member : run) {
      EXPECT_EQ(text_of(digests.find(*member)), key);
      named[key].insert(member->get_full_name());
    }
    last = key;
  });
  return named;
}

struct Expected {
  std::string path;  // below the starting directory S; "" for S itself
  std::string stage;
  // The memo records the file got: "p", "pf", "" or, for a file the partial
  // pass reads whole, "f".
  std::string records;
};

TEST(Stages, WhereEachRecordDropsOutAndWhatItCosts) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> removed_after_scan;
    std::vector<Expected> expected;
  };
  const std::string head = random_bytes(512, 1);
  const std::string tail = random_bytes(512, 2);
  const Case cases[] = {
      {"two files of different sizes: everything is unique by size, nothing is read",
       {{"a", "abc"}, {"b", "abcde"}},
       {},
       {{"", "s", ""}, {"a", "s", ""}, {"b", "s", ""}}},
      {"equal sizes, different heads: unique by partial digest, no full digest",
       {{"a", random_bytes(20000, 3)}, {"b", random_bytes(20000, 4)}},
       {},
       {{"", "s", ""}, {"a", "p", "p"}, {"b", "p", "p"}}},
      {"files of at most 16 KiB are read once, whole: equal ends with different middles part at the partial stage, "
       "each keeps only the full record, and the full stage takes the full digests of those that share a partial "
       "one from the partial stage, reaching them no more",
       {{"a", head + random_bytes(14000, 9) + tail},
        {"b", head + random_bytes(14000, 10) + tail},
        {"c", "zz"},
        {"d", "zz"}},
       {},
       {{"", "s", ""}, {"a", "p", "f"}, {"b", "p", "f"}, {"c", "-", "f"}, {"d", "-", "f"}}},
      {"equal ends, different sizes: each is unique by size and partial digest together, and neither is read whole",
       {{"a", head + random_bytes(19000, 11) + tail},
        {"b", random_bytes(20024, 12)},
        {"c", head + random_bytes(19500, 13) + tail},
        {"d", random_bytes(20524, 14)}},
       {},
       {{"", "s", ""}, {"a", "p", "p"}, {"b", "p", "p"}, {"c", "p", "p"}, {"d", "p", "p"}}},
      {"equal partial digests, different middles: unique by full digest",
       {{"a", head + random_bytes(18000, 5) + tail}, {"b", head + random_bytes(18000, 6) + tail}},
       {},
       {{"", "s", ""}, {"a", "f", "pf"}, {"b", "f", "pf"}}},
      {"a directory holding one file shares its size, not its partial digest",
       {{"f", "content"}},
       {},
       {{"", "p", ""}, {"f", "p", "f"}}},
      {"empty files share size and digests",
       {{"e1", ""}, {"e2", ""}},
       {},
       {{"", "p", ""}, {"e1", "-", "f"}, {"e2", "-", "f"}}},
      {"a file gone since the scan gets no digest, and its directory none",
       {{"a", "zz"}, {"b", "zz"}, {"c", "zz"}},
       {"c"},
       {{"", "s", ""}, {"a", "-", "f"}, {"b", "-", "f"}, {"c", "p", ""}}},
      {"a directory competes with files of its size and digest",
       {{"d/x", "1234"}, {"y", "1234"}},
       {},
       {{"", "s", ""}, {"d/", "p", ""}, {"d/x", "-", "f"}, {"y", "-", "f"}}},
      {"the files of a directory unique by size still take part",
       {{"u/k", "kk"}, {"u/l", "kk"}, {"m", "kk"}, {"o", "kk"}},
       {},
       {{"", "s", ""}, {"u/", "s", ""}, {"u/k", "-", "f"}, {"u/l", "-", "f"}, {"m", "-", "f"}, {"o", "-", "f"}}},
      {"a directory holding a file unique by size gets no digest",
       {{"d/big", random_bytes(700, 7)}, {"d/x", "xy"}, {"e", random_bytes(702, 8)}, {"y", "xy"}},
       {},
       {{"", "s", ""}, {"d/", "p", ""}, {"d/big", "s", ""}, {"d/x", "-", "f"}, {"e", "p", "f"}, {"y", "-", "f"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Temp_dir dir;
    for (const auto& [name, content] : c.files) dir.write("S/" + name, content);
    age_files(dir);
    std::unique_ptr<Index> index = scanned_index({dir / "S/"});
    for (const std::string& name : c.removed_after_scan) std::filesystem::remove(dir / ("S/" + name));
    Captured_console console;
    const Staged staged = run_stages(std::move(index));
    EXPECT_EQ(stage_of(staged, staged.index->root()), "s");
    EXPECT_EQ(full_of(staged, staged.index->root()), "");
    for (const Expected& e : c.expected) {
      const std::string path = dir / ("S/" + e.path);
      const Node& record = find(*staged.index, path);
      EXPECT_EQ(stage_of(staged, record), e.stage) << e.path;
      if (!record.is_dir) {
        // A file is read for exactly the digests it got: one that dropped
        // out at a cheaper stage has no record of a dearer digest, and only
        // the full digests of the files that reached the full stage outlive
        // their stage, whichever stage made them.
        EXPECT_EQ(records_of(path), e.records) << e.path;
        EXPECT_EQ(full_of(staged, record), e.stage == "f" || e.stage == "-" ? "f" : "") << e.path;
      }
    }
    if (c.removed_after_scan.empty()) {
      EXPECT_EQ(console.err(), "");
    } else {
      EXPECT_EQ(console.err(), "changed during the run, left out: " + dir.path() + "S/c\n");
    }
    EXPECT_EQ(console.out(), "");
  }
}

TEST(Stages, EachStageReadsOnlyForItsOwnDigest) {
  const std::string head = random_bytes(512, 1);
  const std::string tail = random_bytes(512, 2);
  Temp_dir dir;
  dir.write("S/a", random_bytes(20000, 3));
  dir.write("S/b", random_bytes(20000, 4));
  dir.write("S/c", head + random_bytes(18000, 5) + tail);
  dir.write("S/d", head + random_bytes(18000, 6) + tail);
  dir.write("S/e", "zz");
  dir.write("S/f", "zz");
  dir.write("S/g", "lonely size");
  age_files(dir);
  const std::unique_ptr<Index> index = scanned_index({dir / "S/"});
  const char* const files[] = {"a", "b", "c", "d", "e", "f", "g"};
  const auto records = [&] {
    std::string text;
    for (const char* name : files) text += std::string(" ") + name + ":" + records_of(dir / "S/" + name);
    return text;
  };

  Partial_stage partial = run_partial_stage(*index, Digest_settings{});
  EXPECT_EQ(records(), " a:p b:p c:p d:p e:f f:f g:");
  const auto shares = [&](const std::vector<bool>& members) {
    std::string text;
    for (const char* name : files) text += members[find(*index, dir / "S/" + name).id] ? name : "";
    return text;
  };
  EXPECT_EQ(shares(partial.shares_size), "abcdef");
  EXPECT_EQ(shares(partial.shares_partial), "cdef");

  // c and d are read whole; e and f, read whole by the partial stage, are
  // not reached again, whether or not a memo holds their digests.
  for (const bool memo : {true, false}) {
    SCOPED_TRACE(memo ? "with the memo" : "without the memo");
    Digest_settings settings;
    settings.memo.read = settings.memo.write = memo;
    Partial_stage again = memo ? std::move(partial) : run_partial_stage(*index, settings);
    const std::uint64_t read_before = work_counters().bytes_read;
    const Full_stage full = run_full_stage(*index, settings, std::move(again));
    EXPECT_EQ(work_counters().bytes_read - read_before, 2 * 19024u);
    EXPECT_EQ(records(), " a:p b:p c:pf d:pf e:f f:f g:");
    EXPECT_EQ(named_groups(full.groups, full.digests),
              (std::map<std::string, std::set<std::string>>{{sha("zz"), {dir / "S/e", dir / "S/f"}}}));
  }
}

TEST(Stages, EqualStartingDirectoriesTakePartLikeAnyOther) {
  Temp_dir dir;
  dir.write("A/f", "same");
  dir.write("A/sub/g", "deeper");
  dir.write("B/renamed", "same");
  dir.write("B/other/h", "deeper");
  dir.write("C/x", "different content");
  Captured_console console;
  const Staged staged = run_stages(scanned_index({dir / "A/", dir / "B/", dir / "C/"}));
  Index& index = *staged.index;
  EXPECT_EQ(stage_of(staged, find(index, dir / "A/")), "-");
  EXPECT_EQ(stage_of(staged, find(index, dir / "B/")), "-");
  EXPECT_EQ(text_of(staged.full.digests.find(find(index, dir / "A/"))),
            text_of(staged.full.digests.find(find(index, dir / "B/"))));
  // C and its one file share a size; their partial digests tell them apart.
  EXPECT_EQ(stage_of(staged, find(index, dir / "C/")), "p");
  EXPECT_EQ(stage_of(staged, find(index, dir / "C/x")), "p");
  EXPECT_EQ(stage_of(staged, find(index, dir / "A/sub/")), "-");
  EXPECT_EQ(stage_of(staged, find(index, dir / "B/other/h")), "-");
  EXPECT_EQ(console.err(), "");
}

TEST(Stages, FreshMemoSparesTheRead) {
  // A second run over the same files takes every digest from the memo: change
  // the contents behind the kept times and the stages come out as before.
  Temp_dir dir;
  const std::string head = random_bytes(512, 1);
  const std::string tail = random_bytes(512, 2);
  dir.write("S/c", head + random_bytes(18000, 5) + tail);
  dir.write("S/d", head + random_bytes(18000, 6) + tail);
  age_files(dir);
  {
    const Staged staged = run_stages(scanned_index({dir / "S/"}));
    EXPECT_EQ(stage_of(staged, find(*staged.index, dir / "S/c")), "f");
  }
  const long long c_time = mtime_ns(dir / "S/c");
  const long long d_time = mtime_ns(dir / "S/d");
  // Now equal in content, but the records say otherwise.
  const std::string same = head + random_bytes(18000, 9) + tail;
  dir.write("S/c", same);
  dir.write("S/d", same);
  set_mtime(dir / "S/c", c_time / 1000000000, static_cast<long>(c_time % 1000000000));
  set_mtime(dir / "S/d", d_time / 1000000000, static_cast<long>(d_time % 1000000000));
  const Staged staged = run_stages(scanned_index({dir / "S/"}));
  EXPECT_EQ(stage_of(staged, find(*staged.index, dir / "S/c")), "f");
  EXPECT_EQ(stage_of(staged, find(*staged.index, dir / "S/d")), "f");
}

TEST(Stages, FullMemoCountsOnlyForAFileWhosePartialDigestIsShared) {
  // Forged records: X/f's partial record is its true one, and no other file
  // has that partial digest; its full record claims Y/f's content. Taken, it
  // would give X/f a full digest and X/ one composed from it. The f files are
  // longer than the partial pass reads whole, so that they have partial
  // digests of their own.
  if (geteuid() != 0) GTEST_SKIP() << "trusted memo records need root";
  Temp_dir dir;
  const std::string f = random_bytes(20000, 1);
  const std::string g = "gggggg";
  for (const char* top : {"t/X", "t/Y", "t/W"}) {
    dir.write(std::string(top) + "/f", f);
    dir.write(std::string(top) + "/g", g);
  }
  age_files(dir);
  const auto record = [&](const std::string& path, const std::string& digest) {
    const long long ticks = mtime_ns(path) / 100 + 116444736000000000LL;
    return std::to_string(ticks & 0xFFFFFFFF) + " " + std::to_string(ticks >> 32) + " " + digest;
  };
  const std::string p1(128, '1');
  const std::string f1(128, 'a');
  const std::string f2(128, 'b');
  set_xattr(dir / "t/Y/f", part_attr, record(dir / "t/Y/f", p1));
  set_xattr(dir / "t/Y/f", full_attr, record(dir / "t/Y/f", f1));
  set_xattr(dir / "t/W/f", part_attr, record(dir / "t/W/f", p1));
  set_xattr(dir / "t/W/f", full_attr, record(dir / "t/W/f", f2));
  set_xattr(dir / "t/X/f", part_attr, record(dir / "t/X/f", sha(partial_input(f))));
  set_xattr(dir / "t/X/f", full_attr, record(dir / "t/X/f", f1));
  Captured_console console;
  const Staged staged = run_stages(scanned_index({dir / "t/"}), Digest_settings{1, Memo_use{true, false, 0}, false});
  Index& index = *staged.index;
  EXPECT_EQ(stage_of(staged, find(index, dir / "t/X/")), "p");
  EXPECT_EQ(stage_of(staged, find(index, dir / "t/X/f")), "p");
  EXPECT_EQ(full_of(staged, find(index, dir / "t/X/f")), "");
  EXPECT_EQ(full_of(staged, find(index, dir / "t/X/")), "");
  EXPECT_EQ(stage_of(staged, find(index, dir / "t/Y/f")), "f");
  EXPECT_EQ(stage_of(staged, find(index, dir / "t/Y/")), "f");
  EXPECT_EQ(named_groups(staged.full.groups, staged.full.digests),
            (std::map<std::string, std::set<std::string>>{{sha(g), {dir / "t/X/g", dir / "t/Y/g", dir / "t/W/g"}}}));
  EXPECT_EQ(console.err(), "");
}

TEST(Stages, FileGoneSinceTheScanIsLeftOutAndSaidOnce) {
  Temp_dir dir;
  dir.write("S/a", "zz");
  dir.write("S/b", "zz");
  dir.write("S/gone", "zz");
  std::unique_ptr<Index> index = scanned_index({dir / "S/"});
  std::filesystem::remove(dir / "S/gone");
  Captured_console console;
  const Staged staged = run_stages(std::move(index));
  EXPECT_EQ(named_groups(staged.full.groups, staged.full.digests),
            (std::map<std::string, std::set<std::string>>{{sha("zz"), {dir / "S/a", dir / "S/b"}}}));
  // Said once, though both stages had it in their files.
  EXPECT_EQ(console.err(), "changed during the run, left out: " + dir.path() + "S/gone\n");
  EXPECT_TRUE(find(*staged.index, dir / "S/gone").left_out);
  // S was not wholly compared: it has no digest.
  EXPECT_EQ(full_of(staged, find(*staged.index, dir / "S/")), "");
}

TEST(Stages, FileWhoseDirectoryVanishedIsLeftOutWithItsDirectoriesAndSaidOnce) {
  Temp_dir dir;
  dir.write("T/A/f", "one");
  dir.write("T/A/g", "one");
  dir.write("T/B/f", "one");
  age_files(dir);
  std::unique_ptr<Index> index = scanned_index({dir / "T/"});
  std::filesystem::remove_all(dir / "T/A");
  Captured_console console;
  const Staged staged = run_stages(std::move(index));
  EXPECT_EQ(console.err(), "changed during the run, left out: " + dir.path() + "T/A/\n");
  EXPECT_EQ(full_of(staged, find(*staged.index, dir / "T/A/f")), "");
  EXPECT_EQ(full_of(staged, find(*staged.index, dir / "T/A/")), "");
  EXPECT_EQ(full_of(staged, find(*staged.index, dir / "T/")), "");
  // B is read all the same.
  EXPECT_EQ(text_of(staged.full.digests.find(find(*staged.index, dir / "T/B/f"))), "");
  EXPECT_EQ(records_of(dir / "T/B/f"), "f");
}

TEST(Stages, DirectoryReplacedAfterTheScanIsNeitherFollowedNorReadUnderItsName) {
  struct Case {
    const char* what;
    bool by_link;
  };
  for (const Case c : {Case{"swapped for a link to a directory outside", true},
                       Case{"moved away and a new one put in its place", false}}) {
    SCOPED_TRACE(c.what);
    Temp_dir dir;
    dir.write("tree/A/f", "inside");
    dir.write("tree/B/f", "inside");
    dir.write("outside/f", "inside");
    std::unique_ptr<Index> index = scanned_index({dir / "tree/"});
    if (c.by_link) {
      std::filesystem::remove_all(dir / "tree/A");
      ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "tree/A").c_str()), 0);
    } else {
      std::filesystem::rename(dir / "tree/A", dir / "moved");
      dir.write("tree/A/f", "inside");
    }
    Captured_console console;
    const Staged staged = run_stages(std::move(index));
    EXPECT_EQ(console.err(), "changed during the run, left out: " + dir.path() + "tree/A/\n");
    EXPECT_EQ(records_of(dir / "outside/f"), "");
    EXPECT_EQ(records_of(dir / "tree/A/f"), "");
    if (!c.by_link) {
      EXPECT_EQ(records_of(dir / "moved/f"), "");
    }
    EXPECT_TRUE(staged.full.groups.members.empty());
  }
}

TEST(Stages, RecordsSharingASizeAreEveryRecordButTheRootWhoseSizeAnotherHas) {
  Node_builder n;
  Node& s = n.dir("/S/", 8);
  Node& f = n.file("/S/", "f", 5);
  Node& g = n.file("/S/", "g", 3);
  Node& e = n.dir("/S/E/", 0);
  Node& t = n.dir("/T/", 8);
  Node& h = n.file("/T/", "h", 8);
  Node& lone = n.file("/T/", "lone", 7);
  Node& empty = n.file("/T/", "empty", 0);
  Index& index = n.numbered();
  for (const unsigned workers : {1u, 3u}) {
    const std::vector<bool> sharing = sharing_a_size(index, workers);
    std::vector<bool> expected(index.size(), false);
    for (const Node* record : {&s, &t, &h, &e, &empty}) expected[record->id] = true;
    EXPECT_EQ(sharing, expected) << workers << " workers";
    for (const Node* record : {&f, &g, &lone}) EXPECT_FALSE(sharing[record->id]);
    EXPECT_EQ(files_among(index, sharing), (std::vector<Node*>{&h, &empty}));
  }
}

TEST(Stages, RecordsSharingASizeAndTheirFilesAreFoundAlikeOnAnIndexOfManyPartsAndAnyNumberOfWorkers) {
  // More records than one part holds, sizes shared across parts and sizes
  // of one record each, every record in the index's order of its own.
  Node_builder n;
  n.dir("/D/", 0);
  constexpr std::size_t files = 100000;
  for (std::size_t i = 0; i < files; ++i) {
    n.file("/D/", std::to_string(i), i % 3 == 0 ? i : i % 5000 + 1000000);
  }
  Index& index = n.numbered();
  std::map<std::uint64_t, std::size_t> count;
  for (std::uint32_t id = 1; id < index.size(); ++id) ++count[index[id].size];
  std::vector<bool> expected(index.size(), false);
  for (std::uint32_t id = 1; id < index.size(); ++id) expected[id] = count[index[id].size] >= 2;
  std::vector<Node*> sharing_files;
  for (std::uint32_t id = 1; id < index.size(); ++id) {
    if (expected[id] && !index[id].is_dir) sharing_files.push_back(&index[id]);
  }
  for (const unsigned workers : {1u, 2u, 7u}) {
    EXPECT_EQ(sharing_a_size(index, workers), expected) << workers << " workers";
    EXPECT_EQ(files_among(index, expected, workers), sharing_files) << workers << " workers";
  }
}

TEST(Stages, DirectoryDigestIsOfTheSortedChildTextsEachChildDirectoryMarked) {
  Node_builder n;
  Node& top = n.dir("/top/", 0);
  Node& f1 = n.file("/top/", "f1", 1);
  Node& f2 = n.file("/top/", "f2", 1);
  Node& f3 = n.file("/top/", "f3", 1);
  Node& sub = n.dir("/top/sub/", 0);
  Node& inner = n.file("/top/sub/", "inner", 1);
  Node& empty = n.dir("/top/empty/", 0);
  Node& other = n.dir("/other/", 0);
  Node& unknown = n.file("/other/", "unknown", 1);
  Index& index = n.numbered();
  const auto digest_of = [](const std::string& text) {
    Digest digest;
    EXPECT_TRUE(parse_digest_text(text, digest));
    return digest;
  };
  const std::string a(128, 'a');
  const std::string b = std::string(64, '0') + std::string(64, 'e');
  Digest_table digests(index.size());
  digests.set(f1, digest_of(a));
  digests.set(f2, digest_of(b));
  digests.set(f3, digest_of(a));
  digests.set(inner, digest_of(b));
  add_directory_digests(index, digests, std::vector<bool>(index.size(), true));
  // One child: the digest of its digest text, not the child's own.
  EXPECT_EQ(text_of(digests.find(sub)), sha(b));
  EXPECT_EQ(text_of(digests.find(empty)), sha(""));
  // Every child counted as often as it occurs; '/' orders before every
  // hexadecimal digit, so the marked child directories come first.
  std::vector<std::string> texts{a, b, a, std::string(1, '/').append(sha(b)), std::string(1, '/').append(sha(""))};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts[0][0], '/');
  EXPECT_EQ(texts[1][0], '/');
  std::string input;
  for (const std::string& text : texts) input += text;
  EXPECT_EQ(text_of(digests.find(top)), sha(input));
  // A child without a digest leaves its directory and every one above
  // without one.
  (void)unknown;
  EXPECT_EQ(digests.find(other), nullptr);
  EXPECT_EQ(digests.find(index.root()), nullptr);
}

TEST(Stages, DirectoryPartialKeyIsOfItsChildrensKeysInAnyOrderEachMarkedAsFileOrDirectory) {
  Node_builder n;
  Node& one = n.dir("/one/", 0);
  Node& one_a = n.file("/one/", "a", 1);
  Node& one_b = n.file("/one/", "b", 1);
  Node& two = n.dir("/two/", 0);
  Node& two_b = n.file("/two/", "b", 1);
  Node& two_a = n.file("/two/", "a", 1);
  Node& holds_file = n.dir("/f/", 0);
  Node& file = n.file("/f/", "x", 0);
  Node& holds_dir = n.dir("/d/", 0);
  Node& dir = n.dir("/d/x/", 0);
  Node& lonely = n.dir("/l/", 0);
  n.file("/l/", "no key", 1);
  Index& index = n.numbered();
  const auto key = [](unsigned char fill) {
    Partial_key made;
    made.bytes.fill(fill);
    return made;
  };
  // The file's key is the key of an empty directory, which /d/x/ is, and its
  // size is that directory's.
  platform::Sha512 nothing;
  const Partial_key empty_dir = Partial_key::of(finish_digest(nothing));
  Partial_keys keys(index.size());
  keys.own.set(one_a, key(1));
  keys.own.set(one_b, key(2));
  keys.own.set(two_b, key(2));
  keys.own.set(two_a, key(1));
  keys.own.set(file, empty_dir);
  add_directory_digests(index, keys);
  ASSERT_NE(keys.find(dir), nullptr);
  EXPECT_EQ(*keys.find(dir), empty_dir);
  ASSERT_NE(keys.find(one), nullptr);
  EXPECT_EQ(*keys.find(one), *keys.find(two));
  ASSERT_NE(keys.find(holds_file), nullptr);
  ASSERT_NE(keys.find(holds_dir), nullptr);
  EXPECT_NE(*keys.find(holds_file), *keys.find(holds_dir));
  EXPECT_NE(*keys.find(one), *keys.find(holds_file));
  EXPECT_EQ(keys.find(lonely), nullptr);
  // A directory's key is not its one child's.
  EXPECT_NE(*keys.find(holds_dir), empty_dir);
  EXPECT_EQ(members_of(digest_groups(index, keys, std::vector<bool>(index.size(), true)), index.size()), ([&] {
              std::vector<bool> expected(index.size(), false);
              for (const Node* record : {&one, &two, &one_a, &two_a, &one_b, &two_b, &file, &dir}) {
                expected[record->id] = true;
              }
              return expected;
            }()));
}

TEST(Stages, DirectoryKeysAreAlikeOnAnyNumberOfWorkers) {
  // Directories of heights 1 to 4, more of each height than one worker's
  // share; one file in seven has no key, which leaves its directory and
  // those above without one.
  Node_builder n;
  std::vector<Node*> files;
  for (int top = 0; top < 30; ++top) {
    const std::string top_dir = "/t" + std::to_string(top) + "/";
    n.dir(top_dir, 0);
    for (int mid = 0; mid < 8; ++mid) {
      const std::string mid_dir = top_dir + "m" + std::to_string(mid) + "/";
      n.dir(mid_dir, 0);
      files.push_back(&n.file(mid_dir, "f", 1));
      if (mid % 3 == 0) {
        const std::string deep = mid_dir + "d/";
        n.dir(deep, 0);
        files.push_back(&n.file(deep, "g", 1));
      }
    }
  }
  Index& index = n.numbered();
  const auto key_of_file = [&](std::size_t i) {
    Digest digest;
    digest.bytes.fill(static_cast<unsigned char>(i % 5));
    digest.bytes[1] = static_cast<unsigned char>(i % 3);
    return digest;
  };
  const auto computed = [&](unsigned workers) {
    Digest_table digests(index.size());
    Partial_keys keys(index.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i % 7 == 6) continue;
      digests.set(*files[i], key_of_file(i));
      keys.own.set(*files[i], Partial_key::of(key_of_file(i)));
    }
    add_directory_digests(index, digests, std::vector<bool>(index.size(), true), workers);
    add_directory_digests(index, keys, workers);
    // Each record's digest text and key, or "" for none.
    std::vector<std::pair<std::string, std::string>> each;
    for (std::uint32_t id = 0; id < index.size(); ++id) {
      const Partial_key_ref key = keys.find(id);
      each.emplace_back(digests.find(id) == nullptr ? "" : text_of(digests.find(id)),
                        key == nullptr ? "" : hex_of_bytes((*key).bytes.data(), (*key).bytes.size()));
    }
    return each;
  };
  const auto alone = computed(1);
  const auto with_key = std::count_if(
      alone.begin(), alone.end(), [&](const auto& record) { return !record.first.empty() && !record.second.empty(); });
  EXPECT_GT(with_key, 200);
  EXPECT_LT(static_cast<std::size_t>(with_key), index.size() - 100);
  for (const unsigned workers : {2u, 5u}) EXPECT_EQ(computed(workers), alone) << workers << " workers";
}

TEST(Stages, DirectoryPartialKeyIsTheDigestOfItsChildrensMarkedKeysSortedEndToEnd) {
  // A directory holding a file, a directory and another file, listed in no
  // order: its input is each child's key behind 1 for a directory or 0 for
  // a file, sorted, end to end. The keys' bytes all differ, so that an entry
  // written in another byte order, or sorted by another rule, shows.
  Node_builder n;
  Node& top = n.dir("/m/", 0);
  Node& late_file = n.file("/m/", "z", 1);
  Node& sub = n.dir("/m/s/", 0);
  n.file("/m/s/", "inner", 1);
  Node& early_file = n.file("/m/", "a", 1);
  Index& index = n.numbered();
  const auto key = [](unsigned char first) {
    Partial_key made;
    for (std::size_t i = 0; i < made.bytes.size(); ++i) made.bytes[i] = static_cast<unsigned char>(first + i * 13);
    return made;
  };
  Partial_keys keys(index.size());
  keys.own.set(late_file, key(0x90));
  keys.own.set(early_file, key(0x10));
  keys.own.set(*sub.children().front(), key(0x50));
  add_directory_digests(index, keys);
  ASSERT_NE(keys.find(sub), nullptr);
  ASSERT_NE(keys.find(top), nullptr);
  const auto entry = [](unsigned char marker, const Partial_key& of) {
    return std::string(1, static_cast<char>(marker)) + std::string(of.bytes.begin(), of.bytes.end());
  };
  const auto digest_of = [](const std::string& input) {
    platform::Sha512 context;
    context.add(input.data(), input.size());
    return Partial_key::of(finish_digest(context));
  };
  const Partial_key sub_key = digest_of(entry(0, key(0x50)));
  EXPECT_EQ(*keys.find(sub), sub_key);
  EXPECT_EQ(*keys.find(top), digest_of(entry(0, key(0x10)) + entry(0, key(0x90)) + entry(1, sub_key)));
}

TEST(Stages, GroupsAreRunsOfOneWholeKeyEachInTheOrderOfTheIndexAndPartialKeysRunsOfOneSizeToo) {
  Node_builder n;
  std::vector<Node*> files;
  // g is of another size than the others.
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) files.push_back(&n.file("/s/", name, 1));
  files.push_back(&n.file("/s/", "g", 2));
  Index& index = n.numbered();
  // Keys by their last byte and their head (the first eight bytes).
  const auto fill = [](auto& bytes, unsigned char head, unsigned char last) {
    std::fill(bytes.begin(), bytes.end(), head);
    bytes.back() = last;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<unsigned char, unsigned char>> keys;  // of a to g
    std::vector<std::vector<std::size_t>> runs;                 // of the files, by place, in the order of the keys
    // The runs of partial keys, which g's size parts from its key's others.
    std::vector<std::vector<std::size_t>> partial_runs;
  };
  const Case cases[] = {
      {"heads tell the keys apart",
       {{2, 0}, {1, 0}, {2, 0}, {3, 0}, {1, 0}, {9, 0}, {2, 0}},
       {{1, 4}, {0, 2, 6}},
       {{1, 4}, {0, 2}}},
      {"keys that share a head but differ after it",
       {{1, 7}, {1, 5}, {1, 7}, {1, 5}, {1, 6}, {2, 0}, {2, 0}},
       {{1, 3}, {0, 2}, {5, 6}},
       {{1, 3}, {0, 2}}},
      {"every key alone", {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}}, {}, {}},
  };
  // Only the files are candidates.
  std::vector<bool> candidates(index.size(), false);
  for (const Node* file : files) candidates[file->id] = true;
  const auto runs_of = [&](const Groups& groups) {
    std::vector<std::vector<std::size_t>> runs;
    groups.for_each_run([&](std::span<Node* const> run) {
      runs.emplace_back();
      for (const Node* member : run) {
        runs.back().push_back(static_cast<std::size_t>(std::find(files.begin(), files.end(), member) - files.begin()));
      }
    });
    return runs;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Digest_table digests(index.size());
    Partial_keys keys(index.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      Digest digest;
      fill(digest.bytes, c.keys[i].first, c.keys[i].second);
      digests.set(*files[i], digest);
      Partial_key key;
      fill(key.bytes, c.keys[i].first, c.keys[i].second);
      keys.own.set(*files[i], key);
    }
    // Equal content is equal size: the full digests alone tell, and their
    // runs come in the order of the digests.
    EXPECT_EQ(runs_of(digest_groups(index, digests, candidates)), c.runs);
    // Partial keys come in runs of one key and one size, in no order said.
    std::vector<std::vector<std::size_t>> partial_runs = runs_of(digest_groups(index, keys, candidates));
    std::sort(partial_runs.begin(), partial_runs.end());
    std::vector<std::vector<std::size_t>> expected = c.partial_runs;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(partial_runs, expected);
  }
}

TEST(Stages, DirectoryIsNotMistakenForAFileHoldingItsDigestInput) {
  // D holds Y, so D's digest input is the digest text of Y; X holds exactly
  // those 128 bytes. D and X get equal digests (and sizes), but a directory
  // holding D must not equal a directory holding X.
  Temp_dir dir;
  const std::string y = random_bytes(128, 8);
  dir.write("P1/D/Y", y);
  dir.write("Q/Y", y);
  dir.write("P2/X", sha(y));
  dir.write("P3/X", sha(y));
  const Staged staged = run_stages(scanned_index({dir / "P1/", dir / "P2/", dir / "P3/", dir / "Q/"}));
  Index& index = *staged.index;
  EXPECT_EQ(text_of(staged.full.digests.find(find(index, dir / "P1/D/"))), sha(sha(y)));
  EXPECT_EQ(text_of(staged.full.digests.find(find(index, dir / "P2/X"))), sha(sha(y)));
  EXPECT_NE(text_of(staged.full.digests.find(find(index, dir / "P1/"))),
            text_of(staged.full.digests.find(find(index, dir / "P2/"))));
  EXPECT_EQ(text_of(staged.full.digests.find(find(index, dir / "P2/"))),
            text_of(staged.full.digests.find(find(index, dir / "P3/"))));
}

TEST(Stages, StagesLeaveTheWorkingDirectoryAlone) {
  Temp_dir dir;
  dir.write("deep/er/f", "x");
  dir.write("other/g", "x");
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  const Staged staged = run_stages(scanned_index({dir.path()}));
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_EQ(std::string(after), std::string(before));
  EXPECT_FALSE(staged.full.groups.members.empty());
}

}  // namespace
