// The uniqueness passes: each sorts the nodes still in the running by a key
// that costs more than the last one's (size, partial digest, full digest) and
// marks those whose key no other node has. A node marked by one pass takes no
// part in the later ones, so its dearer digests are never computed.
#pragma once

#include "digest_engine.h"
#include "node.h"

void mark_unique_sizes(Node& root);
// Each first computes, with `settings`, every digest its walk will ask for.
// The partial pass lets every partial digest go once it has marked the nodes.
void mark_unique_partial_hashes(Node& root, const Digest_settings& settings = {});
void mark_unique_full_hashes(Node& root, const Digest_settings& settings = {});
