#include "searches.h"

#include "common_files.h"
#include "covered_dirs.h"
#include "equal_groups.h"
#include "storage.h"

Findings search_findings(const Index& index, const Full_stage& full, const Search_settings& settings) {
  const Storage storage(index, full.groups, settings.links_are_copies);
  const Equal_dirs equal_dirs = below_equal_dirs(index, full.groups, storage);
  Findings findings;
  const std::vector<bool> in_common =
      find_common_files(index, full.groups, full.digests, equal_dirs.hidden, storage, findings.results);
  add_equal_groups(full.groups, full.digests, equal_dirs, in_common, storage, findings.results);
  if (settings.covered) add_covered_dirs(index, full.groups, equal_dirs, storage, findings.results);
  findings.reclaimable_total = reclaimable_total(full.groups);
  return findings;
}

std::uint64_t reclaimable_total(const Groups& full) {
  std::uint64_t total = 0;
  for_each_content(full, [&](std::span<Node* const> content) {
    if (content.front()->is_dir) return;
    total += content.front()->size * (count_distinct(content, file_storage) - 1);
  });
  return total;
}
