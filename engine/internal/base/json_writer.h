// JsonWriter builds JSON text in the program's one output form: members in
// the order written (callers write record fields in declaration order and
// map keys in ascending byte order), '<' '>' '&' escaped as \u003c \u003e
// \u0026, U+2028 and U+2029 escaped, invalid UTF-8 written as \ufffd,
// numbers in their shortest exact form. It writes compact text, or indented
// text with `indent` blanks per level where empty objects and arrays stay
// "{}" and "[]".
//
// A JsonWriter is a plain value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trawld::base {

// Appends `s` as a JSON string literal (with quotes) to `out`.
void AppendJSONString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next member's name; must be followed by exactly one value.
  JsonWriter& Key(std::string_view name);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Shortest round-trip form; exponent form below 1e-6 and from 1e21 on.
  // NaN and infinities have no JSON form and are written as null.
  JsonWriter& Double(double v);
  // A value already encoded as compact JSON, copied as is.
  JsonWriter& Raw(std::string_view json);

  // Convenience for `Key(name)` followed by a value.
  JsonWriter& Member(std::string_view name, std::string_view s) { return Key(name).String(s); }
  JsonWriter& Member(std::string_view name, const char* s) { return Key(name).String(s); }
  JsonWriter& Member(std::string_view name, const std::string& s) { return Key(name).String(s); }
  JsonWriter& Member(std::string_view name, int64_t v) { return Key(name).Int(v); }
  JsonWriter& Member(std::string_view name, int v) { return Key(name).Int(v); }
  JsonWriter& Member(std::string_view name, uint64_t v) { return Key(name).Uint(v); }
  JsonWriter& Member(std::string_view name, bool v) { return Key(name).Bool(v); }
  JsonWriter& Member(std::string_view name, double v) { return Key(name).Double(v); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  struct Level {
    bool object;
    int count;
  };
  void beginValue();
  void newline(size_t depth);

  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

}  // namespace trawld::base
