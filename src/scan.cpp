// The scan: lists a starting directory and everything below it, making a node
// for every entry it keeps, on several workers at once; what it says comes in
// the order of one worker going depth first. Nothing is opened but directories:
// sizes, times and identities come from measuring each entry where its
// directory lists it, never through a link. No recursion: a tree of any depth
// is scanned whole.
#include "scan.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "descriptor_budget.h"
#include "dir_cursor.h"
#include "name_set.h"
#include "progress.h"
#include "worker_runner.h"

namespace {

bool same_place(const platform::Identity& file, const platform::Identity& dir) {
  return file.device == dir.device && file.mount == dir.mount;
}

// Lists `dir`, held open as `handle`, attaching a node for every entry kept
// and giving its subdirectories in `subdirs`, in listing order; what goes
// wrong is said on `say`.
bool list_into(Node& dir, const platform::Dir& handle, std::vector<Node*>& subdirs, native_ostream& say) {
  const platform::Identity dir_identity = dir.identity();
  platform::os_error error = 0;
  const bool listed = platform::list_dir(
      handle,
      [&](const native_string& name, const platform::Entry_status& status) {
        if (status.error != 0) {
          say << platform::measure_call << " failed for " << shown_name(dir.dir_name() + name) << ": "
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
            child = Node::subdir(dir, name);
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
    say << platform::list_open_call << " failed for " << shown_name(dir.dir_name()) << ": "
        << platform::error_text(error) << std::endl;
    return false;
  }
  dir.children_listed();
  return true;
}

// The directories of one starting directory still to list, shared by the
// workers that list them. A worker goes on down into the first subdirectory
// of what it listed and leaves the others here, so that each keeps to one
// part of the tree and its cursor mostly opens one directory a step.
class Scan_work {
 public:
  // For up to `workers` workers, each keeping `held_levels` directories open.
  Scan_work(Node& start, unsigned workers, std::size_t held_levels)
      : pending_{&start}, holding_(workers, nullptr), held_levels_(held_levels) {}

  // Lists directories until none is left anywhere, or the run stops.
  void work(Worker& worker) {
    // The directory this worker is to list next; it stays here when the
    // worker stops or fails before that listing is done.
    Node*& holding = holding_[worker.index()];
    Dir_cursor cursor(held_levels_);
    std::basic_ostringstream<native_char> say;
    holding = take(false);
    while (holding != nullptr) {
      if (!worker.next_unit()) return;
      Node* const next = list(*holding, cursor, say);
      holding = next != nullptr ? next : take(true);
    }
  }

  // Wakes the workers waiting for a directory: the run stops.
  void stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    more_.notify_all();
  }

  // Says, in the order one worker going depth first would have said them,
  // what the listing of each directory below `start` said, up to the first
  // directory not listed (when the run stopped); the workers are done.
  void say_in_order(Node& start, native_ostream& say) {
    std::set<const Node*> unlisted(pending_.begin(), pending_.end());
    unlisted.insert(holding_.begin(), holding_.end());
    std::vector<Node*> order{&start};
    while (!order.empty()) {
      Node* const dir = order.back();
      order.pop_back();
      if (unlisted.count(dir) != 0) return;
      const auto said = said_.find(dir);
      if (said != said_.end()) say << said->second << std::flush;
      for (auto child = dir->children().rbegin(); child != dir->children().rend(); ++child) {
        if ((*child)->is_dir) order.push_back(*child);
      }
    }
  }

  // Says what the listings said; then detaches and frees the directories
  // that could not be listed, whose parents were then not wholly scanned.
  // False when `start` itself could not be listed.
  bool finish(Node& start, native_ostream& say) {
    say_in_order(start, say);
    for (Node* dir : failed_) {
      if (dir == &start) return false;
      dir->parent->remove_child(dir);
      dir->parent->incomplete = true;
      free_tree(dir);
    }
    return true;
  }

 private:
  // Lists `dir`, keeping what it said and its subdirectories but the first,
  // which it gives (null when it has none).
  Node* list(Node& dir, Dir_cursor& cursor, std::basic_ostringstream<native_char>& say) {
    std::vector<Node*> subdirs;
    const platform::Dir* const handle = cursor.open(dir, say);
    const bool listed = handle != nullptr && list_into(dir, *handle, subdirs, say);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!listed) failed_.push_back(&dir);
      native_string said = say.str();
      if (!said.empty()) said_.emplace(&dir, std::move(said));
      if (listed && subdirs.size() > 1) {
        // The last pushed is the first taken: listing order.
        pending_.insert(pending_.end(), subdirs.rbegin(), subdirs.rend() - 1);
        more_.notify_all();
      }
    }
    say.str(native_string());
    return listed && !subdirs.empty() ? subdirs.front() : nullptr;
  }

  // The next directory to list, waiting while others may still find one;
  // null once none is left or the run stops. `was_busy` when the caller has
  // just run out.
  Node* take(bool was_busy) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (was_busy && --busy_ == 0) more_.notify_all();
    more_.wait(lock, [&] { return !pending_.empty() || busy_ == 0 || stopped_; });
    if (pending_.empty() || stopped_) return nullptr;
    Node* const dir = pending_.back();
    pending_.pop_back();
    ++busy_;
    return dir;
  }

  std::mutex mutex_;
  std::condition_variable more_;
  std::vector<Node*> pending_;
  // Workers holding a directory to list.
  unsigned busy_ = 0;
  bool stopped_ = false;
  std::vector<Node*> failed_;
  std::map<const Node*, native_string> said_;
  // By worker: the directory it is to list next, if any.
  std::vector<Node*> holding_;
  const std::size_t held_levels_;
};

// Sizes and incompleteness gather from the bottom up.
void sum_up(Node& start) {
  std::vector<Node*> dirs;
  std::vector<Node*> pending{&start};
  while (!pending.empty()) {
    Node* const dir = pending.back();
    pending.pop_back();
    dirs.push_back(dir);
    for (Node* child : dir->children()) {
      if (child->is_dir) pending.push_back(child);
    }
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    Node& dir = **it;
    for (const Node* child : dir.children()) {
      dir.size += child->size;
      if (child->incomplete) dir.incomplete = true;
    }
  }
}

}  // namespace

bool scan_tree(Node& start, unsigned workers) {
  TWS_ASSERT(start.is_dir);
  start.is_starting_dir = true;
  {
    platform::Dir opened;
    platform::os_error error = 0;
    if (platform::open_named_dir(start.dir_name(), opened, error) != platform::Open_outcome::opened) {
      err() << "cannot change directory to [" << shown_name(start.dir_name()) << "]" << std::endl;
      err() << platform::error_text(error) << std::endl;
      return false;
    }
    start.set_identity(opened.identity());
  }

  workers = std::max(1u, workers);
  Scan_work work(start, workers, descriptor_shares(platform::descriptor_limit(), workers).held_levels);
  try {
    run_workers(
        workers, [&work](Worker& worker) { work.work(worker); }, [&work] { work.stop(); });
  } catch (...) {
    // What one worker would have said before it failed.
    work.say_in_order(start, err());
    throw;
  }
  if (!work.finish(start, err())) return false;
  sum_up(start);
  return true;
}
