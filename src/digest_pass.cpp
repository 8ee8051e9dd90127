#include "digest_pass.h"

#include <algorithm>

namespace {

// Reaches `file` through `cursor` and gives it as the scan recorded it to
// `digest`, which fills `result` and says whether it did; a file that changed
// is said and left out, one that failed is left out.
template <typename Compute>
bool settle_file_digest(Node& file, Dir_cursor& cursor, native_ostream& say, const Compute& digest) {
  if (file.left_out) return false;
  const platform::Dir* const dir = cursor.open(*file.parent, say);
  if (dir == nullptr) return false;
  const native_string name(file.file_name());
  const Scanned_file scanned{*dir,
                             name,
                             [&file] { return file.get_full_name(); },
                             file.identity(),
                             file.size,
                             file.last_write,
                             file.last_write_valid};
  bool computed = false;
  switch (digest(scanned, computed)) {
    case Digest_outcome::computed:
      return computed;
    case Digest_outcome::changed:
      say_changed(file, say);
      return false;
    case Digest_outcome::failed:
      file.left_out = true;
      return false;
  }
  return false;
}

}  // namespace

bool take_memo_or_plan_read(Node& file, std::size_t index, Digest_kind kind, const Memo_use& memo, Dir_cursor& cursor,
                            native_ostream& say, Digest& digest, std::optional<Digest>& full,
                            std::vector<Content_to_read>& to_read) {
  return settle_file_digest(file, cursor, say, [&](const Scanned_file& scanned, bool& computed) {
    std::optional<std::uint64_t> place;
    const Digest_outcome outcome = digest_from_memo(scanned, kind, memo, digest, computed, place, say,
                                                    kind == Digest_kind::partial ? &full : nullptr);
    if (outcome == Digest_outcome::computed && !computed) {
      to_read.push_back(Content_to_read{place.value_or(file.identity().index), !place, index});
    }
    return outcome;
  });
}

bool compute_file_digest(Node& file, Digest_kind kind, const Memo_use& memo, Dir_cursor& cursor,
                         File_progress& progress, native_ostream& say, Digest& result, std::optional<Digest>* full) {
  return settle_file_digest(file, cursor, say, [&](const Scanned_file& scanned, bool& computed) {
    const Digest_outcome outcome = digest_of_file(scanned, kind, memo, progress, result, say, full);
    computed = outcome == Digest_outcome::computed;
    return outcome;
  });
}

std::uint64_t bytes_to_read(std::uint64_t size, Digest_kind kind) {
  return kind == Digest_kind::full ? size : std::min<std::uint64_t>(size, 1024);
}
