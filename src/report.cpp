/*
 * Turns duplicate-search results into the text report and carries report text to a file.
 * write_report picks the entries to show, renders them in parallel through each group's print, and
 * writes the finished texts to the stream in order. Report_sink is a separate stream buffer: it
 * collects characters and, when full or synced, passes them through encode_report_text to its
 * file. A failed file write is remembered, so every later flush reports failure too.
 */
#include "report.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "text_encoding.h"
#include "worker_runner.h"

namespace {

native_ostream& print_item(native_ostream& stream, const Result_item& item) {
  return std::visit([&stream](const auto& group) -> native_ostream& { return group.print(stream); }, item);
}

}  // namespace

void write_report(native_ostream& stream, const Results& results, bool with_covered, unsigned workers) {
  stream << "* results:\n";
  std::vector<const Result_item*> items;
  // Entries are walked from last to first, but the items inside one entry keep their own order.
  for (auto entry = results.rbegin(); entry != results.rend(); ++entry) {
    for (const Result_item& item : entry->second) {
      if (with_covered || !std::holds_alternative<Covered_directory>(item)) items.push_back(&item);
    }
  }
  // The entries' texts are made side by side, a part of them to a worker,
  // and written in order; a round at a time, so that only a round's texts
  // are held at once.
  constexpr std::size_t round = 16384;
  constexpr std::size_t part = 256;
  std::vector<native_string> texts;
  // With 20,000 items the first round takes 16,384 in 64 parts; the second takes 3,616 in 15
  // parts, the last holding 32.
  for (std::size_t start = 0; start < items.size(); start += round) {
    const std::size_t count = std::min(round, items.size() - start);
    texts.assign((count + part - 1) / part, native_string());
    // Each worker fills its own stream and stores only to its own slot of `texts`, so no lock is
    // needed; `stream` itself is touched only after the round's parts are made.
    for_each_part(workers, texts.size(), [&](std::size_t index) {
      std::basic_ostringstream<native_char> text;
      const std::size_t end = std::min(count, (index + 1) * part);
      for (std::size_t i = index * part; i < end; ++i) print_item(text, *items[start + i]);
      texts[index] = std::move(text).str();
    });
    for (const native_string& text : texts) stream << text;
  }
}

native_ostream& Equal_group::print(native_ostream& stream) const {
  stream << "* equal " << (is_dir ? "directories" : "files") << " (size " << approx_size_text(size) << ")\n";
  write_shown_lines(stream, paths);
  stream << "\n";
  return stream;
}

native_ostream& Common_files_group::print(native_ostream& stream) const {
  stream << "* common files in directories (" << approx_size_text(total_size) << ")\n";
  stream << "** directories:\n";
  write_shown_lines(stream, dir_names);
  stream << "** files:\n";
  write_shown_lines(stream, file_names);
  stream << "\n";
  return stream;
}

native_ostream& Covered_directory::print(native_ostream& stream) const {
  // A few of the directories that hold the copies; the JSON report lists
  // them all.
  constexpr std::size_t shown = 3;
  stream << "* covered directory (" << approx_size_text(size) << ")\n" << shown_name(path) << "\n** copies in:\n";
  for (std::size_t i = 0; i < copies_in.size() && i < shown; ++i) stream << shown_name(copies_in[i].path) << "\n";
  if (copies_in.size() > shown) stream << "... and " << copies_in.size() - shown << " more\n";
  stream << "\n";
  return stream;
}

// The comparisons are strict, so a size equal to a unit stays in the smaller one: 1000 gives
// "1000", 1001 gives "~1k", 1000000 gives "~1000k" and 1999999 gives "~1M".
native_string approx_size_text(std::uint64_t size) {
  // Unsigned 64-bit division: the quotient is rounded down and printed in full.
  const auto quotient = [size](std::uint64_t unit) { return static_cast<unsigned long long>(size / unit); };
  if (size > 1000000000) return wstrfmt(NS("~%lluG"), quotient(1000000000));
  if (size > 1000000) return wstrfmt(NS("~%lluM"), quotient(1000000));
  if (size > 1000) return wstrfmt(NS("~%lluk"), quotient(1000));
  return wstrfmt(NS("%llu"), static_cast<unsigned long long>(size));
}

std::string encode_report_text(const native_char* text, std::size_t count) {
#ifdef _WIN32
  std::string bytes;
  // A 16-bit unit needs at most three bytes in UTF-8, and a line feed becomes two, so the string
  // never has to grow.
  bytes.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    // Each UTF-16 code unit on its own, surrogates included.
    const auto unit = static_cast<std::uint32_t>(static_cast<std::uint16_t>(text[i]));
    if (unit == '\n') {
      bytes += "\r\n";
    } else {
      append_utf8(bytes, unit);
    }
  }
  return bytes;
#else
  return std::string(text, count);
#endif
}

Report_sink::Report_sink(platform::Report_file& file) : file_(file), buffer_(buffer_size) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

bool Report_sink::write_pending() {
  const std::size_t count = static_cast<std::size_t>(pptr() - pbase());
  // Resetting the pointers leaves the characters in place, so they can still be encoded below;
  // `count` had to be taken first. After a failure the pending text is dropped.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  if (failed_ || count == 0) return !failed_;
  const std::string bytes = encode_report_text(buffer_.data(), count);
  failed_ = !file_.write(bytes.data(), bytes.size());
  return !failed_;
}

Report_sink::int_type Report_sink::overflow(int_type ch) {
  if (!write_pending()) return traits_type::eof();
  // The flush has just emptied the buffer, so there is room for `ch`. An eof argument only asks
  // for the flush, and not_eof keeps that success from looking like a failure.
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

int Report_sink::sync() { return write_pending() ? 0 : -1; }
