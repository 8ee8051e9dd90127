/*
 * Puts a file of the working directory through the digest code as if a scan had listed it. The
 * directory is opened and listed, the entry's record is picked out by name, and a Scanned_file
 * built from that record goes to digest_of_file. Opened_here takes the same measuring step but
 * ends with an open file instead of a digest. Names are relative, so a test has to enter its
 * directory first.
 */
#include "support/digest_here.h"

#include <unistd.h>

#include <stdexcept>

std::string memo_attribute(const std::string& stream_name) {
  return (geteuid() == 0 ? "trusted." : "user.") + stream_name;
}

Digest digest_of_text(const std::string& text) {
  Digest digest;
  if (!parse_digest_text(text, digest)) throw std::runtime_error("no digest text: " + text);
  return digest;
}

namespace {

// Opens the working directory into `dir` and measures its entry `name`.
platform::Entry_status measure_here(const std::string& name, platform::Dir& dir) {
  platform::os_error error = 0;
  if (platform::open_named_dir(".", dir, error) != platform::Open_outcome::opened) {
    throw std::runtime_error("cannot open the working directory");
  }
  platform::Entry_status status;
  platform::list_dir(
      dir,
      [&](native_string_view listed, const platform::Entry_status& measured) {
        if (listed == name) status = measured;
      },
      error);
  return status;
}

}  // namespace

Opened_here::Opened_here(const std::string& name) {
  const platform::Entry_status status = measure_here(name, dir);
  if (file.open_at(dir, name, status.identity) != platform::Open_outcome::opened) {
    throw std::runtime_error("cannot open " + name);
  }
}

Digest_outcome digest_here(const std::string& name, Digest_kind kind, std::string& result) {
  return digest_after(name, kind, result, [] {});
}

Digest_outcome digest_after(const std::string& name, Digest_kind kind, std::string& result,
                            const std::function<void()>& between) {
  platform::Dir dir;
  const platform::Entry_status status = measure_here(name, dir);
  // The record dates from before this call, so a change made in it meets a size, identity and
  // write time measured earlier.
  between();
  const Scanned_file file{
      &dir, name, [&name] { return name; }, status.identity, status.size, status.last_write, status.last_write_valid};
  Digest digest;
  File_progress progress(status.size);
  const Digest_outcome outcome = digest_of_file(file, kind, Memo_use{}, progress, digest, err());
  if (outcome == Digest_outcome::computed) result = digest_text(digest);
  return outcome;
}
