// Shared helpers of the tests: temporary trees on disk, the console captured,
// and the built program run on a tree.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with all
// it holds when the object goes; the current directory is put back too.
class Temp_dir {
 public:
  Temp_dir();
  ~Temp_dir();
  Temp_dir(const Temp_dir&) = delete;
  Temp_dir& operator=(const Temp_dir&) = delete;

  // The directory's absolute path, ending in '/'.
  const std::string& path() const { return path_; }
  // The same with every link on the way resolved, as the program shows a
  // directory named relative to one below it; ending in '/'.
  std::string real_path() const;
  // `relative` below the directory.
  std::string operator/(const std::string& relative) const { return path_ + relative; }

  // Creates the file (and its parent directories) holding `content`.
  void write(const std::string& relative, const std::string& content) const;
  void make_dir(const std::string& relative) const;

 private:
  std::string path_;
  std::string saved_working_dir_;
};

std::string read_file(const std::string& path);
// Makes `dir` the working directory.
void enter(const Temp_dir& dir);
// The entries of directory `path`, "." and ".." not counted.
std::size_t entry_count(const std::string& path);
// What the partial digest of a file holding `content` reads: the whole of it
// up to 512 bytes, else its first and last 512 bytes (which overlap below
// 1,024).
std::string partial_input(const std::string& content);
// `count` bytes of a fixed pseudo-random sequence chosen by `seed`.
std::string random_bytes(std::size_t count, unsigned seed);
// The SHA-512 digest text of `bytes`, computed with a one-shot call of its
// own, independent of the program's incremental helpers.
std::string reference_sha512(const std::string& bytes);
// Sets the modification time of `path` (nanoseconds included).
void set_mtime(const std::string& path, long long seconds, long nanoseconds);
// Sets the modification time of every file below `dir` well in the past, as a
// file must be to take a memo.
void age_files(const Temp_dir& dir);
// The modification time in nanoseconds since 1970.
long long mtime_ns(const std::string& path);
// The value of an extended attribute, or "<absent>".
std::string get_xattr(const std::string& path, const std::string& name);
void set_xattr(const std::string& path, const std::string& name, const std::string& value);

// Captures the program's two console streams for the life of the object.
class Captured_console {
 public:
  Captured_console();
  ~Captured_console();
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_;
  std::ostringstream err_;
  std::streambuf* saved_out_;
  std::streambuf* saved_err_;
};

// The words that run a command as an unprivileged user, for tests of
// permissions: as root (as CI runs the tests), those that run it as nobody;
// as any other user, none, for that user is unprivileged already.
std::vector<std::string> unprivileged();
// Runs `body` in a child process as an unprivileged user (nobody when run as
// root, else the user itself); true when the child raised no test failure
// (which it prints itself).
bool passes_as_unprivileged(const std::function<void()>& body);
// Whether gdb and strace are installed and may trace a process here (a
// sandbox may forbid ptrace).
bool can_trace_processes();
// Lets every user enter and write `dir` and everything below it.
void open_to_everyone(const Temp_dir& dir);
// Hands every file below `dir` to the user unprivileged() runs as, writable
// by that user alone (mode 0644), as a file must be for that user's run to
// keep a memo on it: as root to nobody; as anyone else the files are that
// user's already.
void give_files_to_unprivileged(const Temp_dir& dir);

// The program under test is the native build, or, when the environment
// variable TWINSEEK_WINE_EXE names it, the Windows build run under Wine (with
// WINEPREFIX from the environment).
bool under_wine();
// A path as the program under test shows it: "/tmp/x/" natively, "Z:\tmp\x\"
// under Wine; a relative path only has its separators turned ("../a/" gives
// "..\a\" under Wine).
std::string shown_path(const std::string& posix_path);
// One line for each of `posix_paths`, each as shown_path() gives it.
std::string shown_lines(const std::vector<std::string>& posix_paths);
// Report text as the file holds it: LF line ends natively, CR LF under Wine.
std::string report_bytes(const std::string& text);
// The two usage lines the program prints when no directory is named.
std::string usage_lines();
// The line that says a directory could not be listed, with its newline.
std::string listing_failure_line(const std::string& posix_path, const std::string& posix_text,
                                 unsigned long win32_code);
// The text the program under test gives for a failed system call: natively
// the C library's text, `posix_text`; under Wine the text FormatMessageW gives
// for `win32_code` in Wine's English messages, without its closing line
// break. Throws for a code whose text is not known here.
std::string system_error_text(const std::string& posix_text, unsigned long win32_code);

// A JSON report's text without its last member, the "run" section, which
// tells of the run rather than of the trees: what tests compare is the rest.
std::string without_run_section(const std::string& json_text);

struct Run_result {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs the built twinseek with `arguments` in `working_dir`. Under Wine an
// absolute argument is passed as shown_path() gives it, and the console's
// UTF-16 output comes back as UTF-8 with each CR LF pair folded to LF (a CR
// the program wrote itself stays).
Run_result run_twinseek(const std::vector<std::string>& arguments, const std::string& working_dir);
// The native program run under `wrapper`, a command that ends by running the
// words after it (a shell with limits set, a private mount namespace, another
// user): `wrapper`, then the program and its arguments.
Run_result run_twinseek_under(const std::vector<std::string>& wrapper, const std::vector<std::string>& arguments,
                              const std::string& working_dir);
// The same run with standard error joined to standard output in one file, so
// that the order in which lines of the two streams were written shows: `out`
// holds both, `err` is empty.
Run_result run_twinseek_joined(const std::vector<std::string>& arguments, const std::string& working_dir);

struct Terminal_run {
  int status = -1;
  // All the terminal received, as the program wrote it: a terminal turns each
  // LF into CR LF.
  std::string terminal;
  // Standard output when it is not the terminal.
  std::string out;
};
// Runs the built twinseek with standard error on a new pseudo-terminal, and
// standard output either there too or in a file.
Terminal_run run_twinseek_on_terminal(const std::vector<std::string>& arguments, const std::string& working_dir,
                                      bool output_on_terminal_too);

// Standard output of a run after its banner: the starting directories as
// `listed` gives them (one per line), the three stage lines, and the final
// line when the report was saved.
std::string console_of_run(const std::string& listed, bool report_saved = true);

// What standard output holds after the two banner lines; fails the test when
// they are not there in their form ("Twinseek", then the contact address and
// the build date).
std::string after_banner(const std::string& out);
