// JSON forms of the scan records.

#include <cstdint>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/text.h"
#include "scan/scan.h"

namespace trawld::scan {

namespace {

using nlohmann::json;

// Null passes here as well as an object. The callers test for null next and return, so a null
// document succeeds and leaves the target as it was, while an array such as [] fails before any
// member is read.
base::Error checkObject(const json& j, std::string_view type) {
  if (j.is_object() || j.is_null()) return {};
  return base::Error::New(base::StrCat("json: cannot unmarshal ", base::JSONKind(j), " into value of type ", type));
}

}  // namespace

// Members are written in call order, so this chain fixes the order of the output. Each key must
// also stand in kNames in DecodeJSON, or the value is dropped on the way back.
void WriteJSON(base::JsonWriter& w, const Stats& s) {
  w.BeginObject()
      .Member("roots", s.Roots)
      .Member("entries", s.Entries)
      .Member("dirs", s.Dirs)
      .Member("files", s.Files)
      .Member("skipped", s.Skipped)
      .Member("errors", s.Errors)
      .Member("workers", s.Workers)
      .Member("usn", s.USN)
      .Member("tookNs", s.Took)
      .EndObject();
}

// Decodes into `*s` member by member. A member the document lacks keeps the value `*s` had, and
// when one fails, those decoded before it stay stored.
base::Error DecodeJSON(const json& j, Stats* s) {
  RETURN_IF_ERROR(checkObject(j, "scan.Stats"));
  if (j.is_null()) return {};
  // A name's position here is its case label below: "dirs" is at 2, so case 2 fills Dirs. Insert
  // or reorder names and labels together.
  static const char* const kNames[] = {"roots",   "entries", "dirs", "files", "skipped",
                                       "errors",  "workers", "usn",  "tookNs"};
  // nlohmann's default object iterates in key order, and capitals sort before small letters: with
  // both "Files" and "files" present, "files" comes later and its value stays.
  for (const auto& [key, v] : j.items()) {
    switch (base::FieldIndex(key, kNames)) {
      case 0: RETURN_IF_ERROR(base::DecodeInt64(v, &s->Roots, "Stats.roots")); break;
      case 1: RETURN_IF_ERROR(base::DecodeInt64(v, &s->Entries, "Stats.entries")); break;
      case 2: RETURN_IF_ERROR(base::DecodeInt64(v, &s->Dirs, "Stats.dirs")); break;
      case 3: RETURN_IF_ERROR(base::DecodeInt64(v, &s->Files, "Stats.files")); break;
      case 4: RETURN_IF_ERROR(base::DecodeInt64(v, &s->Skipped, "Stats.skipped")); break;
      case 5: RETURN_IF_ERROR(base::DecodeInt64(v, &s->Errors, "Stats.errors")); break;
      case 6: RETURN_IF_ERROR(base::DecodeInt64(v, &s->Workers, "Stats.workers")); break;
      case 7: RETURN_IF_ERROR(base::DecodeBool(v, &s->USN, "Stats.usn")); break;
      case 8: RETURN_IF_ERROR(base::DecodeInt64(v, &s->Took, "Stats.tookNs")); break;
      // An unknown member is passed over, so documents with extra members still load.
      default: break;
    }
  }
  return {};
}

void WriteJSON(base::JsonWriter& w, const USNState& s) {
  w.BeginObject()
      .Member("volume", s.Volume)
      .Member("journalId", s.JournalID)
      .Member("nextUsn", s.NextUSN)
      .Key("roots")
      .BeginArray();
  // An empty list writes no strings between BeginArray and EndArray and so comes out as [], not
  // null.
  for (const std::string& r : s.Roots) w.String(r);
  w.EndArray().EndObject();
}

base::Error DecodeJSON(const json& j, USNState* s) {
  RETURN_IF_ERROR(checkObject(j, "scan.USNState"));
  if (j.is_null()) return {};
  static const char* const kNames[] = {"volume", "journalId", "nextUsn", "roots"};
  for (const auto& [key, v] : j.items()) {
    switch (base::FieldIndex(key, kNames)) {
      case 0: RETURN_IF_ERROR(base::DecodeString(v, &s->Volume, "USNState.volume")); break;
      // The journal id uses the full unsigned 64-bit range, unlike NextUSN, which is signed;
      // decoding it as an int64 would lose ids from 2^63 up.
      case 1: RETURN_IF_ERROR(base::DecodeUint64(v, &s->JournalID, "USNState.journalId")); break;
      case 2: RETURN_IF_ERROR(base::DecodeInt64(v, &s->NextUSN, "USNState.nextUsn")); break;
      case 3: RETURN_IF_ERROR(base::DecodeStrings(v, &s->Roots, "USNState.roots")); break;
      default: break;
    }
  }
  return {};
}

}  // namespace trawld::scan
