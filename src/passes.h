// The uniqueness passes: each sorts the nodes still in the running by a key
// that costs more than the last one's (size, partial digest, full digest) and
// marks those whose key no other node has. A node marked by one pass takes no
// part in the later ones, so its dearer digests are never computed.
#pragma once

#include "node.h"

void mark_unique_sizes(Node& root);
void mark_unique_partial_hashes(Node& root);
void mark_unique_full_hashes(Node& root);
