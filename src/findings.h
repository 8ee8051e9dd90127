// What a run finds, as the report lists it: groups of equal files or
// directories, sets of directories that hold copies of the same files, and
// directories whose every file has a copy elsewhere. Only the values: the
// searches that find them are in equal_groups.h, common_files.h and
// covered_dirs.h.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "diagnostics.h"
#include "digest.h"
#include "name_set.h"

// Two or more files, or two or more directories, with equal content.
struct Equal_group {
  bool is_dir = false;
  // The size of one member.
  std::uint64_t size = 0;
  Name_set paths;
  // The members' full digest.
  Digest digest;
  // The bytes freed by keeping one member and deleting the others: paths
  // that reach one file, and directories whose files are the same files,
  // free nothing.
  std::uint64_t reclaimable = 0;
  // The sets of two or more paths that reach one file (for directories: that
  // hold the same files), in order.
  std::vector<Name_set> links;

  native_ostream& print(native_ostream& stream) const;
  std::weak_ordering operator<=>(const Equal_group&) const = default;
  bool operator==(const Equal_group&) const = default;
};

// Directories, not equal as a whole, that hold copies of the same files.
struct Common_files_group {
  Name_set dir_names;
  Name_set file_names;
  // Every copy in every directory counted.
  std::uint64_t total_size = 0;
  // The full paths of the copies, by their full digest.
  std::map<Digest, Name_set> copies;
  // Over the shared contents, the bytes freed by keeping one file of each.
  std::uint64_t reclaimable = 0;
  // The sets of two or more copies that are one file, in order.
  std::vector<Name_set> links;

  native_ostream& print(native_ostream& stream) const;
  std::weak_ordering operator<=>(const Common_files_group&) const = default;
  bool operator==(const Common_files_group&) const = default;
};

// A directory whose every file has a copy outside it and outside every other
// covered directory listed: the listed ones may be deleted together.
struct Covered_directory {
  // Each file below it counted once, however many paths reach it.
  std::uint64_t size = 0;
  native_string path;
  // A directory that directly holds copies of its files that survive, and
  // how many bytes of its content it holds.
  struct Copies_in {
    native_string path;
    std::uint64_t bytes = 0;
    std::weak_ordering operator<=>(const Copies_in&) const = default;
    bool operator==(const Copies_in&) const = default;
  };
  // Most bytes first, ties by path.
  std::vector<Copies_in> copies_in;

  native_ostream& print(native_ostream& stream) const;
  std::weak_ordering operator<=>(const Covered_directory&) const = default;
  bool operator==(const Covered_directory&) const = default;
};

// One finding. Under one size the findings are kept in the order of their
// kind (common files, equal groups, covered directories) and content, so the
// same tree always gives the same report.
using Result_item = std::variant<Common_files_group, Equal_group, Covered_directory>;
// Findings by the size the report shows for them.
using Results = std::map<std::uint64_t, std::set<Result_item>>;

// Findings as the searches make them, in no order, each already in the room
// it takes in the results: put in order once all are made (ordered_results),
// sizes side by side, where a set that took each as it came would compare it
// with a dozen others already there, on one thread.
class Found {
 public:
  // Adds `item`, under the size the report shows for it.
  void add(std::uint64_t size, Result_item&& item);

 private:
  friend Results ordered_results(Found&& found, unsigned workers);
  struct Item {
    std::uint64_t size;
    std::set<Result_item>::node_type node;
  };
  std::vector<Item> items_;
};

// The findings in order, sorted on up to `workers` workers. Of findings that
// are equal, one is kept.
Results ordered_results(Found&& found, unsigned workers);

// All a run finds.
struct Findings {
  Results results;
  // Over every content that two or more distinct files hold, wherever they
  // lie: the bytes freed by keeping one file of each.
  std::uint64_t reclaimable_total = 0;
};
