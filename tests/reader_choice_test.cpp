// How a run chooses its readers: from what reads past the cache took, and,
// where the file system refuses such reads, from what the disk says.
#include "reader_choice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

TEST(ReaderChoice, OneReaderOnlyWhereTheMedianReadTakesASeek) {
  struct Case {
    const char* what;
    Disk_probe probe;
    bool seeks;
  };
  const Case cases[] = {
      {"solid state", {{0.00007, 0.00006, 0.0002, 0.00008}, false, true}, false},
      {"a spinning disk", {{0.008, 0.012, 0.004, 0.009, 0.0001}, false, false}, true},
      {"exactly 3 ms", {{0.003}, false, false}, true},
      // Two cached outliers do not hide the seeks, nor two slow reads make one.
      {"seeks with a few fast reads", {{0.0001, 0.0001, 0.006, 0.007, 0.008}, false, false}, true},
      {"fast with a few slow reads", {{0.0001, 0.0001, 0.0001, 0.02, 0.03}, false, true}, false},
      {"an even count, median between", {{0.001, 0.002, 0.004, 0.009}, false, false}, true},
      {"refused, the disk says rotational", {{}, true, true}, true},
      {"refused, the disk says solid state", {{}, true, false}, false},
      {"nothing could be read", {{}, false, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(disk_seeks(c.probe), c.seeks);
  }
}

// Whether a traced call turns reads past the cache on (O_DIRECT, not the
// O_DIRECTORY of a directory's descriptor).
bool turns_on_uncached_reads(const std::string& line) {
  static const std::regex direct(R"(F_SETFL, .*O_DIRECT[|)])");
  return std::regex_search(line, direct);
}

// The system calls of a run on a small tree, as strace saw them.
std::string traced_run(const Temp_dir& dir, const std::vector<std::string>& options) {
  std::vector<std::string> arguments = options;
  arguments.push_back(dir / "data");
  const std::string trace = dir / "trace";
  const Run_result run =
      run_twinseek_under({"strace", "-f", "-o", trace, "-e", "trace=fcntl,pread64"}, arguments, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  return read_file(trace);
}

TEST(ReaderChoiceEndToEnd, AutoProbesTheFilesAboutToBeReadPastTheCacheFirst) {
  if (under_wine()) GTEST_SKIP() << "strace follows the native program";
  if (!can_trace_processes()) GTEST_SKIP() << "strace is not installed, or may not trace processes here";
  Temp_dir dir;
  for (int i = 0; i < 40; ++i) {
    const std::string content = random_bytes(20000, static_cast<unsigned>(i % 20));
    dir.write("data/" + std::to_string(i), content);
  }
  dir.write("data/alone", random_bytes(777, 99));
  const std::string traced = traced_run(dir, {"--memo", "off"});
  std::istringstream lines(traced);
  std::string line;
  std::size_t probes = 0;
  bool content_read = false;
  while (std::getline(lines, line)) {
    if (turns_on_uncached_reads(line)) {
      // Every probe comes before the first read of content.
      EXPECT_FALSE(content_read) << line;
      ++probes;
    }
    if (line.find("pread64(") != std::string::npos && line.find(", 4096, ") == std::string::npos &&
        line.find(", 512, ") != std::string::npos) {
      content_read = true;
    }
  }
  EXPECT_GE(probes, 1u) << traced;
  EXPECT_LE(probes, 16u) << traced;
  EXPECT_TRUE(content_read) << traced;
  // Where reads past the cache are let through, 16 of the 40 files are
  // probed; of three files about to be read, each.
  if (probes > 1) {
    EXPECT_EQ(probes, 16u) << traced;
    Temp_dir few;
    for (int i = 0; i < 3; ++i) few.write("data/" + std::to_string(i), random_bytes(20000, 7));
    const std::string few_traced = traced_run(few, {"--memo", "off"});
    std::istringstream few_lines(few_traced);
    std::size_t few_probes = 0;
    while (std::getline(few_lines, line)) few_probes += turns_on_uncached_reads(line) ? 1 : 0;
    EXPECT_EQ(few_probes, 3u) << few_traced;
  }
  // A reader the user chose is not probed for.
  for (const char* reader : {"one", "all"}) {
    std::istringstream forced(traced_run(dir, {"--memo", "off", "--reader", reader}));
    while (std::getline(forced, line)) EXPECT_FALSE(turns_on_uncached_reads(line)) << reader << ": " << line;
  }
}

// Whether this machine can make a device-mapper disk that delays each read
// (the "delay" target over a loop device), and format and mount one in a
// private mount namespace; empty when it can, else why not.
std::string why_no_delayed_disk() {
  if (geteuid() != 0) return "a device-mapper disk needs root";
  if (std::system("test -e /dev/mapper/control") != 0) return "this kernel has no device-mapper (/dev/mapper/control)";
  if (std::system("command -v dmsetup losetup mkfs.ext4 >/dev/null") != 0) {
    return "dmsetup, losetup or mkfs.ext4 is not installed";
  }
  if (std::system("modprobe -q dm-delay 2>/dev/null; dmsetup targets | grep -q '^delay '") != 0) {
    return "device-mapper has no delay target here";
  }
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) return "no private mount namespace here";
  return "";
}

// What a run chose, on equal files on a new ext4 disk whose reads each wait
// `delay_ms` milliseconds: the "reader" of its JSON report's run section.
nlohmann::json reader_chosen_on_disk_delayed_by(const Temp_dir& dir, int delay_ms) {
  const std::string name = "twinseek-delay-" + std::to_string(getpid());
  const std::string script =
      "cd \"$0\" && truncate -s 64M disk.img && loop=$(losetup -f --show disk.img) || exit 97; "
      "trap 'umount mnt 2>/dev/null; dmsetup remove " +
      name +
      "; losetup -d $loop' EXIT; "
      "dmsetup create " +
      name + " --table \"0 $(blockdev --getsz $loop) delay $loop 0 " + std::to_string(delay_ms) +
      "\" && mkfs.ext4 -q /dev/mapper/" + name + " && mkdir -p mnt && mount /dev/mapper/" + name +
      " mnt && mkdir mnt/data && for i in 1 2 3 4 5 6 7 8 9 10; do "
      "head -c 20000 /dev/urandom > mnt/data/a$i && cp mnt/data/a$i mnt/data/b$i; done && sync && "
      "\"$@\" --json run.json mnt/data";
  const Run_result run = run_twinseek_under({"timeout", "120", "unshare", "-m", "sh", "-c", script, dir.path()},
                                            {"-j", "2", "-o", dir / "found.txt"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  if (run.status != 0) return nlohmann::json();
  return nlohmann::json::parse(read_file(dir / "run.json"))["run"]["reader"];
}

TEST(ReaderChoiceEndToEnd, ADiskWhoseReadsTakeASeekGetsOneReaderAndAQuickOneEveryWorker) {
  if (under_wine()) GTEST_SKIP() << "device-mapper disks are the native program's";
  if (const std::string why = why_no_delayed_disk(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    int delay_ms;
    const char* mode;
  };
  for (const Case& c : {Case{10, "one"}, Case{0, "all"}}) {
    SCOPED_TRACE(std::to_string(c.delay_ms) + " ms a read");
    Temp_dir dir;
    const nlohmann::json reader = reader_chosen_on_disk_delayed_by(dir, c.delay_ms);
    EXPECT_EQ(reader.value("mode", ""), c.mode) << reader;
    EXPECT_EQ(reader.value("chosen_by", ""), "measured") << reader;
    if (c.delay_ms > 0) {
      EXPECT_GE(reader.value("scattered_read_ms", 0.0), c.delay_ms) << reader;
    }
  }
}

}  // namespace
