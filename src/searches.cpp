#include "searches.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "common_files.h"
#include "covered_dirs.h"
#include "equal_groups.h"
#include "storage.h"
#include "worker_runner.h"

Findings search_findings(const Index& index, const Full_stage& full, const Search_settings& settings) {
  const Storage storage(index, full.groups, settings.links_are_copies);
  const Equal_dirs equal_dirs = below_equal_dirs(index, full.groups, storage);
  Findings findings;
  const std::vector<bool> in_common =
      find_common_files(index, full.groups, full.digests, equal_dirs.hidden, storage, findings.results);
  add_equal_groups(full.groups, full.digests, equal_dirs, in_common, storage, findings.results);
  if (settings.covered) add_covered_dirs(index, full.groups, equal_dirs, storage, findings.results);
  findings.reclaimable_total = reclaimable_total(full.groups, settings.workers);
  return findings;
}

std::uint64_t reclaimable_total(const Groups& full, unsigned workers) {
  // Each part of the runs sums its own.
  constexpr std::size_t part_runs = 4096;
  const std::size_t parts = (full.run_ends.size() + part_runs - 1) / part_runs;
  std::vector<std::uint64_t> totals(parts, 0);
  for_each_part(parts > 1 ? workers : 1, parts, [&](std::size_t part) {
    const std::size_t end = std::min(full.run_ends.size(), (part + 1) * part_runs);
    for (std::size_t r = part * part_runs; r < end; ++r) {
      for_each_content_of(full.run(r), [&](std::span<Node* const> content) {
        if (content.front()->is_dir) return;
        totals[part] += content.front()->size * (count_distinct(content, file_storage) - 1);
      });
    }
  });
  return std::accumulate(totals.begin(), totals.end(), std::uint64_t{0});
}
