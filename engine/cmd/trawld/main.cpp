// trawld: the entry point. Picks the command named by the first argument,
// runs it with the remaining arguments and turns its result into the exit
// code: 0 on success, 1 when the command fails, 2 for usage errors.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.h"
#include "commands.h"
#include "platform/system.h"

namespace {

// Fixed text, not derived from the flag definitions, so a change to a command or flag has to be
// repeated here by hand. The three escaped bytes are an em dash in UTF-8, which keeps the source
// itself plain ASCII.
constexpr char kUsage[] =
    "trawld \xE2\x80\x94 persistent file index for Ostrane\n"
    "\n"
    "usage:\n"
    "  trawld scan    --state DIR --root PATH [--root PATH...] [--exclude GLOB...]\n"
    "                 [--include-caches]\n"
    "  trawld query   --state DIR [--limit N] [--offset N] [--sort name|path|size|mtime|ext]\n"
    "                 [--desc] [--json] [--files] [--folders] [--regex] [--case]\n"
    "                 [--whole-word] QUERY...\n"
    "  trawld status  --state DIR [--json]\n"
    "  trawld serve   --state DIR [--root PATH...] [--exclude GLOB...] [--no-watch]\n"
    "                 [--include-caches] [--watch-max-dirs N]\n"
    "                 [--refresh DUR] [--unwatched-refresh DUR] [--no-incremental-refresh]\n"
    "                 [--save-debounce DUR] [--save-max-interval DUR]\n"
    "                 [--snapshot-compression none|zstd]\n"
    "                 [--memory-limit-mb N]\n"
    "  trawld usn-probe [--volume C:] [--root 'C:\\\\Users\\\\me'] [--limit 10]\n"
    "                   [--enumerate=false] [--json]\n"
    "\n"
    "The state directory holds index.snapshot and meta.json. serve speaks\n"
    "line-delimited JSON on stdin/stdout.\n";

// Writes to stderr even when help was asked for, so stdout stays empty.
void usage() {
  std::cerr << kUsage;
  std::cerr.flush();
}

using Command = trawld::base::Error (*)(const trawld::cli::Args&);

// Matches the whole word, case included, and returns nullptr for anything else; the caller must
// test for that before calling. A new command needs a line here as well as its declaration and
// usage text.
Command lookup(std::string_view word) {
  if (word == "scan") return trawld::cli::cmdScan;
  if (word == "query") return trawld::cli::cmdQuery;
  if (word == "status") return trawld::cli::cmdStatus;
  if (word == "serve") return trawld::cli::cmdServe;
  if (word == "usn-probe") return trawld::cli::cmdUsnProbe;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments in UTF-8, whatever the system handed us.
  const std::vector<std::string> argvUTF8 = trawld::platform::InitProcess(argc, argv);
  // Fewer than two elements means that no command was given. The check also guards the access to
  // element 1 and the begin() + 2 below.
  if (argvUTF8.size() < 2) {
    usage();
    return 2;
  }
  // A view into argvUTF8, which lives until main returns.
  const std::string_view word = argvUTF8[1];
  // Help that was asked for exits with 0, while the same text after a missing or unknown command
  // exits with 2.
  if (word == "help" || word == "-h" || word == "--help") {
    usage();
    return 0;
  }
  if (word == "version" || word == "-v" || word == "--version") {
    std::cout << "trawld " << trawld::cli::kVersion << " " << trawld::platform::TargetOS() << "/"
              << trawld::platform::TargetArch() << "\n";
    std::cout.flush();
    return 0;
  }
  const Command cmd = lookup(word);
  if (cmd == nullptr) {
    std::cerr << "unknown command " << trawld::base::Quote(word) << "\n";
    usage();
    return 2;
  }
  // Drops the program name and the command word: `trawld scan --root /a` passes "--root" and "/a".
  // With no further arguments the range is empty.
  const trawld::cli::Args args(argvUTF8.begin() + 2, argvUTF8.end());
  const trawld::base::Error err = cmd(args);
  // Flushed on failure too, and before the error is printed, so that on a shared terminal the
  // command's output comes first.
  std::cout.flush();
  if (!err.ok()) {
    std::cerr << "trawld: " << err.message() << "\n";
    std::cerr.flush();
    return 1;
  }
  return 0;
}
