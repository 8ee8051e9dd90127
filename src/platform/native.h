// Native strings: what the operating system names files with.
//
// On POSIX a name is a run of bytes exactly as the kernel gives it (never
// decoded, so a name that is not valid UTF-8 survives untouched); on Windows it
// is a run of UTF-16 code units. Every name, path and console text of the
// program is a native_string, so the core is the same code on both.
#pragma once

#include <string>
#include <string_view>

#ifdef _WIN32
using native_char = wchar_t;
#define NS(text) L##text
// The directory separator; every directory path of the tree ends in it.
inline constexpr native_char path_separator = L'\\';
#else
using native_char = char;
#define NS(text) text
inline constexpr native_char path_separator = '/';
#endif

using native_string = std::basic_string<native_char>;
using native_string_view = std::basic_string_view<native_char>;

// Widens narrow text (ASCII literals, digest texts) character by character.
inline native_string widen(const std::string& narrow) { return native_string(narrow.begin(), narrow.end()); }
