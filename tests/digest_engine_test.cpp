// What the digests read when the tree changes between the scan and the reads:
// the built program is stopped under gdb at the start of its second stage,
// the tree is changed, and the run goes on.
#include "digest_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "file_digests.h"
#include "support/digest_here.h"
#include "support/node_tree.h"
#include "support/test_support.h"

namespace {

// Runs the program on `dir`/t from `dir`, running `swap` (a shell command, in
// `dir`) when the scan is done and before any file is read.
// Two equal files in the tree, t/A/f and t/B/f, and a third copy outside it
// that a swap may put in A/f's place.
void write_twins_and_outsider(const Temp_dir& dir) {
  const std::string content = random_bytes(3000, 3);
  for (const char* path : {"t/A/f", "t/B/f", "outside/f"}) dir.write(path, content);
}

Run_result run_with_swap(const Temp_dir& dir, const std::string& swap, std::vector<std::string> options = {}) {
  options.push_back(dir / "t");
  return run_twinseek_under({"timeout", "120", "gdb", "-q", "-batch", "-ex", "set disable-randomization off", "-ex",
                             "set startup-with-shell off", "-ex", "break run_partial_stage", "-ex", "run", "-ex",
                             "shell cd '" + dir.path() + "' && " + swap, "-ex", "continue", "--args"},
                            options, dir.path());
}

TEST(DigestEngineEndToEnd, WhatChangedBetweenScanAndReadIsLeftOutAndNothingOutsideIsTagged) {
  if (under_wine()) GTEST_SKIP() << "gdb stops the native program";
  if (!can_trace_processes()) GTEST_SKIP() << "gdb is not installed, or may not trace processes here";
  struct Case {
    const char* what;
    std::string swap;
    // The entry the run leaves out, below t/.
    std::string left_out;
  };
  const Case cases[] = {
      {"a directory swapped for a link to one outside the tree", "rm -rf t/A && ln -s ../outside t/A", "A/"},
      {"a file swapped for a link to it outside the tree", "rm t/A/f && ln -s ../../outside/f t/A/f", "A/f"},
      {"a file swapped for a FIFO, which would block a read", "rm t/A/f && mkfifo t/A/f", "A/f"},
      {"a file swapped for a link to a device without end", "rm t/A/f && ln -s /dev/zero t/A/f", "A/f"},
      {"a file that grew", "printf x >> t/A/f", "A/f"},
      {"a file swapped for a directory, which refuses the read", "rm t/A/f && mkdir t/A/f", "A/f"},
      {"a file swapped for a hard link to its copy outside the tree", "rm t/A/f && ln outside/f t/A/f", "A/f"},
  };
  // By default these small files take no memo and are measured only after
  // their read; with a memo for every size, as they are opened.
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--memo-min-size", "0"}}) {
    SCOPED_TRACE(options.empty() ? "no memo" : "a memo for every size");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Temp_dir dir;
      write_twins_and_outsider(dir);
      const Run_result run = run_with_swap(dir, c.swap, options);
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_NE(run.out.find("Results saved into twinseek_results.txt file\n"), std::string::npos) << run.out;
      EXPECT_EQ(run.err, "changed during the run, left out: " + dir.path() + "t/" + c.left_out + "\n");
      // B/f has no twin left, and nothing outside the tree was tagged.
      EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "* results:\n");
      for (const char* record : {"TWS_PART_SHA512", "TWS_FULL_SHA512"}) {
        EXPECT_EQ(get_xattr(dir / "outside/f", memo_attribute(record)), "<absent>") << record;
      }
    }
  }
}

// Whether this kernel has openat2.
bool kernel_has_openat2() {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  const long fd = syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  if (fd >= 0) close(static_cast<int>(fd));
  return fd >= 0 || errno != ENOSYS;
}

// The lines of `text`.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Where the first line of `lines` holding `part` is; lines.size() for none.
std::size_t line_with(const std::vector<std::string>& lines, const std::string& part) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(part) != std::string::npos) return i;
  }
  return lines.size();
}

// How many write calls a run over dir/t makes up to the one that writes
// `text`: the console's lines, and whatever a sanitizer's runtime writes
// before them.
std::size_t writes_up_to(const Temp_dir& dir, const std::string& text) {
  const std::string trace = dir / "writes.txt";
  run_twinseek_under({"strace", "-f", "-o", trace, "-e", "trace=write"},
                     {"-j", "1", "--memo", "off", "-o", dir / "writes-report.txt", "t"}, dir.path());
  const std::vector<std::string> writes = lines_of(read_file(trace));
  std::filesystem::remove(trace);
  std::filesystem::remove(dir / "writes-report.txt");
  return line_with(writes, "write(1, \"" + text) + 1;
}

