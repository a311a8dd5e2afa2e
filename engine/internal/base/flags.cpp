#include "base/flags.h"

#include <algorithm>
#include <ostream>

#include "base/gotime.h"
#include "base/strconv.h"
#include "base/text.h"

namespace trawld::base {

namespace {
enum class Kind { String, Bool, Int, Duration, List };
}  // namespace

struct FlagSet::Flag {
  std::string name;
  std::string usage;
  Kind kind;
  void* target;
  std::string defText;  // the default in its text form

  // The type word of the listing; empty for booleans.
  const char* typeWord() const {
    switch (kind) {
      case Kind::String: return "string";
      case Kind::Bool: return "";
      case Kind::Int: return "int";
      case Kind::Duration: return "duration";
      case Kind::List: return "value";
    }
    return "";
  }

  bool defaultIsZero() const {
    switch (kind) {
      case Kind::String:
      case Kind::List: return defText.empty();
      case Kind::Bool: return defText == "false";
      case Kind::Int: return defText == "0";
      case Kind::Duration: return defText == "0s";
    }
    return true;
  }

  // Stores `value`; the error is the reason text of the flag messages.
  Error set(std::string_view value) {
    switch (kind) {
      case Kind::String:
        *static_cast<std::string*>(target) = std::string(value);
        return Error();
      case Kind::List:
        static_cast<StringList*>(target)->Set(value);
        return Error();
      case Kind::Bool: {
        Result<bool> v = ParseBool(value);
        if (!v) return Error::New("parse error");
        *static_cast<bool*>(target) = *v;
        return Error();
      }
      case Kind::Int: {
        Result<int64_t> v = ParseInt(value);
        if (!v) return Error::New(v.error().Is(kErrRange) ? "value out of range" : "parse error");
        *static_cast<int64_t*>(target) = *v;
        return Error();
      }
      case Kind::Duration: {
        Result<int64_t> v = ParseDuration(value);
        if (!v) return Error::New("parse error");
        *static_cast<int64_t*>(target) = *v;
        return Error();
      }
    }
    return Error();
  }
};

std::string StringList::String() const { return Join(values_, ","); }

FlagSet::FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(out) {}
FlagSet::~FlagSet() = default;

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  flags_[name] = std::make_unique<Flag>(Flag{name, std::move(usage), Kind::String, target, std::move(def)});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[name] = std::make_unique<Flag>(Flag{name, std::move(usage), Kind::Bool, target, def ? "true" : "false"});
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_[name] = std::make_unique<Flag>(Flag{name, std::move(usage), Kind::Int, target, std::to_string(def)});
}

void FlagSet::Duration(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_[name] =
      std::make_unique<Flag>(Flag{name, std::move(usage), Kind::Duration, target, FormatDuration(def)});
}

void FlagSet::Var(std::string name, StringList* target, std::string usage) {
  flags_[name] = std::make_unique<Flag>(Flag{name, std::move(usage), Kind::List, target, target->String()});
}

std::string FlagSet::UsageText() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    const std::string_view type = f->typeWord();
    if (!type.empty()) {
      out.push_back(' ');
      out += type;
    }
    out += "\n    \t";
    // Continuation lines of a multi-line help text keep the indentation.
    for (const char c : f->usage) {
      if (c == '\n') {
        out += "\n    \t";
      } else {
        out.push_back(c);
      }
    }
    if (!f->defaultIsZero()) {
      out += " (default ";
      out += f->kind == Kind::String ? Quote(f->defText) : f->defText;
      out += ")";
    }
    out.push_back('\n');
  }
  return out;
}

bool FlagSet::WasSet(std::string_view name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

Error FlagSet::failf(const std::string& message) {
  out_ << message << "\n" << UsageText();
  out_.flush();
  return Error::New(message);
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    RETURN_IF_ERROR(parseOne(i, args, done));
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

// Parses the flag at args[i], advancing i past it and its value; sets done
// when args[i] ends the flags (and leaves i at the first positional
// argument).
Error FlagSet::parseOne(size_t& i, const std::vector<std::string>& args, bool& done) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return Error();
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is dropped
      ++i;
      done = true;
      return Error();
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
  ++i;
  bool hasValue = false;
  std::string value;
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      out_ << UsageText();
      out_.flush();
      return Error::Of(kErrHelp);
    }
    return failf("flag provided but not defined: -" + name);
  }
  Flag& f = *it->second;
  if (f.kind == Kind::Bool) {
    if (!hasValue) value = "true";
    if (Error err = f.set(value); !err.ok()) {
      return failf("invalid boolean value " + Quote(value) + " for -" + name + ": " + err.message());
    }
  } else {
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return failf("flag needs an argument: -" + name);
    if (Error err = f.set(value); !err.ok()) {
      return failf("invalid value " + Quote(value) + " for flag -" + name + ": " + err.message());
    }
  }
  set_.push_back(name);
  return Error();
}

}  // namespace trawld::base
