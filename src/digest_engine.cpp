#include "digest_engine.h"

#include <algorithm>

#include "progress.h"

namespace {

std::string& memo_of(Node& file, Digest_kind kind) {
  return kind == Digest_kind::full ? file.memoized_full_hash : file.memoized_partial_hash;
}

}  // namespace

bool compute_file_digest(Node& file, Digest_kind kind, Dir_cursor& cursor, native_ostream& say) {
  std::string& memo = memo_of(file, kind);
  if (!memo.empty()) return true;
  if (file.left_out) return false;
  const platform::Dir* const dir = cursor.open(*file.parent, say);
  if (dir == nullptr) return false;
  const Scanned_file scanned{*dir,      file.file_name.get(), file.get_full_name(), file.identity,
                             file.size, file.last_write,      file.last_write_valid};
  std::string digest;
  const Digest_outcome outcome =
      kind == Digest_kind::full ? SHA512_of_file(scanned, digest, say) : partial_SHA512_of_file(scanned, digest, say);
  switch (outcome) {
    case Digest_outcome::computed:
      memo = std::move(digest);
      return true;
    case Digest_outcome::changed:
      say_changed(file, say);
      return false;
    case Digest_outcome::failed:
      file.left_out = true;
      return false;
  }
  return false;
}

std::uint64_t bytes_to_read(std::uint64_t size, Digest_kind kind) {
  return kind == Digest_kind::full ? size : std::min<std::uint64_t>(size, 1024);
}

void compute_file_digests(const std::vector<Node*>& files, Digest_kind kind, const char* stage) {
  std::uint64_t total_bytes = 0;
  for (const Node* file : files) total_bytes += bytes_to_read(file->size, kind);
  console_progress().start_stage(stage, files.size(), total_bytes);
  Dir_cursor cursor;
  for (Node* file : files) {
    compute_file_digest(*file, kind, cursor, err());
    console_progress().add(1, bytes_to_read(file->size, kind));
  }
}
