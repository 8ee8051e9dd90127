// How the POSIX listing classifies an entry: kept apart from the listing
// itself so that tests can put to it what a file system seldom gives (an entry
// without a type, a mount root).
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/platform.h"

namespace platform {

// Whether an entry of listed type `listed_type` (a dirent d_type) must be
// measured to be classified; the rest are skipped on their type alone.
bool needs_status(unsigned char listed_type);

// The kind of a measured entry of a directory reached through mount
// `listed_mount` (0 when unknown): the root of another mount is skipped.
Entry_kind classify_entry(const struct statx& status, std::uint64_t listed_mount);

}  // namespace platform
