#include "findings.h"

#include <algorithm>
#include <utility>

#include "worker_runner.h"

void Found::add(std::uint64_t size, Result_item&& item) {
  // Made in a set of its own and taken out of it: the node then goes into
  // the results as it is, with no copy and no allocation of its own there.
  std::set<Result_item> alone;
  alone.insert(std::move(item));
  items_.push_back(Item{size, alone.extract(alone.begin())});
}

Results ordered_results(Found&& found, unsigned workers) {
  std::vector<Found::Item>& items = found.items_;
  std::sort(items.begin(), items.end(), [](const Found::Item& a, const Found::Item& b) { return a.size < b.size; });
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t begin = 0, end = 0; begin < items.size(); begin = end) {
    end = begin + 1;
    while (end < items.size() && items[end].size == items[begin].size) ++end;
    runs.emplace_back(begin, end);
  }
  // Each size's set is made apart from the others', on the workers: sorting
  // and placing its findings compares names, and takes no allocation, since
  // each node goes in as it is. In order, each goes in at the end.
  std::vector<std::set<Result_item>> sets(runs.size());
  const auto begin_of = [&](std::size_t place) { return items.begin() + static_cast<std::ptrdiff_t>(place); };
  for_each_part(workers, runs.size(), [&](std::size_t run) {
    const auto [begin, end] = runs[run];
    std::sort(begin_of(begin), begin_of(end),
              [](const Found::Item& a, const Found::Item& b) { return a.node.value() < b.node.value(); });
    std::set<Result_item>& of_size = sets[run];
    for (std::size_t i = begin; i < end; ++i) of_size.insert(of_size.end(), std::move(items[i].node));
  });
  Results results;
  for (std::size_t run = 0; run < runs.size(); ++run) {
    results.emplace_hint(results.end(), items[runs[run].first].size, std::move(sets[run]));
  }
  items.clear();
  return results;
}
