// Where reports go, end to end: what stands at the report's name decides
// whether it is replaced, written to or refused, and no way a run ends leaves
// a temporary file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

const std::string report_name = "twinseek_results.txt";

// A tree with one pair of equal files in dir/data, the run's working
// directory dir/work, and the report those give.
void prepare_tree(const Temp_dir& dir) {
  dir.make_dir("work");
  dir.write("data/x.bin", "twice");
  dir.write("data/y.bin", "twice");
}

std::string expected_report(const Temp_dir& dir) {
  const std::string base = dir.real_path();
  return report_bytes("* results:\n* equal files (size 5)\n" + shown_lines({base + "data/x.bin", base + "data/y.bin"}) +
                      "\n");
}

bool is_root() { return geteuid() == 0; }

// What a file-system entry is and holds, to see that a refused run left it.
std::string described(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return "missing";
  std::ostringstream text;
  text << std::oct << status.st_mode << " " << std::dec << status.st_uid;
  if (S_ISREG(status.st_mode)) text << " " << read_file(path);
  return text.str();
}

// Runs `command` through the shell; true when it succeeded.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

TEST(ReportFileEndToEnd, TargetThatTakesNoReportFailsBeforeTheScan) {
  struct Case {
    const char* what;
    // Puts the thing at `path`; false when this system cannot.
    std::function<bool(const std::string& path)> prepare;
    bool needs_root;
    bool under_wine;
    std::string reason;
  };
  const std::string kept = "an earlier report\n";
  const auto report_with_mode = [kept](mode_t mode) {
    return [kept, mode](const std::string& path) {
      return std::filesystem::exists(path) ||
             (shell("printf 'an earlier report\\n' > '" + path + "'") && chmod(path.c_str(), mode) == 0);
    };
  };
  const auto report_with_attribute = [](const char* attribute) {
    return [attribute](const std::string& path) {
      return shell("printf 'an earlier report\\n' > '" + path + "' && chattr +" + attribute + " '" + path +
                   "' 2>/dev/null");
    };
  };
  const Case cases[] = {
      {"a directory", [](const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }, false, true,
       system_error_text("Is a directory", 5)},
      {"a socket",
       [](const std::string& path) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         path.copy(address.sun_path, sizeof address.sun_path - 1);
         const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         close(fd);
         return bound;
       },
       false, false, "Operation not supported"},
      // A major number no driver takes: even a wrong write could reach no disk.
      {"a block device",
       [](const std::string& path) { return mknod(path.c_str(), S_IFBLK | 0666, makedev(240, 0)) == 0; }, true, false,
       "Operation not supported"},
      {"a FIFO nobody reads", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }, false, false,
       "No such device or address"},
      {"another user's FIFO",
       [](const std::string& path) {
         return mkfifo(path.c_str(), 0666) == 0 && chown(path.c_str(), 65534, 65534) == 0;
       },
       true, false, "Permission denied"},
      {"a read-only report, for root too", report_with_mode(0444), false, true,
       system_error_text("Permission denied", 5)},
      {"a report whose owner has no write bit", report_with_mode(0066), false, false, "Permission denied"},
      {"an immutable report", report_with_attribute("i"), true, false, "Operation not permitted"},
      {"an append-only report", report_with_attribute("a"), true, false, "Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !is_root()) continue;
    if (under_wine() && !c.under_wine) continue;
    Temp_dir dir;
    prepare_tree(dir);
    const std::string target = dir / ("work/" + report_name);
    if (!c.prepare(target)) {
      std::cout << "not tried here: " << c.what << "\n";
      continue;
    }
    const std::string before = described(target);
    const Run_result run = run_twinseek({dir / "data"}, dir / "work");
    shell("chattr -ia '" + target + "' 2>/dev/null");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "cannot write report file [" + report_name + "]: " + c.reason + "\n");
    // Refused before the scan: no hour of reading is lost.
    EXPECT_EQ(after_banner(run.out), "");
    EXPECT_EQ(described(target), before);
    EXPECT_EQ(entry_count(dir / "work"), 1u);
  }
}

