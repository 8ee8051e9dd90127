#include "node.h"

#include <algorithm>
#include <boost/sort/spreadsort/integer_sort.hpp>
#include <unordered_map>

#include "slab_store.h"

namespace {

using Node_store = Slab_store<sizeof(Node), alignof(Node)>;

}  // namespace

void* Node::operator new(std::size_t size) {
  // The store hands out room of one size, so a larger derived class would overrun its slot.
  TWS_ASSERT(size == sizeof(Node));
  return Node_store::shared().take();
}

void Node::operator delete(void* node) noexcept {
  if (node != nullptr) Node_store::shared().give(node);
}

void* Node::Dir_part::operator new(std::size_t size) {
  TWS_ASSERT(size == sizeof(Dir_part));
  return Slab_store<sizeof(Dir_part), alignof(Dir_part)>::shared().take();
}

void Node::Dir_part::operator delete(void* part) noexcept {
  if (part != nullptr) Slab_store<sizeof(Dir_part), alignof(Dir_part)>::shared().give(part);
}

Node::Node(Node* parent, native_string path) : parent(parent), dir_(new Dir_part), is_dir(true) {
  TWS_ASSERT(!path.empty() && path[path.size() - 1] == path_separator);
  dir_->name = std::move(path);
  dir_->whole_path = true;
}

Node* Node::subdir(Node& parent, native_string_view name) {
  TWS_ASSERT(parent.is_dir && !name.empty());
  // The constructor insists on a path ending in a separator, so it gets a lone one, replaced by
  // the bare name below. The new node is not yet among the parent's children; add_child() does
  // that.
  Node* const dir = new Node(&parent, native_string(1, path_separator));
  dir->dir_->name = native_string(name);
  dir->dir_->whole_path = false;
  return dir;
}

Node::Node(Node& parent, native_string_view file_name) : parent(&parent), file_name_(file_name), is_dir(false) {
  TWS_ASSERT(parent.is_dir);
}

// A union does not destroy its members, so the live one is chosen by `is_dir`. Children are not
// freed here; free_tree() does that.
Node::~Node() {
  if (is_dir) {
    delete dir_;
  } else {
    file_name_.~Short_name();
  }
}

native_string Node::dir_name() const { return path_with({}); }

native_string Node::get_full_name() const { return path_with(file_name()); }

native_string Node::path_with(native_string_view tail) const {
  const Node* const own = is_dir ? this : parent;
  // Measured on the way up, then filled from its end on the way up again:
  // one allocation of the exact size, however deep the directory.
  std::size_t length = tail.size();
  for (const Node* dir = own;; dir = dir->parent) {
    length += dir->dir_->name.size();
    if (dir->dir_->whole_path) break;
    ++length;
  }
  // Filled with separators beforehand, so only names need copying and `--end` steps over the
  // separator after each one. File "f" in "b" below "/a/" measures 1 + 2 + 3 = 6 characters:
  // "/a/b/f".
  native_string path(length, path_separator);
  std::size_t end = length - tail.size();
  tail.copy(path.data() + end, tail.size());
  for (const Node* dir = own;; dir = dir->parent) {
    const native_string& name = dir->dir_->name;
    if (!dir->dir_->whole_path) --end;
    end -= name.size();
    name.copy(path.data() + end, name.size());
    if (dir->dir_->whole_path) break;
  }
  return path;
}

native_string Node::dir_entry_name() const {
  TWS_ASSERT(is_dir);
  if (!dir_->whole_path) return dir_->name;
  // A starting directory: the last name of its path.
  const native_string& path = dir_->name;
  // The index of the closing separator, left out of the search: for "/home/x/" `end` is 7, the
  // separator before it is at 5, and the result is "x". A lone separator gives an empty name.
  const std::size_t end = path.size() - 1;
  const std::size_t start = path.find_last_of(path_separator, end - 1);
  return path.substr(start == native_string::npos ? 0 : start + 1,
                     end - (start == native_string::npos ? 0 : start + 1));
}

const std::vector<Node*>& Node::children() const {
  // Shared by all files, so that the returned reference stays valid.
  static const std::vector<Node*> none;
  return is_dir ? dir_->children : none;
}

void Node::add_child(Node* child) {
  TWS_ASSERT(is_dir);
  dir_->children.push_back(child);
}

void Node::add_children(std::span<Node* const> children) {
  TWS_ASSERT(is_dir);
  std::vector<Node*>& mine = dir_->children;
  mine.reserve(mine.size() + children.size());
  mine.insert(mine.end(), children.begin(), children.end());
}

