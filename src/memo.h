// The digest memo kept with each file, so that a later run need not read an
// unchanged file again: one record of the file's last-write time and the
// digest text, "LOW HIGH DIGEST", judged fresh while the time still matches.
#pragma once

#include <string>
#include <string_view>

#include "diagnostics.h"
#include "digest.h"
#include "platform/platform.h"

inline constexpr const char* partial_memo_stream = "TWS_PART_SHA512";
inline constexpr const char* full_memo_stream = "TWS_FULL_SHA512";

// Whether a file last written at `written` may take a memo at `now`. File
// systems keep the time in steps (two seconds on FAT, a clock tick on older
// kernels), so a file written again within the step would keep its time and
// the memo of its old content; a time in the future promises nothing either.
bool old_enough_for_memo(platform::File_time written, platform::File_time now);

std::string format_memo_record(platform::File_time time, const Digest& digest);

// Reads the two halves of the time and the digest; on failure `failure` says
// what was wrong. A digest that is not digest text makes the record unreadable.
bool parse_memo_record(std::string_view text, platform::File_time& time, Digest& digest, std::string& failure);

// The memo of the open file that `file_name` names: true with its time and
// digest when there is a readable record the run trusts (a file whose memo
// it does not trust has none); an unreadable one is said on `say`.
bool NTFS_stream_get_info_if_exist(const platform::Input_file& file, const Name_for_messages& file_name,
                                   const char* stream_name, platform::File_time& time, Digest& digest,
                                   native_ostream& say);

// Replaces the memo with a record of `time` and `digest`, on a file whose
// memo the run trusts; says on `say` what goes wrong, except a file system or
// file that takes no memo.
void NTFS_stream_save_info(const platform::Input_file& file, const Name_for_messages& file_name,
                           const char* stream_name, platform::File_time time, const Digest& digest,
                           native_ostream& say);
