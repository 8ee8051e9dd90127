/*
 * Gives the tests scratch directories, file and attribute helpers, expected texts, and ways to
 * start the program under test and collect its output. The runs meet in spawn_twinseek, which
 * picks the native binary or Wine by the environment. Plain runs capture into files of a private
 * Temp_dir, while the terminal run reads a pseudo-terminal as the program writes. Under Wine,
 * expected paths and messages are reshaped and captured output files are decoded from UTF-16, so
 * one expectation can serve both platforms. Working directory, environment and stream buffers
 * belong to the whole process, so helpers that change them affect the code that runs after.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <stdexcept>

#include "worker_runner.h"

extern char** environ;

namespace fs = std::filesystem;

// Notes the current directory for the destructor to return to, but does not enter the new one.
// mkdtemp writes the unique name over the X's in place, hence the mutable string. The trailing
// slash lets a relative name be appended directly.
Temp_dir::Temp_dir() {
  char working_dir[4096];
  if (getcwd(working_dir, sizeof(working_dir)) == nullptr) throw std::runtime_error("getcwd failed");
  saved_working_dir_ = working_dir;
  std::string pattern = (fs::temp_directory_path() / "twinseek-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern + "/";
}

Temp_dir::~Temp_dir() {
  // A test may have entered the directory, so the process leaves it before it is removed.
  if (chdir(saved_working_dir_.c_str()) != 0) std::perror("chdir");
  // Give back any right a test took away, so everything can be removed.
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The walk goes down into a directory at the next increment, so restoring its rights here
    // comes in time for that. Links are skipped because chmod would follow them to a target that
    // may lie outside this tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0755);
  }
  chmod(path_.c_str(), 0755);
  fs::remove_all(path_, ignored);
}

// Makes missing parent directories and replaces a file already there. The check at the end covers
// the open as well, since a stream that failed to open stays failed.
void Temp_dir::write(const std::string& relative, const std::string& content) const {
  const fs::path file = fs::path(path_) / relative;
  fs::create_directories(file.parent_path());
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!stream) throw std::runtime_error("cannot write " + file.string());
}

void Temp_dir::make_dir(const std::string& relative) const { fs::create_directories(fs::path(path_) / relative); }

// A file that cannot be opened gives the text "<missing>" instead of an exception; an empty file
// gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return "<missing>";
  std::ostringstream content;
  content << stream.rdbuf();
  return content.str();
}

// The same count and seed give the same bytes on each run, because the standard fixes the sequence
// of std::mt19937.
std::string random_bytes(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Gets its answer from OpenSSL, as lower-case hex with the high half of each byte first: 0xA7
// becomes "a7", and the 64 bytes become 128 digits.
std::string reference_sha512(const std::string& bytes) {
  unsigned char digest[64];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha512(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 15];
  }
  return text;
}

void set_mtime(const std::string& path, long long seconds, long nanoseconds) {
  // UTIME_OMIT leaves the access time as it is, and AT_SYMLINK_NOFOLLOW sets the time of a link
  // itself, not of its target.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed for " + path);
  }
}

void age_files(const Temp_dir& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    // is_regular_file follows links, so a link to a file has to be ruled out separately.
    if (entry.is_regular_file() && !entry.is_symlink()) set_mtime(entry.path().string(), 1600000000, 0);
  }
}

// Joins seconds and nanoseconds into one number: 2 s and 5 ns give 2000000005. Like set_mtime, it
// looks at a link itself.
long long mtime_ns(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat failed for " + path);
  return static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
}

std::string get_xattr(const std::string& path, const std::string& name) {
  char buffer[4096];
  const ssize_t n = getxattr(path.c_str(), name.c_str(), buffer, sizeof(buffer));
  // Whatever the reason for the failure, the answer is "<absent>", also for a value too long for
  // the buffer. An attribute that exists but is empty gives an empty string.
  if (n < 0) return "<absent>";
  return std::string(buffer, static_cast<std::size_t>(n));
}

void set_xattr(const std::string& path, const std::string& name, const std::string& value) {
  // With flags 0 the attribute is created or, if present, replaced.
  if (setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
    throw std::runtime_error("setxattr failed for " + path);
  }
}

// Catches what this process writes through std::cout and std::cerr, not what a child or a direct
// write to a descriptor puts out. out_ and err_ have to be declared ahead of the saved pointers,
// since members are built in declaration order and their buffers are used here.
Captured_console::Captured_console()
    : saved_out_(std::cout.rdbuf(out_.rdbuf())), saved_err_(std::cerr.rdbuf(err_.rdbuf())) {}

// The old buffers must go back before the string streams are destroyed, or the global streams
// would keep pointers to dead buffers.
Captured_console::~Captured_console() {
  std::cout.rdbuf(saved_out_);
  std::cerr.rdbuf(saved_err_);
}

// Words to put before a command so that it runs without root's rights, fit as the wrapper of
// run_twinseek_under. They are empty when the process is not root; the closing "--" ends setpriv's
// own options.
std::vector<std::string> unprivileged() {
  if (geteuid() != 0) return {};
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

// Runs `body` in a forked child, so that the dropped rights and the recorded test failures stay
// there. The caller learns the outcome from the exit status: 0 gives true, while a failed check
// (1), rights that could not be dropped (2) or death by a signal give false.
bool passes_as_unprivileged(const std::function<void()>& body) {
  // Text still buffered at the fork would be copied into the child and could be written twice.
  std::fflush(nullptr);
  // The child starts with no thread but this one: it would wait for the
  // kept ones in vain.
  end_kept_helpers();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    body();
    std::fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the parent, and does not
    // flush stdio, hence the flush before it.
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool can_trace_processes() {
  // Probed on the first call and kept for the process; strace is tried if the gdb command returned
  // 0.
  static const bool can = std::system("gdb -q -batch -ex run --args true >/dev/null 2>&1") == 0 &&
                          std::system("strace -o /dev/null true >/dev/null 2>&1") == 0;
  return can;
}

void open_to_everyone(const Temp_dir& dir) {
  // The walk below does not visit the top directory itself, so it is opened here.
  chmod(dir.path().c_str(), 0777);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    // Directories need the execute bit to be entered; files lose theirs. Links are passed over
    // because chmod acts on the target.
    if (!entry.is_symlink()) chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
  }
}

void give_files_to_unprivileged(const Temp_dir& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    // Without root the owner is left alone and the mode alone is set.
    if (geteuid() == 0 && chown(entry.path().c_str(), 65534, 65534) != 0) {
      throw std::runtime_error("cannot hand " + entry.path().string() + " to nobody");
    }
    chmod(entry.path().c_str(), 0644);
  }
}

// A variable that is set but empty counts as unset.
bool under_wine() {
  const char* exe = std::getenv("TWINSEEK_WINE_EXE");
  return exe != nullptr && *exe != '\0';
}

// Under Wine "/tmp/a" becomes "Z:\tmp\a", and a relative "a/b" becomes "a\b" without a drive.
std::string shown_path(const std::string& posix_path) {
  if (!under_wine()) return posix_path;
  // Wine shows the whole Linux file system as drive Z:.
  std::string path = !posix_path.empty() && posix_path[0] == '/' ? "Z:" + posix_path : posix_path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string shown_lines(const std::vector<std::string>& posix_paths) {
  std::string text;
  for (const std::string& path : posix_paths) text += shown_path(path) + "\n";
  return text;
}

// Under Wine each LF gets a CR before it, whatever precedes it: "a\n" becomes "a\r\n".
std::string report_bytes(const std::string& text) {
  if (!under_wine()) return text;
  std::string bytes;
  for (const char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  return bytes;
}

std::string usage_lines() {
  if (under_wine()) {
    return "Usage: twinseek.exe <directory1> <directory2> ... \n"
           "For example: twinseek.exe C:\\ D:\\ E:\\\n";
  }
  return "Usage: twinseek <directory1> <directory2> ... \n"
         "For example: twinseek / /mnt/data/\n";
}

// The caller gives both forms of the error; `posix_text` is used in a native run and `win32_code`
// under Wine.
std::string listing_failure_line(const std::string& posix_path, const std::string& posix_text,
                                 unsigned long win32_code) {
  return std::string(under_wine() ? "FindFirstFile()" : "opendir()") + " failed for " + shown_path(posix_path) + ": " +
         system_error_text(posix_text, win32_code) + "\n";
}

std::string system_error_text(const std::string& posix_text, unsigned long win32_code) {
  if (!under_wine()) return posix_text;
  // Wine's own wording, not Windows': Wine answers FormatMessageW from its
  // message tables.
  static const std::map<unsigned long, std::string> wine_texts{
      {2, "File not found."},  // ERROR_FILE_NOT_FOUND
      {5, "Access denied."},   // ERROR_ACCESS_DENIED
      {112, "Disk full."},     // ERROR_DISK_FULL
      {123, "Invalid name."},  // ERROR_INVALID_NAME
  };
  const auto text = wine_texts.find(win32_code);
  // A test that meets another error code under Wine needs its wording added to the table first.
  if (text == wine_texts.end()) throw std::runtime_error("no known text for Win32 error " + std::to_string(win32_code));
  return text->second;
}

namespace {

// UTF-16LE console output as UTF-8. The console's text mode writes every LF
// as CR LF; each such pair is folded back to LF, while a CR that is not
// followed by LF is one the program wrote and stays.
std::string decode_console(const std::string& utf16) {
  std::string text;
  // Takes whole two-byte units, low byte first; an odd byte at the end is left out.
  for (std::size_t i = 0; i + 1 < utf16.size(); i += 2) {
    std::uint32_t unit = static_cast<unsigned char>(utf16[i]) | (static_cast<unsigned char>(utf16[i + 1]) << 8);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < utf16.size()) {
      const std::uint32_t low =
          static_cast<unsigned char>(utf16[i + 2]) | (static_cast<unsigned char>(utf16[i + 3]) << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra step below passes over the low half. A half without its partner is encoded alone,
        // as three bytes.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // Drops the CR and lets the next round add the LF. Both bytes of the next unit are compared,
    // because a character such as U+010A shares the low byte of LF.
    if (unit == '\r' && i + 3 < utf16.size() && utf16[i + 2] == '\n' && utf16[i + 3] == '\0') continue;
    if (unit < 0x80) {
      text += static_cast<char>(unit);
    } else if (unit < 0x800) {
      // U+00E9 shows the split: the upper bits give C3 and the lower six give A9.
      text += static_cast<char>(0xC0 | (unit >> 6));
      text += static_cast<char>(0x80 | (unit & 0x3F));
    } else if (unit < 0x10000) {
      text += static_cast<char>(0xE0 | (unit >> 12));
      text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (unit >> 18));
      text += static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return text;
}

// Starts the program under test with `arguments` and the file actions given.
pid_t spawn_twinseek(const std::vector<std::string>& arguments, const posix_spawn_file_actions_t& actions,
                     const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> words;
  if (under_wine()) {
    words = {"/usr/lib/wine/wine64", std::getenv("TWINSEEK_WINE_EXE")};
    for (const std::string& argument : arguments) {
      // Arguments that begin with a slash are taken for paths and rewritten; options and relative
      // paths pass unchanged.
      words.push_back(!argument.empty() && argument[0] == '/' ? shown_path(argument) : argument);
    }
    // Silences Wine's debug messages, which would otherwise mix with the program's standard error.
    // The setting stays in this process's environment.
    setenv("WINEDEBUG", "-all", 1);
  } else {
    words = wrapper;
    words.push_back(TWINSEEK_BINARY);
    words.insert(words.end(), arguments.begin(), arguments.end());
  }
  // These pointers lead into `words`, which must therefore be complete by now and stay untouched
  // until the program is started.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A name without a slash is looked up in PATH, so a wrapper such as setpriv can be given by its
  // bare name.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error(std::string("cannot start ") + argv[0]);
  }
  return pid;
}

// The exit status, or 128 plus the signal that ended the process.
int wait_for(pid_t pid) {
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  // A process ended by signal 9 gives 137.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

Run_result run(const std::vector<std::string>& wrapper, const std::vector<std::string>& arguments,
               const std::string& working_dir, bool join_streams) {
  // Output goes to files, not pipes, so the program can write any amount while this process just
  // waits. The files go with `capture` on return, so they are read before that.
  Temp_dir capture;
  const std::string out_path = capture / "stdout";
  const std::string err_path = capture / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (join_streams) {
    // Has to follow the opening of stdout, as the actions run in the order added. Both streams
    // then share one file offset, which keeps their writes in the order made.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  const pid_t pid = spawn_twinseek(arguments, actions, wrapper);
  posix_spawn_file_actions_destroy(&actions);
  Run_result result;
  result.status = wait_for(pid);
  result.out = read_file(out_path);
  result.err = join_streams ? std::string() : read_file(err_path);
  if (under_wine()) {
    result.out = decode_console(result.out);
    result.err = decode_console(result.err);
  }
  return result;
}

}  // namespace

Run_result run_twinseek(const std::vector<std::string>& arguments, const std::string& working_dir) {
  return run({}, arguments, working_dir, false);
}

Terminal_run run_twinseek_on_terminal(const std::vector<std::string>& arguments, const std::string& working_dir,
                                      bool output_on_terminal_too) {
  Temp_dir capture;
  const std::string out_path = capture / "stdout";
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
  const std::string terminal_path = ptsname(master);
  // Held open here too, so that the master never reads as hung up before the
  // program has opened its side.
  const int held_terminal = open(terminal_path.c_str(), O_RDWR | O_NOCTTY);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output_on_terminal_too) {
    posix_spawn_file_actions_addopen(&actions, 1, terminal_path.c_str(), O_RDWR | O_NOCTTY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, terminal_path.c_str(), O_RDWR | O_NOCTTY, 0);
  // The child gives up its inherited copies of both descriptors and keeps just the standard
  // streams opened above.
  posix_spawn_file_actions_addclose(&actions, master);
  posix_spawn_file_actions_addclose(&actions, held_terminal);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  const pid_t pid = spawn_twinseek(arguments, actions);
  posix_spawn_file_actions_destroy(&actions);
  // The terminal's buffer is small: it is read while the program runs, or
  // the program would stop on a full terminal.
  Terminal_run result;
  bool running = true;
  while (true) {
    pollfd ready{master, POLLIN, 0};
    // Waits up to 50 ms for output while the program runs. Once it has ended, polls without
    // waiting until nothing is left, so that text written just before the exit is still collected.
    if (poll(&ready, 1, running ? 50 : 0) > 0) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof(buffer));
      if (n > 0) {
        result.terminal.append(buffer, static_cast<std::size_t>(n));
        // Pending output is emptied before the program's state is looked at.
        continue;
      }
    }
    if (!running) break;
    int wait_status = 0;
    if (waitpid(pid, &wait_status, WNOHANG) == pid) {
      running = false;
      result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    }
  }
  close(held_terminal);
  close(master);
  // With stdout on the terminal too, `out` stays empty and its text is in `terminal`.
  if (!output_on_terminal_too) result.out = read_file(out_path);
  if (under_wine()) result.out = decode_console(result.out);
  return result;
}

// Both streams arrive in `out`, and `err` is empty.
Run_result run_twinseek_joined(const std::vector<std::string>& arguments, const std::string& working_dir) {
  return run({}, arguments, working_dir, true);
}

Run_result run_twinseek_under(const std::vector<std::string>& wrapper, const std::vector<std::string>& arguments,
                              const std::string& working_dir) {
  // spawn_twinseek leaves the wrapper out under Wine, so such a call is refused instead of running
  // unwrapped.
  if (under_wine()) throw std::logic_error("a wrapped run is a native run");
  return run(wrapper, arguments, working_dir, false);
}

// `listed` must end with a newline, as the text from shown_lines does, or its last path runs into
// the stage line.
std::string console_of_run(const std::string& listed, bool report_saved) {
  std::string text = "starting with these directories:\n" + listed +
                     "(Stage 1/3) Scanning file tree\n"
                     "(Stage 2/3) Computing partial filehashes\n"
                     "(Stage 3/3) Computing full filehashes\n";
  if (report_saved) text += "Results saved into twinseek_results.txt file\n";
  return text;
}

std::string after_banner(const std::string& out) {
  // The day may be one digit padded with a blank, the form __DATE__ uses.
  static const std::regex banner(R"(^Twinseek\n-- <twinseek-dev@example\.org> \([A-Z][a-z]{2} [ 123]\d \d{4}\)\n)");
  std::smatch match;
  if (!std::regex_search(out, match, banner)) {
    // Marks the test as failed but lets it go on, with the text returned unchanged.
    ADD_FAILURE() << "no banner at the start of:\n" << out;
    return out;
  }
  return match.suffix().str();
}

std::string without_run_section(const std::string& json_text) {
  // Searches from the end and cuts from the comma before the section, then closes the object
  // again. The section has to be the last member, since whatever follows it is cut too.
  const std::size_t run = json_text.rfind(",\n  \"run\": {");
  if (run == std::string::npos) {
    ADD_FAILURE() << "no run section at the end of:\n" << json_text;
    return json_text;
  }
  return json_text.substr(0, run) + "\n}\n";
}

// Resolves links in the path, for comparing with output that names the real location; canonical
// gives no trailing slash here, so one is added.
std::string Temp_dir::real_path() const { return std::filesystem::canonical(path_).string() + "/"; }

// Moves the whole process; the destructor of Temp_dir goes back to the directory noted at its
// construction.
void enter(const Temp_dir& dir) {
  if (chdir(dir.path().c_str()) != 0) throw std::runtime_error("cannot enter " + dir.path());
}

// Counts one level: a subdirectory counts as one entry, and "." and ".." are not listed.
std::size_t entry_count(const std::string& path) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path)) count += entry.path().empty() ? 0 : 1;
  return count;
}

std::string partial_input(const std::string& content) {
  if (content.size() <= 512) return content;
  // Between 513 and 1023 bytes the two parts overlap: 600 bytes give bytes 0 to 511 and then 88 to
  // 599, so 424 bytes occur twice and the result is 1024 long.
  return content.substr(0, 512) + content.substr(content.size() - 512);
}