TEST(DigestEngineEndToEnd, WhatIsMountedOverAnEntryAfterTheScanIsNeverRead) {
  if (under_wine()) GTEST_SKIP() << "mount namespaces are the native program's";
  if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root, even in a private mount namespace";
  if (!can_trace_processes()) GTEST_SKIP() << "strace is not installed, or may not trace processes here";
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no private mount namespace here";
  if (!kernel_has_openat2()) GTEST_SKIP() << "this kernel has no openat2 (it came with Linux 5.6)";
  // The program runs with one worker, so that each call is one line of the
  // trace, under strace in a private mount namespace (the mounts go when it
  // ends). strace stops it right after it wrote "(Stage 2/3)" to standard
  // output (the write counted in a run before), when the scan is done and no
  // file has been read; a file or directory outside the tree is then bind-mounted over
  // one of the tree's, and the run goes on. Where openat2 is missing (made so
  // here by strace: an old kernel's ENOSYS, or the EPERM of a system-call
  // filter that does not know it), the open goes through openat and the
  // identity check finds the mounted object.
  struct Case {
    const char* what;
    const char* mount;
    // The entry the run leaves out, below t/, and its name in its directory.
    std::string left_out;
    std::string name;
    // What openat2 is made to fail with; none when empty.
    std::string openat2_refusal;
  };
  const Case cases[] = {
      {"a file mounted over a file", "mount --bind outside/f t/A/f", "A/f", "f", ""},
      {"a directory mounted over a directory", "mount --bind outside t/A", "A/", "A", ""},
      {"a file mounted over a file, on a kernel without openat2", "mount --bind outside/f t/A/f", "A/f", "f", "ENOSYS"},
      {"a directory mounted over a directory, on a kernel without openat2", "mount --bind outside t/A", "A/", "A",
       "ENOSYS"},
      {"a file mounted over a file, openat2 refused by a filter", "mount --bind outside/f t/A/f", "A/f", "f", "EPERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Temp_dir dir;
    write_twins_and_outsider(dir);
    const std::string no_openat2 = c.openat2_refusal.empty() ? "" : " -e inject=openat2:error=" + c.openat2_refusal;
    const std::string stop_at = std::to_string(writes_up_to(dir, "(Stage 2/3)"));
    const Run_result run = run_twinseek_under(
        {"timeout", "120", "unshare", "-m", "sh", "-c",
         "cd \"$0\" && strace -f -o trace.txt -e trace=openat,openat2,write -e inject=write:signal=SIGSTOP:when=" +
             stop_at + no_openat2 +
             " \"$@\" & i=0; until grep -q 'stopped by SIGSTOP' trace.txt 2>/dev/null; do "
             "i=$((i+1)); [ $i -lt 1000 ] || { kill -9 $! $(cat /proc/$!/task/$!/children); exit 99; }; sleep 0.1; "
             "done; " +
             c.mount + " && kill -CONT $(cat /proc/$!/task/$!/children) && wait $!",
         dir.path()},
        {"-j", "1", "t"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Results saved into twinseek_results.txt file\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "changed during the run, left out: " + dir.path() + "t/" + c.left_out + "\n");
    // B/f has no twin left, and what was mounted was never read.
    EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "* results:\n");
    EXPECT_EQ(get_xattr(dir / "outside/f", memo_attribute("TWS_PART_SHA512")), "<absent>");

    const std::vector<std::string> trace = lines_of(read_file(dir / "trace.txt"));
    const std::size_t stage_2 = line_with(trace, "write(1, \"(Stage 2/3)");
    const std::size_t stopped = line_with(trace, "stopped by SIGSTOP");
    ASSERT_LT(stage_2, trace.size()) << read_file(dir / "trace.txt");
    ASSERT_LT(stopped, trace.size()) << read_file(dir / "trace.txt");
    EXPECT_LT(stage_2, stopped);
    // The opens of the entry's name after the stop (of both A/f and B/f for
    // a file).
    std::vector<std::string> opens;
    for (std::size_t i = stopped; i < trace.size(); ++i) {
      if (trace[i].find("openat") != std::string::npos && trace[i].find("\"" + c.name + "\", ") != std::string::npos) {
        opens.push_back(trace[i]);
      }
    }
    ASSERT_FALSE(opens.empty()) << read_file(dir / "trace.txt");
    const auto openat2_calls = [](const std::vector<std::string>& lines) {
      return std::count_if(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.find("openat2(") != std::string::npos; });
    };
    if (c.openat2_refusal.empty()) {
      // Each open went through openat2, and the one of the entry mounted
      // over was refused as a crossing into another mount.
      EXPECT_EQ(openat2_calls(opens), static_cast<std::ptrdiff_t>(opens.size())) << read_file(dir / "trace.txt");
      EXPECT_TRUE(std::any_of(opens.begin(), opens.end(), [](const std::string& open) {
        return open.find("RESOLVE_NO_XDEV") != std::string::npos && open.find("= -1 EXDEV") != std::string::npos;
      })) << read_file(dir / "trace.txt");
    } else {
      // openat2 was tried once, in the scan, and never again.
      const std::size_t tried = line_with(trace, "openat2(");
      ASSERT_EQ(openat2_calls(trace), 1) << read_file(dir / "trace.txt");
      EXPECT_LT(tried, stopped);
      EXPECT_NE(trace[tried].find("= -1 " + c.openat2_refusal), std::string::npos) << trace[tried];
      EXPECT_EQ(openat2_calls(opens), 0) << read_file(dir / "trace.txt");
    }
  }
}

