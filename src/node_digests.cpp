// Node digests: a file's come from its content, a directory's from the
// digests of its children, so that equal directories have equal digests.
#include <algorithm>
#include <utility>
#include <vector>

#include "digest_engine.h"
#include "digest_text.h"
#include "node.h"

namespace {

// A child directory's digest text enters its parent's digest behind this
// character, which no digest text holds. Without it a file whose bytes are a
// directory's digest input would stand for that directory in their parents'
// digests, and a directory holding the one would equal a directory holding the
// other.
constexpr char child_directory_marker = '/';

Digest_memo& memo_of(Node& node, Digest_kind kind) {
  return kind == Digest_kind::full ? node.memoized_full_hash : node.memoized_partial_hash;
}

// Whether a file may be asked for this digest at all: the passes that marked
// it unique have ruled its dearer digests out.
bool file_may_have(const Node& file, Digest_kind kind) {
  if (file.size_unique || file.left_out) return false;
  return kind == Digest_kind::partial || !file.partial_hash_unique;
}

// The digest of the sorted multiset of the children's digest texts, into the
// directory's memo; false when a child has none. A child left out makes the
// directory one that was not wholly compared.
bool compose(Node& dir, Digest_kind kind) {
  std::vector<std::string> texts;
  texts.reserve(dir.children().size());
  for (Node* child : dir.children()) {
    const Digest_memo& memo = memo_of(*child, kind);
    if (memo.empty()) {
      if (child->left_out || child->incomplete) dir.incomplete = true;
      return false;
    }
    texts.push_back(memo.text());
    if (child->is_dir) texts.back().insert(texts.back().begin(), child_directory_marker);
  }
  std::sort(texts.begin(), texts.end());
  memo_of(dir, kind) = SHA512_of_strings(texts);
  return true;
}

// Computes the digest of `top` and of every node below it that lacks one,
// children before their directory, without recursion. A directory that was
// not wholly scanned, or whose child has no digest, has none: it is asked
// again by a later call, as are the directories above it.
bool calc_digest(Node& top, Digest_kind kind) {
  if (!memo_of(top, kind).empty()) return true;
  Dir_cursor cursor;
  // Each directory appears twice: first to push its children, then, once they
  // are done, to compose.
  std::vector<std::pair<Node*, bool>> pending{{&top, false}};
  while (!pending.empty()) {
    auto [node, children_done] = pending.back();
    pending.pop_back();
    if (!memo_of(*node, kind).empty()) continue;
    if (!node->is_dir) {
      if (file_may_have(*node, kind)) compute_file_digest(*node, kind, Memo_use{}, cursor, err());
      continue;
    }
    if (node->incomplete || node->left_out) continue;
    if (children_done) {
      compose(*node, kind);
      continue;
    }
    pending.emplace_back(node, true);
    for (Node* child : node->children()) {
      if (memo_of(*child, kind).empty()) pending.emplace_back(child, false);
    }
  }
  return !memo_of(top, kind).empty();
}

}  // namespace

bool Node::calc_partial_hash() { return calc_digest(*this, Digest_kind::partial); }

bool Node::calc_full_hash() { return calc_digest(*this, Digest_kind::full); }
