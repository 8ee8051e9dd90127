// The scan: lists a starting directory and everything below it, making a
// record for every entry it keeps, on several workers at once. Nothing is
// opened but directories: sizes, times and identities come from measuring
// each entry where its directory lists it, never through a link. What it says
// comes in the order of one worker going depth first.
#pragma once

#include <vector>

#include "node.h"

// Files the run is writing itself (its reports, before they are put in
// place): never part of a scan, wherever they lie.
using Own_files = std::vector<platform::Identity>;

// Fills starting directory `start` and everything below it from the file
// system, listing on `workers` threads; false when it cannot be opened or
// listed and is to be left out. Where given, `records` is then the number of
// records in the tree, `start` included.
bool scan_tree(Node& start, unsigned workers = 1, const Own_files& own_files = {}, std::size_t* records = nullptr);