// A tree whose digests fail in several places: files in a directory that
// went away after the scan, below it more directories, and files that
// vanished one by one. Two directories late in the order hold files long
// enough for the workers to take them first.
struct Failing_tree {
  Temp_dir dir;
  Index index;
  std::vector<Node*> files;

  Failing_tree() {
    const std::string content = random_bytes(3000, 7);
    for (const char* name : {"a/1", "a/2", "gone/x/1", "gone/x/2", "gone/y/1", "b/1", "b/2", "c/1", "d/1", "d/2"}) {
      dir.write(std::string("S/") + name, content);
    }
    const std::string long_content = random_bytes(5 << 20, 8);
    for (const char* name : {"b/long", "d/long"}) dir.write(std::string("S/") + name, long_content);
    dir.write("S/d/longer", random_bytes(9 << 20, 9));
    age_files(dir);
    add_starting_dir(index, dir / "S/");
    std::filesystem::remove_all(dir / "S/gone");
    for (const char* name : {"a/2", "c/1", "d/2"}) std::filesystem::remove(dir / (std::string("S/") + name));
    // In the order a pass takes them.
    for (Node* node : nodes_of(index.root())) {
      if (!node->is_dir) files.push_back(node);
    }
  }

  // Both digests of every file, computed with `settings`: each file's name
  // and digests (or that it was left out), and what the run said, with the
  // tree's own directory written <tree>/.
  struct Outcome {
    std::vector<std::string> digests;
    // The full digest text of each file, "" for none.
    std::vector<std::string> full;
    std::string said;
  };
  Outcome digest_all(const Digest_settings& settings) {
    Captured_console console;
    Pass_keys<Digest> partial(files.size());
    compute_file_digests(files, Digest_kind::partial, "partial digests", settings, partial);
    Pass_keys<Digest> full(files.size());
    compute_file_digests(files, Digest_kind::full, "full digests", settings, full);
    Outcome outcome;
    const auto text = [](const Pass_keys<Digest>& pass, std::size_t i) {
      return pass.has[i] ? digest_text(pass.keys[i]) : std::string();
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
      outcome.digests.push_back(files[i]->get_full_name().substr(dir.path().size()) + " " + text(partial, i) + " " +
                                text(full, i) + (files[i]->left_out ? " left out" : ""));
      outcome.full.push_back(text(full, i));
    }
    outcome.said = console.err();
    for (std::size_t at = outcome.said.find(dir.path()); at != std::string::npos; at = outcome.said.find(dir.path())) {
      outcome.said.replace(at, dir.path().size(), "<tree>/");
    }
    return outcome;
  }
};

