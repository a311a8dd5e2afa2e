#include "base/json_reader.h"

#include <limits>

#include "base/text.h"
#include "base/utf8.h"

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

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at s[i]; -1 when there is none.
int32_t escapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isSurrogate(int32_t u) { return u >= 0xD800 && u < 0xE000; }

// Whether `text` holds anything the library parser refuses that ParseJSON
// reads as U+FFFD: invalid UTF-8, or an escape in the surrogate range.
bool needsRepair(std::string_view text) {
  if (!ValidUTF8(text)) return true;
  for (size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 1)) {
    if (isSurrogate(escapeAt(text, i))) return true;
  }
  return false;
}

// `text` with invalid UTF-8 bytes and unpaired surrogate escapes replaced
// by U+FFFD. Escapes are only looked for inside strings, so that an escaped
// backslash followed by "u" stays as it is.
std::string repair(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const DecodedRune r = DecodeRune(text, i);
      if (r.rune == kRuneError && r.width == 1) {
        AppendRune(out, kRuneError);
      } else {
        out.append(text.substr(i, r.width));
      }
      i += r.width;
      continue;
    }
    if (c == '"') inString = !inString;
    if (!inString || c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const int32_t u = escapeAt(text, i);
    if (u < 0) {  // another escape: copied whole, so its second byte is never taken for a quote
      out.append(text.substr(i, std::min<size_t>(2, text.size() - i)));
      i += 2;
      continue;
    }
    if (u >= 0xD800 && u < 0xDC00) {
      const int32_t lo = escapeAt(text, i + 6);
      if (lo >= 0xDC00 && lo < 0xE000) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out.append(isSurrogate(u) ? "\\uFFFD" : text.substr(i, 6));
    i += 6;
  }
  return out;
}

}  // namespace

std::string JSONErrorMessage(const json::exception& e) {
  std::string_view msg = e.what();
  if (!msg.empty() && msg.front() == '[') {
    if (const size_t end = msg.find("] "); end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  if (const size_t echo = msg.find("; last read:"); echo != std::string_view::npos) msg = msg.substr(0, echo);
  return StrCat("json: ", msg);
}

Result<json> ParseJSON(std::string_view text) {
  try {
    if (needsRepair(text)) return json::parse(repair(text));
    return json::parse(text);
  } catch (const json::exception& e) {
    return Error::New(JSONErrorMessage(e));
  }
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