TEST(ReportFileEndToEnd, StandardOutputDescriptorsAndFifosAreWrittenNotReplaced) {
  if (under_wine()) GTEST_SKIP() << "standard output under Wine comes back decoded as console text";
  Temp_dir dir;
  prepare_tree(dir);
  const std::string base = dir.real_path();
  const std::string console = "starting with these directories:\n" + base +
                              "data/\n"
                              "(Stage 1/3) Scanning file tree\n"
                              "(Stage 2/3) Computing partial filehashes\n"
                              "(Stage 3/3) Computing full filehashes\n";

  // "-": the report on standard output, every console line on standard error.
  const Run_result dash = run_twinseek({"-o", "-", dir / "data"}, dir / "work");
  EXPECT_EQ(dash.status, 0);
  EXPECT_EQ(dash.out, expected_report(dir));
  EXPECT_EQ(after_banner(dash.err), console + "Results written to standard output\n");
  EXPECT_EQ(entry_count(dir / "work"), 0u);

  const Run_result json = run_twinseek({"--json", "-", dir / "data"}, dir / "work");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out.rfind("{\n  \"findings\": [", 0), 0u) << json.out;
  EXPECT_EQ(after_banner(json.err),
            console + "JSON findings written to standard output\nResults saved into " + report_name + " file\n");
  EXPECT_EQ(read_file(dir / ("work/" + report_name)), expected_report(dir));
  std::filesystem::remove(dir / ("work/" + report_name));

  const Run_result both = run_twinseek({"-o", "-", "--json", "-", dir / "data"}, dir / "work");
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err.rfind("twinseek: -o and --json name the same file: -\n", 0), 0u) << both.err;

  // The standard streams' names are their descriptors, whatever they lead to.
  const Run_result named = run_twinseek({"-o", "/dev/stdout", dir / "data"}, dir / "work");
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.out, expected_report(dir));

  // A descriptor the caller opened: written at its place, never replaced.
  const std::string opened = dir / "opened.txt";
  const Run_result by_descriptor = run_twinseek_under({"sh", "-c", "exec 5>\"$0\"; exec \"$@\"", opened},
                                                      {"-o", "/dev/fd/5", dir / "data"}, dir / "work");
  EXPECT_EQ(by_descriptor.status, 0);
  EXPECT_EQ(read_file(opened), expected_report(dir));
  EXPECT_EQ(after_banner(by_descriptor.out), console + "Results saved into /dev/fd/5 file\n");

  // The user's own FIFO, with a reader: the reader gets the report and the
  // FIFO stays.
  const std::string fifo = dir / "work/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const Run_result to_fifo = run_twinseek({"-o", "fifo", dir / "data"}, dir / "work");
  EXPECT_EQ(to_fifo.status, 0);
  std::string received(4096, '\0');
  const ssize_t got = read(reader, received.data(), received.size());
  close(reader);
  received.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_EQ(received, expected_report(dir));
  struct stat status {};
  ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(entry_count(dir / "work"), 1u);
}

TEST(ReportFileEndToEnd, CharacterDeviceIsWrittenToNeverReplaced) {
  if (under_wine()) {
    // Windows' devices: written to, never a file of that name.
    Temp_dir dir;
    prepare_tree(dir);
    const Run_result run = run_twinseek({"-o", "NUL", dir / "data"}, dir / "work");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Results saved into NUL file\n"), std::string::npos) << run.out;
    EXPECT_EQ(entry_count(dir / "work"), 0u);
    return;
  }
  if (!is_root()) GTEST_SKIP() << "needs root for a private /dev of its own (unshare -m, mknod)";
  // Never the machine's own /dev: a tmpfs over it in a private mount
  // namespace, with a null device made there.
  Temp_dir dir;
  prepare_tree(dir);
  const Run_result run =
      run_twinseek_under({"unshare", "-m", "sh", "-c",
                          "mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 && \"$@\"; status=$?; "
                          "[ -c /dev/null ] || status=99; exit $status",
                          "sh"},
                         {"-o", "/dev/null", dir / "data"}, dir / "work");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Results saved into /dev/null file\n"), std::string::npos) << run.out;
}

