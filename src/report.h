// The report file: its header, one entry per finding from the largest size
// down, and the bytes it reaches the disk in.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "findings.h"
#include "platform/platform.h"

// The covered directories are listed only when `with_covered` says so. The
// entries' texts are made on up to `workers` workers.
void write_report(native_ostream& stream, const Results& results, bool with_covered, unsigned workers = 1);

// A short size in decimal units, rounded down: "999", "~1k", "~12M", "~5000G".
native_string approx_size_text(std::uint64_t size);

// The report's bytes for a piece of its text: on POSIX the bytes as they are;
// on Windows each UTF-16 code unit on its own in UTF-8 (a surrogate pair takes
// six bytes) and every line end as CR LF.
std::string encode_report_text(const native_char* text, std::size_t count);

// A stream buffer that writes the report text to a file in its encoded bytes,
// a buffer's worth at a time and at each flush. After the first failed write
// nothing more is written.
class Report_sink : public std::basic_streambuf<native_char> {
 public:
  // What the sink holds before it writes: large writes, few calls.
  static constexpr std::size_t buffer_size = 64 * 1024;

  explicit Report_sink(platform::Report_file& file);
  bool failed() const { return failed_; }

 protected:
  int_type overflow(int_type ch) override;
  int sync() override;

 private:
  bool write_pending();

  platform::Report_file& file_;
  std::vector<native_char> buffer_;
  bool failed_ = false;
};
