// What the POSIX implementation's files share: how the listing classifies an
// entry (kept apart from the listing itself so that tests can put to it what
// a file system seldom gives: an entry without a type, a mount root), what a
// statx asks and tells, and the signals' set-up.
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

// What every statx of an entry asks for.
constexpr unsigned status_fields =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_MNT_ID | STATX_BTIME;
Identity identity_of(const struct statx& status);

// Ignores the signals that only report a failed write (SIGPIPE, SIGXFSZ) and
// makes every other catchable one that ends the process remove the report's
// temporary file and blank the status line first.
void prepare_signals();

}  // namespace platform
