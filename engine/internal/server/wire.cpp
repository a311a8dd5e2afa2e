/*
 * Builds JSON text by plain concatenation and hands the members of a params object to a caller's
 * setter. Strings and keys go through base::AppendJSONString, which quotes them, while values
 * already held as JSON are copied as they stand. Decoding classifies the raw text first and then
 * parses one member's value at a time, so a member whose name matches no field is skipped without
 * its value being parsed.
 */
#include "server/wire.h"

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_stream.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace trawld::server {

void jsonMap::putString(const std::string& key, std::string_view v) {
  std::string s;
  base::AppendJSONString(s, v);
  m_[key] = std::move(s);
}

void jsonMap::putStrings(const std::string& key, const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s.push_back(',');
    base::AppendJSONString(s, v[i]);
  }
  s.push_back(']');
  m_[key] = std::move(s);
}

void jsonMap::putInts(const std::string& key, const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s.push_back(',');
    s += std::to_string(v[i]);
  }
  s.push_back(']');
  m_[key] = std::move(s);
}

std::string jsonMap::str() const {
  std::string s = "{";
  bool first = true;
  for (const auto& [k, v] : m_) {
    if (!first) s.push_back(',');
    first = false;
    base::AppendJSONString(s, k);
    s.push_back(':');
    s += v;
  }
  s.push_back('}');
  return s;
}

std::string resultResponse(const std::string* id, const std::string& result) {
  std::string s = "{";
  // The id is inserted verbatim, so it must already be JSON text: 7 for a number, but "a" with its
  // quotes for a string.
  if (id != nullptr) s += "\"id\":" + *id + ",";
  s += "\"result\":" + result + "}";
  return s;
}

std::string errorResponse(const std::string* id, std::string_view code, std::string_view message) {
  std::string s = "{";
  if (id != nullptr) s += "\"id\":" + *id + ",";
  s += "\"error\":{\"code\":";
  base::AppendJSONString(s, code);
  s += ",\"message\":";
  base::AppendJSONString(s, message);
  s += "}}";
  return s;
}

std::string decodeJSONString(std::string_view raw) { return base::UnquoteJSON(raw); }

base::Error decodeParamsImpl(const std::string& raw, std::string_view type, const std::vector<std::string_view>& names,
                             const std::function<base::Error(int, const nlohmann::json&)>& set) {
  const std::string_view kind = base::RawKind(raw);
  if (kind == "null") return base::Error();
  if (kind != "object") {
    return base::Error::New(base::StrCat("json: cannot unmarshal ", kind, " into a value of type ", type));
  }
  base::Error err;
  base::ForEachMember(raw, [&](const std::string& name, std::string_view value) {
    // The first error sticks: later members are passed over, though fields set before it keep
    // their new values.
    if (!err.ok()) return;
    int field = -1;
    for (size_t i = 0; i < names.size() && field < 0; ++i) {
      if (name == names[i]) field = static_cast<int>(i);
    }
    // A second pass, so that an exact match anywhere in the list beats an earlier name differing
    // only in case.
    for (size_t i = 0; i < names.size() && field < 0; ++i) {
      if (base::EqualFoldASCII(name, names[i])) field = static_cast<int>(i);
    }
    if (field < 0) return;
    base::Result<nlohmann::json> v = base::ParseJSON(value);
    err = v ? set(field, *v) : v.error();
  });
  return err;
}

}  // namespace trawld::server
