// The scan: lists a starting directory and everything below it, making a node
// for every entry it keeps, on several workers at once; what it says comes in
// the order of one worker going depth first. Nothing is opened but directories:
// sizes, times and identities come from measuring each entry where its
// directory lists it, never through a link. No recursion: a tree of any depth
// is scanned whole.
#include "scan.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "descriptor_budget.h"
#include "dir_cursor.h"
#include "message_order.h"
#include "name_set.h"
#include "progress.h"
#include "worker_runner.h"

namespace {

bool same_place(const platform::Identity& file, const platform::Identity& dir) {
  return file.device == dir.device && file.mount == dir.mount;
}

// Where a directory's listing comes in the order of one worker going depth
// first: the place of each directory on the way down from the starting
// directory among its parent's entries. A directory's place comes before
// its children's, which follow their listing order.
using Scan_place = std::vector<std::uint32_t>;

// A directory to list, and its place.
struct Scan_item {
  Node* dir = nullptr;
  Scan_place place;
};

// The room a worker lists directories in, kept from one directory to the
// next: the workers share one heap.
struct Listing_room {
  // The nodes made for a directory's entries, until its listing is done.
  std::vector<Node*> children;
  // Its subdirectories, each with its place among the entries.
  std::vector<std::pair<Node*, std::uint32_t>> subdirs;
};

// Lists `dir`, held open as `handle`, attaching a node for every entry kept
// and giving its subdirectories in `room.subdirs`, in listing order, each
// with its place among the entries; what goes wrong is said on `say`. The
// directory's size is its files' so far.
bool list_into(Node& dir, const platform::Dir& handle, const Own_files& own_files, Listing_room& room,
               native_ostream& say) {
  const platform::Identity dir_identity = dir.identity();
  std::vector<Node*>& children = room.children;
  children.clear();
  room.subdirs.clear();
  // The nodes made go to the directory even when the listing fails, and go
  // with it; when listing throws, they go at once.
  struct Adopted {
    std::vector<Node*>& children;
    ~Adopted() { std::for_each(children.begin(), children.end(), free_tree); }
  } adopted{children};
  platform::os_error error = 0;
  const bool listed = platform::list_dir(
      handle,
      [&](native_string_view name, const platform::Entry_status& status) {
        if (status.error != 0) {
          say << platform::measure_call << " failed for " << shown_name(dir.dir_name().append(name)) << ": "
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
            room.subdirs.emplace_back(child, static_cast<std::uint32_t>(children.size()));
            break;
          case platform::Entry_kind::file:
            // A file shares its directory's device and mount; one that does
            // not is not where the listing says it is.
            if (!same_place(status.identity, dir_identity)) {
              dir.incomplete = true;
              return;
            }
            // The run's own report being written is none of the tree's.
            if (std::any_of(own_files.begin(), own_files.end(),
                            [&](const platform::Identity& own) { return own.same_object(status.identity); })) {
              return;
            }
            child = new Node(dir, name);
            child->size = status.size;
            dir.size += status.size;
            console_progress().add_listed(0, 1);
            break;
        }
        child->set_identity(status.identity);
        child->last_write = status.last_write;
        child->last_write_valid = status.last_write_valid;
        children.push_back(child);
      },
      error);
  dir.add_children(children);
  children.clear();
  if (!listed) {
    say << platform::list_open_call << " failed for " << shown_name(dir.dir_name()) << ": "
        << platform::error_text(error) << std::endl;
    return false;
  }
  console_progress().add_listed(1, 0);
  return true;
}

// The directories of one starting directory still to list, shared by the
// workers that list them. A worker goes on down into the first subdirectory
// of what it listed and leaves the others here, so that each keeps to one
// part of the tree and its cursor mostly opens one directory a step.
class Scan_work {
 public:
  // For up to `workers` workers, each keeping `held_levels` directories open.
  Scan_work(Node& start, unsigned workers, std::size_t held_levels, const Own_files& own_files)
      : pending_{Scan_item{&start, {}}}, holding_(workers), held_levels_(held_levels), own_files_(own_files) {}

  // Lists directories until none is left anywhere, or the run stops.
  void work(Worker& worker) {
    // The directory this worker is to list next; it stays here when the
    // worker stops or fails before that listing is done.
    Scan_item& holding = holding_[worker.index()];
    Dir_cursor cursor(held_levels_);
    Listing_room room;
    std::basic_ostringstream<native_char> say;
    holding = take(false);
    while (holding.dir != nullptr) {
      if (!worker.next_unit()) return;
      Scan_item next = list(holding, cursor, room, say);
      holding = next.dir != nullptr ? std::move(next) : take(true);
    }
  }

  // Wakes the workers waiting for a directory: the run stops.
  void stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    more_.notify_all();
  }

