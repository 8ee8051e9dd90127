// The scan: lists a directory through the current directory, makes a node for
// every entry it keeps, scans that node at once (depth first), and sums the
// sizes of what it kept.
#include "file_digests.h"
#include "node.h"
#include "pipeline.h"
#include "progress.h"

bool Node::scan() {
  if (!set_current_dir(dir_name)) return false;
  if (!is_dir) return get_file_size(file_name, size);

  const bool listed = platform::list_current_dir([this](const native_string& name, platform::Entry_kind kind) {
    Node* child = nullptr;
    switch (kind) {
      case platform::Entry_kind::skipped:
        return;
      case platform::Entry_kind::directory:
        // ".", ".." and every directory whose name starts with a full stop.
        if (name[0] == NS('.')) return;
        child = new Node(this, dir_name.get() + name + path_separator, native_string(), true);
        break;
      case platform::Entry_kind::file:
        child = new Node(this, dir_name.get(), name, false);
        break;
    }
    if (child->scan()) {
      if (!child->is_dir) console_progress().add(1, child->size);
      children.insert(child);
      size += child->size;
    } else {
      delete child;
    }
  });
  if (!listed) {
    err() << platform::list_open_call << " failed" << std::endl;
    return false;
  }
  return true;
}
