/*
 * Writes index statistics and dump rows as JSON objects through one chained call per value; the
 * key strings are the output format, so renaming a struct field leaves it unchanged but editing a
 * key does not.
 */
#include "index/types.h"

namespace trawld::index {

void WriteJSON(base::JsonWriter& w, const Stats& s) {
  w.BeginObject()
      .Member("entries", s.Entries)
      .Member("files", s.Files)
      .Member("dirs", s.Dirs)
      .Member("roots", s.Roots)
      .Member("nameBytes", s.NameBytes)
      .Member("records", s.Records)
      .Member("deleted", s.Deleted)
      .Member("builtAt", s.BuiltAt)
      .Member("generation", s.Generation)
      .EndObject();
}

void WriteJSON(base::JsonWriter& w, const DumpEntry& e) {
  w.BeginObject()
      .Member("path", e.Path)
      .Member("name", e.Name)
      .Member("size", e.Size)
      .Member("mtime", e.Mtime)
      .Member("ext", e.Ext)
      .Member("dir", e.Dir)
      .EndObject();
}

}  // namespace trawld::index