  // Says, in the order one worker going depth first would have said them,
  // what the listing of each directory said, up to the first directory not
  // listed (when the run stopped); the workers are done.
  void say_in_order(native_ostream& say) {
    const Scan_place* first_unlisted = nullptr;
    for (const std::vector<Scan_item>* items : {&pending_, &holding_}) {
      for (const Scan_item& item : *items) {
        if (item.dir != nullptr && (first_unlisted == nullptr || item.place < *first_unlisted)) {
          first_unlisted = &item.place;
        }
      }
    }
    said_.print(say, first_unlisted);
  }

  // Says what the listings said; then detaches and frees the directories
  // that could not be listed, whose parents were then not wholly scanned.
  // False when `start` itself could not be listed.
  bool finish(Node& start, native_ostream& say) {
    said_.print(say);
    for (Node* dir : failed_) {
      if (dir == &start) return false;
      dir->parent->remove_child(dir);
      dir->parent->incomplete = true;
      free_tree(dir);
    }
    return true;
  }

  // Sizes and incompleteness gather from the bottom up, once finished: each
  // directory listed holds its files' sizes, and comes after its parent in
  // the order of the listings, so that in the reverse order every directory
  // is whole before it goes into its parent. Only directories are reached.
  // Gives the number of records in the tree.
  std::size_t sum_up(Node& start) {
    std::size_t records = 1;
    for (auto dir = listed_.rbegin(); dir != listed_.rend(); ++dir) {
      records += (*dir)->children().size();
      if (*dir == &start) continue;
      Node& parent = *(*dir)->parent;
      parent.size += (*dir)->size;
      if ((*dir)->incomplete) parent.incomplete = true;
    }
    return records;
  }

 private:
  // Lists the item's directory, keeping what it said and its subdirectories
  // but the first, which it gives (none when it has none).
  Scan_item list(const Scan_item& item, Dir_cursor& cursor, Listing_room& room,
                 std::basic_ostringstream<native_char>& say) {
    Node& dir = *item.dir;
    const std::vector<std::pair<Node*, std::uint32_t>>& subdirs = room.subdirs;
    room.subdirs.clear();
    const platform::Dir* const handle = cursor.open(dir, say);
    const bool listed = handle != nullptr && list_into(dir, *handle, own_files_, room, say);
    said_.keep(item.place, say.str());
    say.str(native_string());
    const auto item_of = [&](const std::pair<Node*, std::uint32_t>& subdir) {
      Scan_place place;
      place.reserve(item.place.size() + 1);
      place.assign(item.place.begin(), item.place.end());
      place.push_back(subdir.second);
      return Scan_item{subdir.first, std::move(place)};
    };
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!listed) failed_.push_back(&dir);
      if (listed) listed_.push_back(&dir);
      if (listed && subdirs.size() > 1) {
        // The last pushed is the first taken: listing order.
        for (auto subdir = subdirs.rbegin(); subdir != subdirs.rend() - 1; ++subdir)
          pending_.push_back(item_of(*subdir));
        more_.notify_all();
      }
    }
    return listed && !subdirs.empty() ? item_of(subdirs.front()) : Scan_item{};
  }

  // The next directory to list, waiting while others may still find one;
  // none once none is left or the run stops. `was_busy` when the caller has
  // just run out.
  Scan_item take(bool was_busy) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (was_busy && --busy_ == 0) more_.notify_all();
    more_.wait(lock, [&] { return !pending_.empty() || busy_ == 0 || stopped_; });
    if (pending_.empty() || stopped_) return Scan_item{};
    Scan_item item = std::move(pending_.back());
    pending_.pop_back();
    ++busy_;
    return item;
  }

  std::mutex mutex_;
  std::condition_variable more_;
  std::vector<Scan_item> pending_;
  // Workers holding a directory to list.
  unsigned busy_ = 0;
  bool stopped_ = false;
  std::vector<Node*> failed_;
  // Every directory listed, in the order of the listings.
  std::vector<Node*> listed_;
  Message_order<Scan_place> said_;
  // By worker: the directory it is to list next, if any.
  std::vector<Scan_item> holding_;
  const std::size_t held_levels_;
  const Own_files& own_files_;
};

}  // namespace

bool scan_tree(Node& start, unsigned workers, const Own_files& own_files, std::size_t* records) {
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
  Scan_work work(start, workers, descriptor_shares(platform::descriptor_limit(), workers).held_levels, own_files);
  try {
    // Each worker's cursor holds the directories it lists.
    run_workers(
        workers, [&work](Worker& worker) { work.work(worker); }, [&work] { work.stop(); },
        Descriptor_tables::one_per_helper);
  } catch (...) {
    // What one worker would have said before it failed.
    work.say_in_order(err());
    throw;
  }
  if (!work.finish(start, err())) return false;
  const std::size_t kept = work.sum_up(start);
  if (records != nullptr) *records = kept;
  return true;
}
