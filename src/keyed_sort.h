// Records sorted by a 64-bit key of each, on the workers: the stages group
// every record of the index by size, by partial key and by full digest, and
// on an index of millions of records a sort on one thread would take longer
// than anything else between the passes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "unwritten_allocator.h"
#include "worker_runner.h"

// A record's key and id, ordered by key, then id. Made unwritten, so that
// the room for millions of them is first written where each is put, on the
// workers, rather than all on one thread before.
struct Keyed {
  std::uint64_t first;
  std::uint32_t second;
  auto operator<=>(const Keyed&) const = default;
};

using Keyed_pairs = std::vector<Keyed, Unwritten_allocator<Keyed>>;

// Pairs sorted by key, then id, in buckets by the key's top byte: bucket b
// holds the keys whose top byte is b, so equal keys share a bucket and the
// buckets follow one another in the keys' order. Keys spread over all 64
// bits (digests, sizes times an odd number) fill the buckets evenly.
struct Keyed_buckets {
  static constexpr std::size_t count = 256;
  Keyed_pairs pairs;
  // Where each bucket ends in `pairs`.
  std::array<std::size_t, count> ends{};

  // The workers worth waking for a job over the buckets: one, the calling
  // thread, for so few pairs that waking the others would take longer.
  unsigned workers_for(unsigned workers) const { return pairs.size() >= 8192 ? workers : 1; }

  std::span<const Keyed> bucket(std::size_t b) const {
    const std::size_t begin = b == 0 ? 0 : ends[b - 1];
    return std::span<const Keyed>(pairs.data() + begin, ends[b] - begin);
  }
  std::span<Keyed> bucket(std::size_t b) {
    const std::size_t begin = b == 0 ? 0 : ends[b - 1];
    return std::span<Keyed>(pairs.data() + begin, ends[b] - begin);
  }
};

// Sorts one bucket's pairs by key, then id.
void sort_pairs(std::span<Keyed> pairs);

// The records of ids 1 to `records` - 1 (all but the root) that `key_of`
// gives a key, as (key, id) pairs in Keyed_buckets, gathered and sorted on
// up to `workers` workers. `key_of(id, key)` sets the key and says whether
// the record has one; it is called twice a record, from any worker. The
// pairs go straight to their bucket: a first turn over the records counts
// each part's keys of each bucket, a second puts them in place, and the
// buckets are then sorted side by side.
template <typename Key_of>
Keyed_buckets sorted_by_key(std::size_t records, unsigned workers, const Key_of& key_of) {
  constexpr unsigned top_shift = 56;
  // Record i + 1 is item i of the ranges.
  const std::size_t ids = records > 1 ? records - 1 : 0;
  const auto for_ids = [&](std::size_t begin, std::size_t end, const auto& each) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto id = static_cast<std::uint32_t>(i + 1);
      std::uint64_t key = 0;
      if (key_of(id, key)) each(key, id);
    }
  };
  // Each part's count of each bucket, then where its first pair of each
  // bucket goes.
  std::vector<std::array<std::size_t, Keyed_buckets::count>> places(range_count(ids, records_a_part));
  for_each_range(workers, ids, records_a_part, [&](std::size_t part, std::size_t begin, std::size_t end) {
    auto& counts = places[part];
    counts.fill(0);
    for_ids(begin, end, [&](std::uint64_t key, std::uint32_t) { ++counts[key >> top_shift]; });
  });
  Keyed_buckets sorted;
  std::size_t next = 0;
  for (std::size_t b = 0; b < Keyed_buckets::count; ++b) {
    for (auto& counts : places) {
      const std::size_t count = counts[b];
      counts[b] = next;
      next += count;
    }
    sorted.ends[b] = next;
  }
  sorted.pairs.resize(next);
  for_each_range(workers, ids, records_a_part, [&](std::size_t part, std::size_t begin, std::size_t end) {
    auto& place = places[part];
    for_ids(begin, end, [&](std::uint64_t key, std::uint32_t id) {
      sorted.pairs[place[key >> top_shift]++] = {key, id};
    });
  });
  for_each_part(sorted.workers_for(workers), Keyed_buckets::count,
                [&](std::size_t b) { sort_pairs(sorted.bucket(b)); });
  return sorted;
}
