// The commands of the trawld executable. Each takes the arguments after its
// command word and returns the empty error or the error that the entry point
// prints as "trawld: <message>" with exit code 1. Commands run on the main
// thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace trawld::cli {

// The program version, written in the version line and in meta.json.
inline constexpr char kVersion[] = "0.20.2";

using Args = std::vector<std::string>;

base::Error cmdScan(const Args& args);
base::Error cmdQuery(const Args& args);
base::Error cmdStatus(const Args& args);
base::Error cmdServe(const Args& args);
base::Error cmdUsnProbe(const Args& args);

// Defines --memory-limit-mb on `fs` (shared by scan and serve).
void defineMemoryLimitFlag(base::FlagSet& fs, int64_t* target);
// Sets the soft heap limit of --memory-limit-mb: N > 0 MiB; 0 or less sets
// nothing.
void applyMemoryLimit(int64_t megabytes);

}  // namespace trawld::cli
