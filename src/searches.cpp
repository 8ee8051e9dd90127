#include "searches.h"

#include "common_files.h"
#include "equal_groups.h"

Results search_findings(const Index& index, const Full_stage& full) {
  const std::vector<bool> hidden = below_equal_dirs(index, full.groups);
  Results results;
  const std::vector<bool> in_common = find_common_files(index, full.groups, full.digests, hidden, results);
  add_equal_groups(index, full.groups, full.digests, hidden, in_common, results);
  return results;
}
