#include "descriptor_budget.h"

#include <algorithm>

#include "platform/sha512_lanes.h"

namespace {

constexpr std::size_t least_held_levels = 2;

// Beside its cursor's directories and its files: the one a cursor opens before
// it lets the top one go, the copy of the directory being read, and a file
// read the workers' way when no copy is to be had.
constexpr std::uint64_t reader_besides = 3;
constexpr std::uint64_t least_reader_files = 2;

std::uint64_t reader_needs(std::uint64_t held_levels, std::uint64_t files) {
  return held_levels + reader_besides + 2 * files;
}

}  // namespace

Descriptor_shares descriptor_shares(std::uint64_t limit, unsigned workers) {
  const std::uint64_t available =
      limit > descriptors_kept_for_the_process ? limit - descriptors_kept_for_the_process : 0;
  // A worker holds its cursor's directories and one more: the next level
  // before the top one goes, a listing, or a file.
  const std::uint64_t per_worker = available / std::max(1u, workers);
  Descriptor_shares shares;
  shares.held_levels =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(per_worker, least_held_levels + 1, full_held_levels + 1) - 1);
  // Files side by side take what the cursor leaves: the one more it opens
  // for a moment, and a file and a directory each.
  const std::uint64_t beside_cursor = per_worker > shares.held_levels ? per_worker - shares.held_levels : 0;
  shares.lane_files = static_cast<std::size_t>(std::min<std::uint64_t>(platform::sha512_max_lanes, beside_cursor / 2));
  // The reader's cursor takes an eighth at most: its files matter more.
  shares.reader_held_levels = static_cast<std::size_t>(
      std::min<std::uint64_t>(shares.held_levels, std::max<std::uint64_t>(least_held_levels, available / 8)));
  const std::uint64_t for_files = available > shares.reader_held_levels + reader_besides
                                      ? available - shares.reader_held_levels - reader_besides
                                      : 0;
  shares.reader_files = static_cast<std::size_t>(std::max(least_reader_files, for_files / 2));
  return shares;
}

std::uint64_t least_descriptors() {
  return descriptors_kept_for_the_process +
         std::max(least_held_levels + 1, reader_needs(least_held_levels, least_reader_files));
}
