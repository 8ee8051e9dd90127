#include "keyed_sort.h"

#include <boost/sort/spreadsort/integer_sort.hpp>

void sort_pairs(std::span<Keyed> pairs) {
  // A radix sort on the key, which takes far fewer passes over the pairs
  // than comparing them would.
  boost::sort::spreadsort::integer_sort(
      pairs.begin(), pairs.end(), [](const Keyed& pair, unsigned offset) { return pair.first >> offset; },
      [](const Keyed& a, const Keyed& b) { return a < b; });
}
