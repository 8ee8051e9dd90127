#include "json_report.h"

#include <nlohmann/json.hpp>

#include "text_encoding.h"

namespace {

using json = nlohmann::ordered_json;

json json_of_names(const Name_set& names) {
  // Starting from an array makes an empty set come out as [], where a default json would be null.
  json array = json::array();
  for (const native_string& name : names) array.push_back(json_of_name(name));
  return array;
}

// The sets of paths that are one file, when there are any.
void add_links(json& entry, const std::vector<Name_set>& links) {
  // The key is then absent, not an empty array.
  if (links.empty()) return;
  json sets = json::array();
  for (const Name_set& set : links) sets.push_back(json_of_names(set));
  entry["links"] = std::move(sets);
}

json json_of_group(const Equal_group& group) {
  // The library makes an object of a braced list only when every element is a pair that starts
  // with a string; otherwise the list becomes an array.
  json entry{{"kind", group.is_dir ? "equal_directories" : "equal_files"},
             {"size", group.size},
             {"reclaimable", group.reclaimable},
             {"digest", digest_text(group.digest)},
             {"paths", json_of_names(group.paths)}};
  add_links(entry, group.links);
  return entry;
}

json json_of_group(const Common_files_group& group) {
  json copies = json::object();
  for (const auto& [digest, paths] : group.copies) copies[digest_text(digest)] = json_of_names(paths);
  json entry{{"kind", "common_files"},
             {"size", group.total_size},
             {"reclaimable", group.reclaimable},
             {"directories", json_of_names(group.dir_names)},
             {"files", json_of_names(group.file_names)},
             {"copies", std::move(copies)}};
  add_links(entry, group.links);
  return entry;
}

json json_of_group(const Covered_directory& covered) {
  json copies_in = json::array();
  for (const Covered_directory::Copies_in& dir : covered.copies_in) {
    copies_in.push_back(json{{"path", json_of_name(dir.path)}, {"bytes", dir.bytes}});
  }
  // Deleting it frees what it holds: every file below it has a copy kept.
  return json{{"kind", "covered_directory"},
              {"size", covered.size},
              {"reclaimable", covered.size},
              {"path", json_of_name(covered.path)},
              {"copies_in", std::move(copies_in)}};
}

}  // namespace

json json_of_name_bytes(std::string_view bytes) {
  // Parentheses, because braces around a single string would make an array of one element.
  if (is_valid_utf8(bytes)) return json(std::string(bytes));
  // dump() throws by default on a string that is not UTF-8, so such a name must not reach it as a
  // string.
  return json{{"hex", hex_of_bytes(bytes.data(), bytes.size())}};
}

json json_of_name_units(std::u16string_view units) {
  if (!has_lone_surrogate(units)) return json(wtf8_from_utf16(units));
  // Each code unit as four digits, its high byte first.
  std::string bytes;
  bytes.reserve(2 * units.size());
  for (const char16_t unit : units) {
    // The unit 0xD83D, for example, gives the bytes D8 and 3D.
    bytes += static_cast<char>(unit >> 8);
    bytes += static_cast<char>(unit & 0xFF);
  }
  return json{{"hex", hex_of_bytes(bytes.data(), bytes.size())}};
}

json json_of_name(const native_string& name) {
#ifdef _WIN32
  // The temporary string lives until the call returns, so the view taken of it stays valid
  // throughout.
  return json_of_name_units(std::u16string(name.begin(), name.end()));
#else
  return json_of_name_bytes(name);
#endif
}

namespace {

const char* reader_chosen_by_text(Reader_chosen_by chosen_by) {
  switch (chosen_by) {
    case Reader_chosen_by::option:
      return "option";
    case Reader_chosen_by::measured:
      return "measured";
    case Reader_chosen_by::rotational_flag:
      return "rotational flag";
  }
  return "option";
}

json json_of_run(const Run_facts& run) {
  json reader{{"mode", run.reader.one_reader ? "one" : "all"},
              {"chosen_by", reader_chosen_by_text(run.reader.chosen_by)},
              {"scattered_read_ms", nullptr}};
  // The key was set to null above, so it is present, and in the same place, even without a
  // measurement.
  if (run.reader.scattered_read_ms) reader["scattered_read_ms"] = *run.reader.scattered_read_ms;
  return json{{"version", run.version},
              {"workers", run.workers},
              {"reader", std::move(reader)},
              {"memo", run.memo},
              {"files_scanned", run.files_scanned},
              {"bytes_read", run.bytes_read},
              {"memo_records_read", run.memo_records_read},
              {"memo_records_written", run.memo_records_written},
              {"stage_seconds",
               {{"scan", run.stage_seconds.scan},
                {"partial", run.stage_seconds.partial},
                {"full", run.stage_seconds.full},
                {"findings", run.stage_seconds.findings}}}};
}

}  // namespace

namespace {

// `value` as it stands `depth` levels into a document indented by two
// spaces a level: its lines after the first moved in by that much. JSON text
// holds no raw line break but between values, so every one is a line's end.
void put_nested(const json& value, std::size_t depth, const Json_put& put) {
  const std::string text = json_escaped_steering(value.dump(2));
  const std::string line_break = '\n' + std::string(2 * depth, ' ');
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
    put(std::string_view(text).substr(from, at - from));
    put(line_break);
  }
  put(std::string_view(text).substr(from));
}

}  // namespace

void write_json_report(const Findings& found, const Run_facts& run, const Json_put& put) {
  // The same bytes as the whole document dumped with an indent of two, made
  // one finding at a time: a report of a million paths needs no second copy
  // of them in memory.
  put("{\n  \"findings\": [");
  bool first = true;
  for (auto entry = found.results.rbegin(); entry != found.results.rend(); ++entry) {
    for (const Result_item& item : entry->second) {
      put(first ? "\n    " : ",\n    ");
      put_nested(std::visit([](const auto& group) { return json_of_group(group); }, item), 2, put);
      first = false;
    }
  }
  put(first ? "],\n" : "\n  ],\n");
  put("  \"reclaimable_total\": " + std::to_string(found.reclaimable_total) + ",\n  \"run\": ");
  put_nested(json_of_run(run), 1, put);
  put("\n}\n");
}
