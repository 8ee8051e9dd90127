/*
 * Walks the tree with a stack of its own, opens each file relative to its directory and removes
 * both memo records, adding up what went. Directories only feed the stack. A file that cannot be
 * opened or has changed since the scan is reported and skipped, and the walk goes on.
 */
#include "memo_clearing.h"

#include <vector>

#include "dir_cursor.h"
#include "memo.h"
#include "name_set.h"

Memo_clearing clear_memos(Node& root) {
  Memo_clearing cleared;
  Dir_cursor cursor;
  std::vector<Node*> pending{&root};
  while (!pending.empty()) {
    Node& node = *pending.back();
    pending.pop_back();
    // Pushed in reverse, so that the first child is popped first and files are visited in the
    // order the scan listed them.
    pending.insert(pending.end(), node.children().rbegin(), node.children().rend());
    if (node.is_dir) continue;
    const platform::Dir* const dir = cursor.open(*node.parent, err());
    if (dir == nullptr) continue;
    platform::Input_file file;
    switch (file.open_at(*dir, native_string(node.file_name()), node.identity())) {
      case platform::Open_outcome::opened:
        break;
      case platform::Open_outcome::changed:
        say_changed(node, err());
        continue;
      case platform::Open_outcome::failed:
        err() << "cannot open " << shown_name(node.get_full_name()) << ": " << platform::error_text(file.last_error())
              << std::endl;
        continue;
    }
    // Shared by both streams: a file that loses two records adds 2 to `records` but 1 to `files`.
    unsigned removed = 0;
    for (const char* stream : {partial_memo_stream, full_memo_stream}) {
      platform::os_error error = 0;
      if (!platform::remove_memo(file, stream, removed, error)) {
        err() << "cannot remove " << shown_name(platform::memo_stream_path(node.get_full_name(), stream)) << ": "
              << platform::error_text(error) << std::endl;
      }
    }
    cleared.records += removed;
    if (removed != 0) ++cleared.files;
  }
  return cleared;
}
