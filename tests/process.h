// Runs a program to completion with the given arguments and standard input,
// capturing its standard output, standard error and exit status. For tests.
#pragma once

#include <string>
#include <vector>

namespace trawld::testutil {

struct ProcessResult {
  int exitCode = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// argv[0] is the program path. `env` entries ("NAME=value") are added to, or
// replace, the test's own environment.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::vector<std::string>& env = {});

}  // namespace trawld::testutil
