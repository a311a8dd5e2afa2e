// FlagSet parses a command's flags with the command line's rules: one or
// two dashes, values after '=' or as the next argument, boolean flags that
// take no separate value, parsing that stops at the first positional
// argument, a lone "-" or "--". Errors are returned (never fatal); the set
// writes each error message and its flag listing to its output stream
// first.
//
// A FlagSet writes through the pointers given at definition; it and its
// targets belong to one thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trawld::base {

// The error of -h, -help, --h and --help.
inline const ErrorKind kErrHelp{"flag: help requested"};

// A repeatable string flag: every occurrence appends its value as written.
class StringList {
 public:
  void Set(std::string_view value) { values_.emplace_back(value); }
  // The values joined with ",".
  std::string String() const;
  const std::vector<std::string>& values() const { return values_; }
  std::vector<std::string>& values() { return values_; }

 private:
  std::vector<std::string> values_;
};

class FlagSet {
 public:
  // `out` receives error messages and the flag listing (standard error for
  // the commands); it must outlive the set.
  FlagSet(std::string name, std::ostream& out);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition stores the default into *target at once.
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);
  void Int(std::string name, int64_t* target, int64_t def, std::string usage);
  void Duration(std::string name, int64_t* target, int64_t def, std::string usage);
  void Var(std::string name, StringList* target, std::string usage);

  // Parses `args` (without the command word). On failure the message and
  // the listing are written to the output and the message is returned;
  // -h/-help/--h/--help write the listing and return kErrHelp.
  Error Parse(const std::vector<std::string>& args);

  // The positional arguments left after parsing.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line.
  bool WasSet(std::string_view name) const;

  // "Usage of NAME:\n" followed by the flag listing.
  std::string UsageText() const;

 private:
  struct Flag;
  Error failf(const std::string& message);
  Error parseOne(size_t& i, const std::vector<std::string>& args, bool& done);

  std::string name_;
  std::ostream& out_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;  // by name, byte order
  std::vector<std::string> args_;
  std::vector<std::string> set_;
};

}  // namespace trawld::base
