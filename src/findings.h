// What a run finds, as the report lists it: groups of equal files or
// directories, and sets of directories that hold copies of the same files.
// Only the values: the searches that find them are in equal_groups.h and
// common_files.h.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>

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

  native_ostream& print(native_ostream& stream) const;
  std::weak_ordering operator<=>(const Common_files_group&) const = default;
  bool operator==(const Common_files_group&) const = default;
};

// One finding. Under one size the findings are kept in the order of their
// content (common files first), so the same tree always gives the same report.
using Result_item = std::variant<Common_files_group, Equal_group>;
// Findings by the size the report shows for them.
using Results = std::map<std::uint64_t, std::set<Result_item>>;
