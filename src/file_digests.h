// Sizes and digests of single files, by bare name relative to the current
// directory. The digests consult the file's memo before reading any content
// and store what they compute.
#pragma once

#include <cstdint>
#include <string>

#include "platform/native.h"

// The file's length as the open file reports it; false, silently, when the
// file cannot be opened.
bool get_file_size(const native_string& file_name, std::uint64_t& size);

// The digest of the first and last 512 bytes (of the whole file when it is no
// longer than 512 bytes).
bool partial_SHA512_of_file(const native_string& file_name, std::string& result);
// The digest of the whole file.
bool SHA512_of_file(const native_string& file_name, std::string& result);

// The size of the read requests of the full digest.
inline constexpr std::size_t full_digest_read_size = 1024000;
