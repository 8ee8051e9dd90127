// What a run finds, as the report lists it: groups of equal files or
// directories, and sets of directories that hold copies of the same files.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>

#include "diagnostics.h"
#include "name_set.h"
#include "node.h"

// Two or more files, or two or more directories, with equal content.
struct Equal_group {
  bool is_dir = false;
  // The size of one member.
  std::uint64_t size = 0;
  Name_set paths;
  // The members' full digest text.
  std::string digest;

  native_ostream& print(native_ostream& stream) const;
  auto operator<=>(const Equal_group&) const = default;
};

// Directories, not equal as a whole, that hold copies of the same files.
struct Common_files_group {
  Name_set dir_names;
  Name_set file_names;
  // Every copy in every directory counted.
  std::uint64_t total_size = 0;
  // The full paths of the copies, by their full digest text.
  std::map<std::string, Name_set> copies;

  native_ostream& print(native_ostream& stream) const;
  auto operator<=>(const Common_files_group&) const = default;
};

// One finding. Under one size the findings are kept in the order of their
// content (common files first), so the same tree always gives the same report.
using Result_item = std::variant<Common_files_group, Equal_group>;
// Findings by the size the report shows for them.
using Results = std::map<std::uint64_t, std::set<Result_item>>;

// Groups of equal nodes by their members' size; each group's members share
// kind, size and full digest.
using Node_group_sets_by_size = std::map<std::uint64_t, std::set<Node_group>>;

// A consistency check failed: the run ends without a report.
struct Consistency_failure {};

// Empties the children of every directory that has an equal twin.
void prune_equal_dirs(Node& root);
// Files shared by the same set of directories under three or more names.
void find_common_files(Node& root, Results& results);
Node_group_sets_by_size find_equal_Node_groups(Node& root);
void add_equal_groups_to_Results(const Node_group_sets_by_size& groups, Results& results);

// The checks: the members of a group are all directories (true) or all files
// (false), and they all have one size.
struct is_Node_group_type_dir {
  bool operator()(const Node_group& group) const;
};
std::uint64_t be_sure_all_Nodes_have_same_size_and_return_it(const Node_group& group);
