/*
 * Provides the console streams, formatted strings and the fatal exit; a flag that is never cleared
 * makes out() hand back err() from then on, also for the messages written here.
 */
#include "diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {
bool console_on_standard_error = false;
}  // namespace

void send_console_to_standard_error() { console_on_standard_error = true; }

native_ostream& out() {
  if (console_on_standard_error) return err();
#ifdef _WIN32
  return std::wcout;
#else
  return std::cout;
#endif
}

native_ostream& err() {
#ifdef _WIN32
  return std::wcerr;
#else
  return std::cerr;
#endif
}

native_string wstrfmt(const native_char* format, ...) {
  va_list args;
  va_start(args, format);
  native_string text;
  const bool formatted = platform::format_text(text, format, args);
  va_end(args);
  if (!formatted) {
    out() << "wstrfmt (" << format << "...)" << std::endl;
    out() << "_vsnwprintf returned -1" << std::endl;
    TWS_ASSERT(0);
  }
  return text;
}

void assertion_failed(const char* condition, const char* file, int line) {
  // Earlier output is flushed first so that it comes before the message; _Exit runs no destructors
  // or exit handlers, so what is still buffered would be lost.
  out().flush();
  err() << "Assertion failed: " << condition << ", file " << file << ", line " << line << std::endl;
  std::fflush(nullptr);
  std::_Exit(3);
}
