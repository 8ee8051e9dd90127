// The scan: lists a starting directory and everything below it, depth first,
// making a node for every entry it keeps. Nothing is opened but directories:
// sizes, times and identities come from measuring each entry where its
// directory lists it, never through a link. No recursion: a tree of any depth
// is scanned whole.
#include <algorithm>
#include <vector>

#include "dir_cursor.h"
#include "name_set.h"
#include "node.h"
#include "progress.h"

namespace {

bool same_place(const platform::Identity& file, const platform::Identity& dir) {
  return file.device == dir.device && file.mount == dir.mount;
}

// Lists `dir`, which `cursor` holds open, attaching a node for every entry
// kept and adding its subdirectories to `to_visit` in listing order.
bool list_into(Node& dir, const platform::Dir& handle, std::vector<Node*>& to_visit) {
  std::vector<Node*> subdirs;
  const platform::Identity dir_identity = dir.identity();
  platform::os_error error = 0;
  const bool listed = platform::list_dir(
      handle,
      [&](const native_string& name, const platform::Entry_status& status) {
        if (status.error != 0) {
          err() << platform::measure_call << " failed for " << shown_name(dir.dir_name() + name) << ": "
                << platform::error_text(status.error) << std::endl;
          dir.incomplete = true;
          return;
        }
        Node* child = nullptr;
        switch (status.kind) {
          case platform::Entry_kind::skipped:
            dir.incomplete = true;
            return;
          case platform::Entry_kind::directory:
            // Every directory whose name starts with a full stop stays out.
            if (name[0] == NS('.')) {
              dir.incomplete = true;
              return;
            }
            child = new Node(&dir, dir.dir_name() + name + path_separator);
            subdirs.push_back(child);
            break;
          case platform::Entry_kind::file:
            // A file shares its directory's device and mount; one that does
            // not is not where the listing says it is.
            if (!same_place(status.identity, dir_identity)) {
              dir.incomplete = true;
              return;
            }
            child = new Node(dir, name);
            child->size = status.size;
            console_progress().add(1, status.size);
            break;
        }
        child->set_identity(status.identity);
        child->last_write = status.last_write;
        child->last_write_valid = status.last_write_valid;
        dir.add_child(child);
      },
      error);
  if (!listed) {
    err() << platform::list_open_call << " failed for " << shown_name(dir.dir_name()) << ": "
          << platform::error_text(error) << std::endl;
    return false;
  }
  // Visited in listing order: the last pushed is the first taken.
  to_visit.insert(to_visit.end(), subdirs.rbegin(), subdirs.rend());
  return true;
}

// Detaches a directory the scan could not list from its parent, which then
// was not wholly scanned.
void leave_out(Node& dir) {
  dir.parent->remove_child(&dir);
  dir.parent->incomplete = true;
  delete &dir;
}

}  // namespace

bool Node::scan() {
  TWS_ASSERT(is_dir);
  is_starting_dir = true;
  {
    platform::Dir start;
    platform::os_error error = 0;
    if (platform::open_named_dir(dir_name(), start, error) != platform::Open_outcome::opened) {
      err() << "cannot change directory to [" << shown_name(dir_name()) << "]" << std::endl;
      err() << platform::error_text(error) << std::endl;
      return false;
    }
    set_identity(start.identity());
  }

  Dir_cursor cursor;
  // Every directory kept, parents before children.
  std::vector<Node*> scanned;
  std::vector<Node*> to_visit{this};
  while (!to_visit.empty()) {
    Node* const dir = to_visit.back();
    to_visit.pop_back();
    const platform::Dir* const handle = cursor.open(*dir, err());
    if (handle == nullptr || !list_into(*dir, *handle, to_visit)) {
      if (dir == this) return false;
      leave_out(*dir);
      continue;
    }
    scanned.push_back(dir);
  }

  // Sizes and incompleteness gather from the bottom up.
  for (auto it = scanned.rbegin(); it != scanned.rend(); ++it) {
    Node& dir = **it;
    for (const Node* child : dir.children()) {
      dir.size += child->size;
      if (child->incomplete) dir.incomplete = true;
    }
  }
  return true;
}
