// End-to-end runs that write the JSON report too.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"

// A run over `arguments` (in `dir`) that writes the JSON report too, and
// succeeds without a word on standard error: the text report and the parsed
// JSON without its run section.
struct Reports {
  std::string text;
  nlohmann::json findings;
};
Reports run_with_json(const Temp_dir& dir, std::vector<std::string> arguments);
