#include "base/json_reader.h"

#include <limits>

#include "base/text.h"

namespace trawld::base {

using nlohmann::json;

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const json* FindMember(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (const auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), name)) return &*it;
  }
  return nullptr;
}

const char* JSONKind(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "bool";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_number()) return "number";
  return "value";
}

Error JSONTypeError(const json& v, std::string_view where, std::string_view want) {
  return Error::New(StrCat("json: cannot unmarshal ", JSONKind(v), " into ", where, " of type ", want));
}

Error DecodeInt64(const json& v, int64_t* out, std::string_view where) {
  switch (v.type()) {
    case json::value_t::null:
      return {};
    case json::value_t::number_integer:
      *out = v.get<int64_t>();
      return {};
    case json::value_t::number_unsigned:
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) break;
      *out = static_cast<int64_t>(v.get<uint64_t>());
      return {};
    default:
      break;
  }
  return JSONTypeError(v, where, "int64");
}

Error DecodeUint64(const json& v, uint64_t* out, std::string_view where) {
  switch (v.type()) {
    case json::value_t::null:
      return {};
    case json::value_t::number_unsigned:
      *out = v.get<uint64_t>();
      return {};
    case json::value_t::number_integer:
      if (v.get<int64_t>() < 0) break;
      *out = static_cast<uint64_t>(v.get<int64_t>());
      return {};
    default:
      break;
  }
  return JSONTypeError(v, where, "uint64");
}

Error DecodeBool(const json& v, bool* out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return JSONTypeError(v, where, "bool");
  *out = v.get<bool>();
  return {};
}

Error DecodeString(const json& v, std::string* out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_string()) return JSONTypeError(v, where, "string");
  *out = v.get_ref<const std::string&>();
  return {};
}

Error DecodeStrings(const json& v, std::vector<std::string>* out, std::string_view where) {
  if (v.is_null()) {
    out->clear();
    return {};
  }
  if (!v.is_array()) return JSONTypeError(v, where, "[]string");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const json& e : v) {
    std::string s;
    RETURN_IF_ERROR(DecodeString(e, &s, where));
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return {};
}

}  // namespace trawld::base
