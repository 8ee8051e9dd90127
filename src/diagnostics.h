// How twinseek speaks: the two console streams, printf-style formatting, and
// the assertion check that stays on in the shipped program.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "platform/native.h"
#include "platform/platform.h"

using native_ostream = std::basic_ostream<native_char>;

// Standard output (banner, usage, progress, the final line) and standard error
// (failures). Standard error is unbuffered and tied to standard output, so the
// two interleave in the order written.
native_ostream& out();
native_ostream& err();
// From now on out() is standard error too: standard output takes a report.
void send_console_to_standard_error();

// A name for messages, made only when one is said: the full path of a file
// deep in a tree costs a walk up its directories to make.
using Name_for_messages = std::function<native_string()>;

// printf-style formatting into a native string of any length.
native_string wstrfmt(const native_char* format, ...);

[[noreturn]] void assertion_failed(const char* condition, const char* file, int line);

#define TWS_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : assertion_failed(#condition, __FILE_NAME__, __LINE__))