void Node::remove_child(Node* child) {
  TWS_ASSERT(is_dir);
  std::erase(dir_->children, child);
}

platform::Identity Node::identity() const {
  const Dir_part& owner = is_dir ? *dir_ : *parent->dir_;
  return platform::Identity{owner.device, index_, owner.mount, birth_};
}

void Node::set_identity(const platform::Identity& identity) {
  if (is_dir) {
    dir_->device = identity.device;
    dir_->mount = identity.mount;
  } else {
    // A file stores neither value and identity() takes them from the parent, so a directory's
    // identity must be set before those of its files.
    TWS_ASSERT(identity.device == parent->dir_->device && identity.mount == parent->dir_->mount);
  }
  index_ = identity.index;
  birth_ = identity.birth;
}

void free_tree(Node* top) {
  std::vector<Node*> pending{top};
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    // Copied out before the delete, since the list of children goes with the node.
    pending.insert(pending.end(), node->children().begin(), node->children().end());
    delete node;
  }
}

Index::Index() : root_(new Node(nullptr, native_string(1, path_separator))) {}

Index::~Index() { free_tree(root_); }

void Index::number(std::size_t records) {
  // Counted first when not known: a tree of millions of records would
  // otherwise hold up to twice the room at the peak.
  std::vector<Node*> pending{root_};
  if (records == 0) {
    while (!pending.empty()) {
      const Node* const node = pending.back();
      pending.pop_back();
      ++records;
      pending.insert(pending.end(), node->children().begin(), node->children().end());
    }
  }
  by_id_.clear();
  by_id_.reserve(records);
  pending.assign(1, root_);
  while (!pending.empty()) {
    Node* const node = pending.back();
    pending.pop_back();
    node->id = static_cast<std::uint32_t>(by_id_.size());
    by_id_.push_back(node);
    pending.insert(pending.end(), node->children().rbegin(), node->children().rend());
  }
}

void for_each_full_name(const std::vector<const Node*>& records,
                        const std::function<void(std::size_t place, native_string&& name)>& each) {
  // The places by id, sorted by radix.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> wanted;
  wanted.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) wanted.emplace_back(records[i]->id, static_cast<std::uint32_t>(i));
  boost::sort::spreadsort::integer_sort(
      wanted.begin(), wanted.end(), [](const auto& pair, unsigned offset) { return pair.first >> offset; },
      [](const auto& a, const auto& b) { return a < b; });
  // The path of the directory last named or climbed through, and the
  // directories on the way to it with the length of each one's path: in
  // depth-first order the next record's directory is mostly on that way
  // already, and otherwise below one on it.
  native_string path;
  std::vector<std::pair<const Node*, std::size_t>> way;
  // Where each directory of the way lies on it: found in one step however
  // deep the way, so that a name costs no more on a deep tree.
  std::unordered_map<const Node*, std::size_t> place_on_way;
  std::vector<const Node*> climbed;
  for (const auto& [id, place] : wanted) {
    const Node& record = *records[place];
    // Up from the record's directory to one on the way, or to one that holds
    // its whole path; the way is kept up to the one found.
    climbed.clear();
    std::size_t kept = 0;
    for (const Node* dir = record.is_dir ? &record : record.parent; dir != nullptr; dir = dir->parent) {
      if (const auto found = place_on_way.find(dir); found != place_on_way.end()) {
        kept = found->second + 1;
        break;
      }
      climbed.push_back(dir);
      if (dir->has_whole_path()) break;
    }
    for (std::size_t step = kept; step < way.size(); ++step) place_on_way.erase(way[step].first);
    way.resize(kept);
    for (auto dir = climbed.rbegin(); dir != climbed.rend(); ++dir) {
      if ((*dir)->has_whole_path() || way.empty()) {
        path = (*dir)->dir_name();
      } else {
        path.resize(way.back().second);
        path += (*dir)->dir_entry_name();
        path += path_separator;
      }
      place_on_way.emplace(*dir, way.size());
      way.emplace_back(*dir, path.size());
    }
    native_string name;
    name.reserve(way.back().second + record.file_name().size());
    name.assign(path, 0, way.back().second);
    name += record.file_name();
    each(place, std::move(name));
  }
}

std::vector<native_string> full_names(const std::vector<const Node*>& records) {
  std::vector<native_string> names(records.size());
  for_each_full_name(records, [&](std::size_t place, native_string&& name) { names[place] = std::move(name); });
  return names;
}
