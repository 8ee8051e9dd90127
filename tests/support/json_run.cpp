/*
 * Runs the program with a JSON report asked for, then reads both reports back from the directory
 * it ran in.
 */
#include "support/json_run.h"

#include <gtest/gtest.h>

Reports run_with_json(const Temp_dir& dir, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"--json", "findings.json"});
  const Run_result run = run_twinseek(arguments, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  return {read_file(dir / "twinseek_results.txt"),
          nlohmann::json::parse(without_run_section(read_file(dir / "findings.json")))};
}
