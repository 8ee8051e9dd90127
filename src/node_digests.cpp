// Node digests: a file's come from its content, a directory's from the
// digests of its children, so that equal directories have equal digests.
#include <algorithm>
#include <vector>

#include "digest_text.h"
#include "file_digests.h"
#include "node.h"
#include "pipeline.h"
#include "progress.h"

namespace {

// A child directory's digest text enters its parent's digest behind this
// character, which no digest text holds. Without it a file whose bytes are a
// directory's digest input would stand for that directory in their parents'
// digests, and a directory holding the one would equal a directory holding the
// other.
constexpr char child_directory_marker = '/';

// The digest of the sorted multiset of the children's digest texts. False, at
// the first child that has no digest, when the directory can have none.
bool compose_directory_digest(Node& dir, bool (Node::*calc)(), std::string (Node::*get)(), std::string& memo) {
  for (Node* child : dir.children) {
    if (!(child->*calc)()) return false;
  }
  std::vector<std::string> texts;
  texts.reserve(dir.children.size());
  for (Node* child : dir.children) {
    texts.push_back((child->*get)());
    if (child->is_dir) texts.back().insert(texts.back().begin(), child_directory_marker);
  }
  std::sort(texts.begin(), texts.end());
  memo = SHA512_of_strings(texts);
  return true;
}

}  // namespace

bool Node::calc_partial_hash() {
  if (!memoized_partial_hash.empty()) return true;
  if (is_dir) {
    return compose_directory_digest(*this, &Node::calc_partial_hash, &Node::get_partial_hash, memoized_partial_hash);
  }
  if (size_unique) return false;
  if (!set_current_dir(dir_name)) return false;
  const bool digested = partial_SHA512_of_file(file_name, memoized_partial_hash);
  // The partial digest reads at most the first and the last 512 bytes.
  console_progress().add(1, std::min<std::uint64_t>(size, 1024));
  return digested;
}

bool Node::calc_full_hash() {
  if (!memoized_full_hash.empty()) return true;
  if (is_dir) return compose_directory_digest(*this, &Node::calc_full_hash, &Node::get_full_hash, memoized_full_hash);
  if (size_unique || partial_hash_unique) return false;
  if (!set_current_dir(dir_name)) return false;
  const bool digested = SHA512_of_file(file_name, memoized_full_hash);
  console_progress().add(1, size);
  return digested;
}