TEST(DigestEngine, AnyNumberOfWorkersComputesAndSaysWhatOneDoes) {
  Failing_tree::Outcome one_worker;
  for (const unsigned workers : {1u, 2u, 5u, 16u}) {
    SCOPED_TRACE(workers);
    Failing_tree tree;
    Digest_settings settings;
    settings.workers = workers;
    const Failing_tree::Outcome outcome = tree.digest_all(settings);
    if (workers == 1) {
      one_worker = outcome;
      // Each failure said once, in the order of the listing, which the
      // file system decides.
      std::multiset<std::string> lines;
      std::istringstream stream(outcome.said);
      for (std::string line; std::getline(stream, line);) lines.insert(line);
      EXPECT_EQ(lines, (std::multiset<std::string>{"changed during the run, left out: <tree>/S/a/2",
                                                   "changed during the run, left out: <tree>/S/c/1",
                                                   "changed during the run, left out: <tree>/S/d/2",
                                                   "changed during the run, left out: <tree>/S/gone/"}));
    } else {
      EXPECT_EQ(outcome.said, one_worker.said);
      EXPECT_EQ(outcome.digests, one_worker.digests);
    }
  }
}

TEST(DigestEngine, OneReaderComputesAndSaysWhatEveryWorkerReadingDoes) {
  // The failures of the failing tree, and files around every size at which
  // the reads change: one read or two, the reader's own digest or the
  // workers', one run of reads or several.
  // clang-format off
  const std::uint64_t sizes[] = {
      0, 1, 511, 512, 513, 1024, 1025,                   // one read or two
      64 * 1024, 64 * 1024 + 1,                          // the reader's own digest or the workers'
      full_digest_read_size, full_digest_read_size + 1,  // around the workers' reads
      one_reader_read_size, one_reader_read_size + 1,    // one run of the reader's reads or several
      9 * one_reader_read_size + 7};
  // clang-format on
  Failing_tree::Outcome every_worker;
  for (const bool one_reader : {false, true}) {
    for (const unsigned workers : {1u, 2u, 5u}) {
      SCOPED_TRACE(std::to_string(workers) + (one_reader ? " workers, one reader" : " workers"));
      Failing_tree tree;
      for (const std::uint64_t size : sizes) {
        tree.dir.write("T/" + std::to_string(size), random_bytes(static_cast<std::size_t>(size), 5));
        tree.dir.write("T/copy" + std::to_string(size), random_bytes(static_cast<std::size_t>(size), 5));
      }
      age_files(tree.dir);
      Node& t = add_starting_dir(tree.index, tree.dir / "T/");
      const std::size_t first_of_t = tree.files.size();
      for (Node* file : t.children()) tree.files.push_back(file);
      Digest_settings settings;
      settings.workers = workers;
      settings.one_reader = one_reader;
      const Failing_tree::Outcome outcome = tree.digest_all(settings);
      for (std::size_t i = first_of_t; i < tree.files.size(); ++i) {
        const std::string name = tree.files[i]->get_full_name().substr(tree.dir.path().size());
        EXPECT_EQ(outcome.full[i], reference_sha512(read_file(tree.dir / name))) << name;
        EXPECT_NE(get_xattr(tree.dir / name, full_attr), "<absent>") << name;
      }
      if (!one_reader && workers == 1) {
        every_worker = outcome;
        EXPECT_NE(outcome.said, "");
        continue;
      }
      EXPECT_EQ(outcome.said, every_worker.said);
      EXPECT_EQ(outcome.digests, every_worker.digests);
    }
  }
}

TEST(DigestEngineEndToEnd, MoreWorkersThanTheOpenFilesAllowAreCutDownAndSaid) {
  if (under_wine()) GTEST_SKIP() << "prlimit limits the native program";
  Temp_dir dir;
  for (const char* name : {"t/a/x", "t/b/x", "t/c/d/y", "t/e/d/y"}) dir.write(name, random_bytes(3000, 4));
  age_files(dir);
  const Run_result one = run_twinseek({"-j", "1", "t"}, dir.path());
  ASSERT_EQ(one.status, 0);
  const std::string report = read_file(dir / "twinseek_results.txt");
  for (const char* reader : {"one", "all"}) {
    SCOPED_TRACE(reader);
    const Run_result many =
        run_twinseek_under({"prlimit", "--nofile=1024:1024"}, {"-j", "300", "--reader", reader, "t"}, dir.path());
    EXPECT_EQ(many.status, 0);
    // (1,024 - 512 kept aside) / (48 directories + 2) per worker.
    EXPECT_EQ(many.err, "300 workers would need more open files than this process may hold; using 10\n");
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(read_file(dir / "twinseek_results.txt"), report);
  }
}