TEST(ReportFileEndToEnd, ReplacedReportKeepsModeAndOwnerAndAnyNameFits) {
  Temp_dir dir;
  prepare_tree(dir);
  const std::string target = dir / ("work/" + report_name);
  dir.write("work/" + report_name, "an earlier report\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // Root replacing another user's report gives it back to that user.
  const bool other_owner = is_root() && !under_wine();
  if (other_owner) {
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  }
  const Run_result run = run_twinseek({dir / "data"}, dir / "work");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(target), expected_report(dir));
  struct stat status {};
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  if (!under_wine()) {
    EXPECT_EQ(status.st_mode & 07777, 0640u);
  }
  if (other_owner) {
    EXPECT_EQ(status.st_uid, 65534u);
  }

  // The longest name a directory takes: the temporary file's name is short.
  const std::string longest(255, 'r');
  const Run_result long_name = run_twinseek({"-o", longest, dir / "data"}, dir / "work");
  EXPECT_EQ(long_name.status, 0) << long_name.err;
  EXPECT_EQ(read_file(dir / ("work/" + longest)), expected_report(dir));
  EXPECT_EQ(entry_count(dir / "work"), 2u);
}

TEST(ReportFileEndToEnd, WithoutUnnamedFilesAShortTemporaryNameIsWritten) {
  if (under_wine()) GTEST_SKIP() << "a native run in a mount namespace of its own";
  if (!is_root()) GTEST_SKIP() << "needs root for a mount namespace of its own";
  if (!shell("command -v strace >/dev/null")) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* what;
    // Run by sh in a private mount namespace with $0 the test's directory;
    // exits 98 when this machine cannot make the case.
    const char* set_up;
    const char* report;
  };
  const Case cases[] = {
      // FAT has no unnamed files.
      {"a FAT file system",
       "grep -qw vfat /proc/filesystems && command -v mkfs.vfat >/dev/null || exit 98; "
       "truncate -s 8M \"$0/fat.img\" && mkfs.vfat \"$0/fat.img\" >/dev/null && "
       "mount -o loop \"$0/fat.img\" \"$0/mnt\" || exit 98",
       "mnt/report.txt"},
      // An unnamed file that could not be named later (through /proc) is no
      // use either.
      {"no /proc", "mount -t tmpfs tmpfs /proc", "work/report.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Temp_dir dir;
    prepare_tree(dir);
    dir.make_dir("mnt");
    const std::string trace = dir / "trace";
    const std::string report = dir / c.report;
    const Run_result run =
        run_twinseek_under({"strace", "-f", "-o", trace, "-e", "trace=openat,linkat", "unshare", "-m", "sh", "-c",
                            std::string(c.set_up) + "; \"$@\"; status=$?; ls -A \"$(dirname \"" + report +
                                "\")\" >&2; cat \"" + report + "\" > \"$0/copied\"; exit $status",
                            dir.path()},
                           {"-o", report, dir / "data"}, dir / "work");
    if (run.status == 98) {
      std::cout << "not tried here: " << c.what << "\n";
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "report.txt\n");
    EXPECT_EQ(read_file(dir / "copied"), expected_report(dir));
    // The short name was created exclusively, never through a link.
    const std::string calls = read_file(trace);
    EXPECT_NE(calls.find("\".twinseek-"), std::string::npos) << calls;
    EXPECT_NE(calls.find("O_CREAT|O_EXCL|O_NOFOLLOW"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("linkat("), std::string::npos) << calls;
  }
}

TEST(ReportFileEndToEnd, SignalsLeaveTheOldReportAndNoTemporaryName) {
  if (under_wine()) GTEST_SKIP() << "gdb stops the native program";
  if (!can_trace_processes()) GTEST_SKIP() << "gdb is not installed, or may not trace processes here";
  // Stopped where the complete report has its temporary name and is about to
  // be renamed, then ended there by each signal that ends a process and can
  // be caught.
  for (const char* signal_name : {"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM"}) {
    SCOPED_TRACE(signal_name);
    Temp_dir dir;
    prepare_tree(dir);
    dir.write("work/" + report_name, "an earlier report\n");
    const Run_result run = run_twinseek_under({"timeout",
                                               "120",
                                               "gdb",
                                               "-q",
                                               "-batch",
                                               "-ex",
                                               "set breakpoint pending on",
                                               "-ex",
                                               "set startup-with-shell off",
                                               "-ex",
                                               "handle all nostop noprint pass",
                                               "-ex",
                                               "break renameat",
                                               "-ex",
                                               "run",
                                               "-ex",
                                               "shell ls -A . > listing",
                                               "-ex",
                                               std::string("signal ") + signal_name,
                                               "--args"},
                                              {dir / "data"}, dir / "work");
    EXPECT_NE(run.out.find(std::string("signal ") + signal_name), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Results saved"), std::string::npos) << run.out;
    // It was there when the signal came, and went with it.
    EXPECT_NE(read_file(dir / "work/listing").find(".twinseek-"), std::string::npos);
    std::filesystem::remove(dir / "work/listing");
    EXPECT_EQ(read_file(dir / ("work/" + report_name)), "an earlier report\n");
    EXPECT_EQ(entry_count(dir / "work"), 1u);
  }
}

TEST(ReportFileEndToEnd, FailedWritesEndTheRunNotTheProcess) {
  if (under_wine()) GTEST_SKIP() << "native signals and limits";
  Temp_dir dir;
  prepare_tree(dir);
  // Standard output whose reader is gone: console lines are lost silently,
  // the report is written all the same.
  const std::vector<std::string> reader_gone = {
      "python3", "-c",
      "import os, sys; r, w = os.pipe(); os.close(r); os.dup2(w, 1); os.execvp(sys.argv[1], sys.argv[1:])"};
  const Run_result console_lost = run_twinseek_under(reader_gone, {dir / "data"}, dir / "work");
  EXPECT_EQ(console_lost.status, 0);
  EXPECT_EQ(console_lost.err, "");
  EXPECT_EQ(read_file(dir / ("work/" + report_name)), expected_report(dir));

  // The report itself lost: the run fails.
  const Run_result report_lost = run_twinseek_under(reader_gone, {"-o", "-", dir / "data"}, dir / "work");
  EXPECT_EQ(report_lost.status, 1);
  EXPECT_NE(report_lost.err.find("cannot write report file [-]: Broken pipe\n"), std::string::npos) << report_lost.err;

  // A file size limit the report exceeds, and the console's lines do not:
  // the old report stays, and the temporary file goes.
  for (int pair = 0; pair < 8; ++pair) {
    const std::string name = "data/" + std::string(200, static_cast<char>('a' + pair));
    dir.write(name + "1", "pair " + std::to_string(pair));
    dir.write(name + "2", "pair " + std::to_string(pair));
  }
  dir.write("work/" + report_name, "an earlier report\n");
  const Run_result too_large = run_twinseek_under({"prlimit", "--fsize=1000"}, {dir / "data"}, dir / "work");
  EXPECT_EQ(too_large.status, 1);
  EXPECT_EQ(too_large.err, "cannot write report file [" + report_name + "]: File too large\n");
  EXPECT_EQ(read_file(dir / ("work/" + report_name)), "an earlier report\n");
  EXPECT_EQ(entry_count(dir / "work"), 1u);
}

}  // namespace
