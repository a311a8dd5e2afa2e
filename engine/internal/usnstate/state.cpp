// Reading and writing usn-state.json.

#include "usnstate/state.h"

#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/mutex.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/path.h"

namespace trawld::usnstate {

namespace {

constexpr char kFileName[] = "usn-state.json";

// Serialises every Save of the process: each one reads, changes and
// rewrites the whole file.
base::Mutex saveMu;

using Volumes = std::map<std::string, scan::USNState>;

// The volumes of a file's text; any decoding problem yields none.
Volumes decodeFile(const std::string& text) {
  Volumes out;
  base::Result<nlohmann::json> parsed = base::ParseJSON(text);
  if (!parsed) return {};
  try {
    const nlohmann::json& j = *parsed;
    if (!j.is_object()) return {};
    const nlohmann::json* vols = base::FindMember(j, "volumes");
    if (vols == nullptr || vols->is_null()) return {};
    if (!vols->is_object()) return {};
    for (auto it = vols->begin(); it != vols->end(); ++it) {
      scan::USNState s;
      if (scan::DecodeJSON(it.value(), &s)) return {};
      out[it.key()] = std::move(s);
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return out;
}

std::string encodeFile(const Volumes& vols) {
  base::JsonWriter w;
  w.BeginObject().Key("volumes").BeginObject();
  for (const auto& [name, s] : vols) {
    w.Key(name);
    scan::WriteJSON(w, s);
  }
  w.EndObject().EndObject();
  return w.Take();
}

}  // namespace

std::string Path(const std::string& dir) { return platform::Join(platform::NativePathStyle(), dir, kFileName); }

base::Error Save(const std::string& dir, const std::string& volume, uint64_t journalID, int64_t nextUSN,
                 const std::vector<std::string>& roots) {
  if (dir.empty() || volume.empty()) return {};
  base::MutexLock lock(saveMu);
  const std::string path = Path(dir);
  Volumes vols;
  if (base::Result<std::string> text = platform::ReadFile(path, kMaxFileBytes)) vols = decodeFile(*text);
  vols[volume] = scan::USNState{volume, journalID, nextUSN, roots};
  const std::string data = encodeFile(vols);
  RETURN_IF_ERROR(platform::MkdirAll(dir));
  return platform::WriteFileAtomic(path, data);
}

std::vector<scan::USNState> Load(const std::string& dir) {
  if (dir.empty()) return {};
  base::Result<std::string> text = platform::ReadFile(Path(dir), kMaxFileBytes);
  if (!text) return {};
  std::vector<scan::USNState> out;
  for (auto& [name, s] : decodeFile(*text)) {
    if (s.Volume.empty() || s.NextUSN <= 0) continue;
    out.push_back(std::move(s));
  }
  return out;
}

base::Error Clear(const std::string& dir) {
  if (dir.empty()) return {};
  return platform::RemoveFile(Path(dir));
}

}  // namespace trawld::usnstate