TEST(DigestEngineEndToEnd, ReportedDigestsAreTheSha512OfFilesDigestedSideBySide) {
  // Pairs of equal files in two directories, so that each worker digests
  // many at once across its items: sizes either side of a block, of the
  // partial digest's reads and of the full digest's, one long among short
  // ones, and four files long enough to be shared out one by one, which
  // share one worker's lanes with one worker and go one to a worker with
  // two. The built program's digests of them, with one worker and two, are
  // OpenSSL's; under Wine, the kernels of the Windows build.
  // clang-format off
  const std::size_t sizes[] = {
      1, 111, 112, 127, 128, 129,                            // around a block
      511, 512, 513, 1023, 1024, 1025, 4096, 9000, 70000,    // around the partial digest's reads
      full_digest_read_size, full_digest_read_size + 1,      // around the full digest's reads
      3 * full_digest_read_size + 5,
      4096000, 4096000 + 1};                                 // shared out one by one, or not
  // clang-format on
  Temp_dir dir;
  std::map<std::uint64_t, std::string> expected;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::string content = random_bytes(sizes[i], static_cast<unsigned>(i) + 40);
    const std::string place = (i % 2 == 0 ? "t/a/" : "t/b/") + std::to_string(sizes[i]);
    dir.write(place + ".one", content);
    dir.write(place + ".two", content);
    expected[sizes[i]] = reference_sha512(content);
  }
  for (const char* workers : {"1", "2"}) {
    SCOPED_TRACE(std::string(workers) + " workers");
    const Run_result run =
        run_twinseek({"-j", workers, "--reader", "all", "--memo", "off", "--json", "found.json", "t"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    const nlohmann::json report = nlohmann::json::parse(read_file(dir / "found.json"));
    std::map<std::uint64_t, std::string> reported;
    for (const nlohmann::json& finding : report["findings"]) {
      EXPECT_EQ(finding["kind"], "equal_files") << finding;
      reported[finding["size"].get<std::uint64_t>()] = finding["digest"].get<std::string>();
    }
    EXPECT_EQ(reported, expected);
  }
}

TEST(DigestEngine, LongFilesShareLanesOnlyWhereThePassIsLongForTheWorkersNotForItsLongestFile) {
  struct Case {
    const char* what;
    std::uint64_t total;
    std::uint64_t longest;
    unsigned workers;
    std::size_t lanes;
    double speedup;
    bool share;
  };
  const Case cases[] = {
      {"one worker, many equal files: sharing is the faster", 40, 10, 1, 4, 1.4, true},
      {"few files for many workers: one to a worker", 800, 65, 15, 4, 1.4, false},
      {"the same files on two workers with 8 lanes at 4 times", 800, 65, 2, 8, 4.0, true},
      {"the same on two workers with 4 lanes at 1.4 times", 800, 65, 2, 4, 1.4, true},
      {"one long file among short ones: alone it is quickest", 10, 9, 2, 8, 4.0, false},
      {"a tie keeps each file at its own speed", 4, 1, 2, 4, 2.0, false},
      {"a single file", 5, 5, 1, 8, 4.0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(long_files_share_lanes(c.total, c.longest, c.workers, c.lanes, c.speedup), c.share) << c.what;
  }
}

TEST(DigestEngineEndToEnd, OneWorkerAndManyGiveTheSameRun) {
  // Files unreadable to the user are said in the same order however many
  // workers read the others, and whoever reads.
  if (under_wine()) GTEST_SKIP() << "Wine's prefix belongs to root, so the run cannot drop to another user";
  std::string first_out, first_err, first_report, first_records;
  const std::vector<std::string> runs[] = {{"-j", "1", "--reader", "all"},
                                           {"-j", "4", "--reader", "all"},
                                           {"-j", "1", "--reader", "one"},
                                           {"-j", "4", "--reader", "one"}};
  for (const std::vector<std::string>& options : runs) {
    SCOPED_TRACE(options[1] + " " + options[3]);
    Temp_dir dir;
    for (unsigned d = 0; d < 12; ++d) {
      for (unsigned f = 0; f < 6; ++f) {
        const std::string name = std::string("t/d").append(std::to_string(d)).append("/f").append(std::to_string(f));
        dir.write(name, random_bytes(1000 + f * 700, f + (d % 3) * 10));
      }
    }
    age_files(dir);
    open_to_everyone(dir);
    give_files_to_unprivileged(dir);
    for (const char* locked : {"t/d2/f1", "t/d7/f4", "t/d9/f0"}) ASSERT_EQ(chmod((dir / locked).c_str(), 0), 0);
    std::vector<std::string> arguments = options;
    arguments.push_back("t");
    const Run_result run = run_twinseek_under(unprivileged(), arguments, dir.path());
    EXPECT_EQ(run.status, 0);
    std::string records;
    for (const char* file : {"t/d0/f0", "t/d5/f3", "t/d11/f5"})
      records += get_xattr(dir / file, "user.TWS_FULL_SHA512");
    auto without_dir = [&](std::string text) {
      for (std::size_t at = text.find(dir.path()); at != std::string::npos; at = text.find(dir.path())) {
        text.replace(at, dir.path().size(), "<tree>/");
      }
      return text;
    };
    if (first_out.empty()) {
      first_out = without_dir(run.out);
      first_err = without_dir(run.err);
      first_report = without_dir(read_file(dir / "twinseek_results.txt"));
      first_records = records;
      EXPECT_NE(first_err.find("can't open file <tree>/t/d7/f4"), std::string::npos) << first_err;
      continue;
    }
    EXPECT_EQ(without_dir(run.out), first_out);
    EXPECT_EQ(without_dir(run.err), first_err);
    EXPECT_EQ(without_dir(read_file(dir / "twinseek_results.txt")), first_report);
    EXPECT_EQ(records, first_records);
  }
}

// Fills the room for extended attributes of file `path` with one attribute
// of its own, so that no memo fits beside it; false when the file system
// keeps room for one whatever.
bool leave_no_room_for_a_memo(const std::string& path) {
  const std::string filler = "user.filler";
  std::size_t fits = 0;
  std::size_t refused = 1 << 16;
  while (fits + 1 < refused) {
    const std::size_t size = (fits + refused) / 2;
    const std::string value(size, 'f');
    if (setxattr(path.c_str(), filler.c_str(), value.data(), value.size(), 0) == 0) {
      fits = size;
    } else {
      refused = size;
    }
  }
  const std::string value(fits, 'f');
  if (fits == 0 || setxattr(path.c_str(), filler.c_str(), value.data(), value.size(), 0) != 0) return false;
  const std::string memo(160, 'm');
  const std::string memo_name = memo_attribute("TWS_PART_SHA512");
  if (setxattr(path.c_str(), memo_name.c_str(), memo.data(), memo.size(), 0) == 0) {
    removexattr(path.c_str(), memo_name.c_str());
    return false;
  }
  return errno == ENOSPC;
}

TEST(DigestEngineEndToEnd, WithOneReaderWhatTheReadsSayFollowsWhatTheMemosSay) {
  if (under_wine()) GTEST_SKIP() << "extended attributes are the native program's memo";
  Temp_dir dir;
  dir.write("t/p", random_bytes(20000, 1));
  dir.write("t/q", random_bytes(20000, 2));
  age_files(dir);
  // The file listed first fails when its memo is stored, after its read;
  // the other has a memo that is no memo, said when the memos are taken.
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "t")) listed.push_back(entry.path().string());
  ASSERT_EQ(listed.size(), 2u);
  const std::string& read_fails = listed[0];
  const std::string& memo_fails = listed[1];
  if (!leave_no_room_for_a_memo(read_fails)) {
    GTEST_SKIP() << "the file system keeps room for a memo beside any other attribute";
  }
  const std::string stream = memo_attribute("TWS_PART_SHA512");
  const std::string said_by_the_read =
      "NTFS_stream_save_info() can't write to file/NTFS stream " + read_fails + ":TWS_PART_SHA512\n";
  const std::string said_by_the_memo = "NTFS_stream_get_info_if_exist sname=" + memo_fails +
                                       ":TWS_PART_SHA512 buf=[no memo]\n"
                                       "Exception while reading: the low half of the time is not an unsigned 32-bit "
                                       "number\n";
  for (const char* reader : {"all", "one"}) {
    for (const char* workers : {"1", "3"}) {
      SCOPED_TRACE(std::string(reader) + " reader, " + workers + " workers");
      set_xattr(memo_fails, stream, "no memo");
      const Run_result run = run_twinseek({"--memo-min-size", "0", "-j", workers, "--reader", reader, "t"}, dir.path());
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, std::string(reader) == "one" ? said_by_the_memo + said_by_the_read
                                                      : said_by_the_read + said_by_the_memo);
      EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "* results:\n");
      EXPECT_EQ(get_xattr(read_fails, stream), "<absent>");
      EXPECT_NE(get_xattr(memo_fails, stream), "no memo");
    }
  }
}

}  // namespace
