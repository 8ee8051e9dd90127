#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

Temp_dir::Temp_dir() {
  char working_dir[4096];
  if (getcwd(working_dir, sizeof(working_dir)) == nullptr) throw std::runtime_error("getcwd failed");
  saved_working_dir_ = working_dir;
  std::string pattern = (fs::temp_directory_path() / "twinseek-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern + "/";
}

Temp_dir::~Temp_dir() {
  if (chdir(saved_working_dir_.c_str()) != 0) std::perror("chdir");
  // Give back any right a test took away, so everything can be removed.
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0755);
  }
  chmod(path_.c_str(), 0755);
  fs::remove_all(path_, ignored);
}

void Temp_dir::write(const std::string& relative, const std::string& content) const {
  const fs::path file = fs::path(path_) / relative;
  fs::create_directories(file.parent_path());
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!stream) throw std::runtime_error("cannot write " + file.string());
}

void Temp_dir::make_dir(const std::string& relative) const { fs::create_directories(fs::path(path_) / relative); }

std::string read_file(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return "<missing>";
  std::ostringstream content;
  content << stream.rdbuf();
  return content.str();
}

std::string random_bytes(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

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
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed for " + path);
  }
}

long long mtime_ns(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat failed for " + path);
  return static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
}

std::string get_xattr(const std::string& path, const std::string& name) {
  char buffer[4096];
  const ssize_t n = getxattr(path.c_str(), name.c_str(), buffer, sizeof(buffer));
  if (n < 0) return "<absent>";
  return std::string(buffer, static_cast<std::size_t>(n));
}

void set_xattr(const std::string& path, const std::string& name, const std::string& value) {
  if (setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
    throw std::runtime_error("setxattr failed for " + path);
  }
}

Captured_console::Captured_console()
    : saved_out_(std::cout.rdbuf(out_.rdbuf())), saved_err_(std::cerr.rdbuf(err_.rdbuf())) {}

Captured_console::~Captured_console() {
  std::cout.rdbuf(saved_out_);
  std::cerr.rdbuf(saved_err_);
}

Run_result run_twinseek(const std::vector<std::string>& arguments, const std::string& working_dir) {
  Temp_dir capture;
  const std::string out_path = capture / "stdout";
  const std::string err_path = capture / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  std::vector<std::string> words{TWINSEEK_BINARY};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, TWINSEEK_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " TWINSEEK_BINARY);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  Run_result result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

std::string after_banner(const std::string& out) {
  static const std::regex banner(R"(^Twinseek\n-- <twinseek-dev@example\.org> \([A-Z][a-z]{2} [ 123]\d \d{4}\)\n)");
  std::smatch match;
  if (!std::regex_search(out, match, banner)) {
    ADD_FAILURE() << "no banner at the start of:\n" << out;
    return out;
  }
  return match.suffix().str();
}
