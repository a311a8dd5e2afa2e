// The service's wire forms: response lines, objects written with their keys
// in byte order, and the decoding of method params. Pure functions and
// plain values; thread-safe.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace trawld::server {

// An object built from key/value pairs, written with its keys in ascending
// byte order whatever order they were put in. Values are kept as compact
// JSON text.
class jsonMap {
 public:
  void putRaw(const std::string& key, std::string json) { m_[key] = std::move(json); }
  void putString(const std::string& key, std::string_view v);
  void putInt(const std::string& key, int64_t v) { m_[key] = std::to_string(v); }
  void putUint(const std::string& key, uint64_t v) { m_[key] = std::to_string(v); }
  void putBool(const std::string& key, bool v) { m_[key] = v ? "true" : "false"; }
  // A list of texts; [] when empty, never null.
  void putStrings(const std::string& key, const std::vector<std::string>& v);
  void putInts(const std::string& key, const std::vector<int64_t>& v);
  std::string str() const;
  size_t size() const { return m_.size(); }

 private:
  std::map<std::string, std::string> m_;
};

// {"id":…,"result":…} and {"id":…,"error":{"code":…,"message":…}}; without
// the id member when `id` is null.
std::string resultResponse(const std::string* id, const std::string& result);
std::string errorResponse(const std::string* id, std::string_view code, std::string_view message);

// The text of a valid JSON string literal.
std::string decodeJSONString(std::string_view raw);

// Decodes method params: null stands for all defaults; an object's members
// select the fields of `names` (exactly, else ignoring case) and reach
// `set` with the field's index and value; anything else is an error naming
// `type`.
template <size_t N>
base::Error decodeParams(const std::string& raw, std::string_view type, const char* const (&names)[N],
                         const std::function<base::Error(int, const nlohmann::json&)>& set);

base::Error decodeParamsImpl(const std::string& raw, std::string_view type, const std::vector<std::string_view>& names,
                             const std::function<base::Error(int, const nlohmann::json&)>& set);

template <size_t N>
base::Error decodeParams(const std::string& raw, std::string_view type, const char* const (&names)[N],
                         const std::function<base::Error(int, const nlohmann::json&)>& set) {
  return decodeParamsImpl(raw, type, std::vector<std::string_view>(std::begin(names), std::end(names)), set);
}

}  // namespace trawld::server
