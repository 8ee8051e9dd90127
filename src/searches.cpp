/*
 * Runs the searches in turn over the stages' groups, gathering what they find in one Found that is
 * put in order at the end, and sums the reclaimable bytes separately from the groups themselves.
 */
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
  Found found;
  // Takes what the equal directories hide, so it follows them; its own result must be there before
  // the equal groups are added.
  const std::vector<bool> in_common =
      find_common_files(index, full.groups, full.digests, equal_dirs.hidden, storage, found);
  add_equal_groups(full.groups, full.digests, equal_dirs, in_common, storage, found);
  if (settings.covered) add_covered_dirs(index, full.groups, equal_dirs, storage, found);
  Findings findings;
  findings.results = ordered_results(std::move(found), settings.workers);
  findings.reclaimable_total = reclaimable_total(full.groups, settings.workers);
  return findings;
}

std::uint64_t reclaimable_total(const Groups& full, unsigned workers) {
  // Each part of the runs sums its own.
  const std::size_t runs = full.run_ends.size();
  std::vector<std::uint64_t> totals(range_count(runs, records_a_part), 0);
  // Parts write to different slots, so the workers need no lock.
  for_each_range(workers, runs, records_a_part, [&](std::size_t part, std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      for_each_content_of(full.run(r), [&](std::span<Node* const> content) {
        if (content.front()->is_dir) return;
        // Three distinct files of 10 bytes add 10 * (3 - 1) = 20; paths that count as one file add
        // 0, whatever links_are_copies says.
        totals[part] += content.front()->size * (count_distinct(content, file_storage) - 1);
      });
    }
  });
  return std::accumulate(totals.begin(), totals.end(), std::uint64_t{0});
}
