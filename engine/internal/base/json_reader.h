// Helpers for reading JSON the way the program's files and requests are
// read: a member selects the field whose name equals it exactly, else the
// first field whose name equals it ignoring ASCII case; unknown members are
// ignored; null leaves a field as it is; a value of the wrong type is an
// error that names the field ("json: cannot unmarshal string into
// Stats.files of type int64"). Parsing itself is nlohmann::json's. Pure
// functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trawld::base {

bool EqualFoldASCII(std::string_view a, std::string_view b);

// Parses one JSON document. Inside strings, bytes that are not valid UTF-8
// and \u escapes of unpaired surrogates read as U+FFFD, as the request
// stream's own string decoding reads them. Errors are the reader's own
// words with the position ("json: parse error at line 1, column 9: …"),
// without the parser library's tags or an echo of the input.
Result<nlohmann::json> ParseJSON(std::string_view text);

// A parser library exception in the reader's words: "json: " and the
// library's message, without its "[json.exception.…] " tag and without the
// "; last read: …" echo of the input.
std::string JSONErrorMessage(const nlohmann::json::exception& e);

// The index in `names` of the field that member `key` selects; -1 for none.
template <size_t N>
int FieldIndex(std::string_view key, const char* const (&names)[N]) {
  for (size_t i = 0; i < N; i++) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; i++) {
    if (EqualFoldASCII(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// The member of `obj` (an object) that selects the field `name`, or null.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view name);

// "null", "bool", "string", "number", "array" or "object".
const char* JSONKind(const nlohmann::json& v);
// "json: cannot unmarshal <kind> into <where> of type <want>".
Error JSONTypeError(const nlohmann::json& v, std::string_view where, std::string_view want);

// Each stores the value into *out; null leaves *out unchanged (a null list
// clears it).
Error DecodeInt64(const nlohmann::json& v, int64_t* out, std::string_view where);
Error DecodeUint64(const nlohmann::json& v, uint64_t* out, std::string_view where);
Error DecodeBool(const nlohmann::json& v, bool* out, std::string_view where);
Error DecodeString(const nlohmann::json& v, std::string* out, std::string_view where);
Error DecodeStrings(const nlohmann::json& v, std::vector<std::string>* out, std::string_view where);

}  // namespace trawld::base
