// Search results: Hit (one row) and Result (a page with its totals), and
// their JSON forms. Index::Search produces them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_writer.h"

namespace trawld::index {

// One result row; JSON keys in comments.
struct Hit {
  std::string Path;   // "path"
  std::string Name;   // "name": the last element of Path
  int64_t Size = 0;   // "size"
  int64_t Mtime = 0;  // "mtime": milliseconds since the epoch
  std::string Ext;    // "ext": lower case without dot; empty when none
  bool Dir = false;   // "dir"
};

// One page of results; JSON keys in comments.
struct Result {
  int64_t Total = 0;       // "total": records that match
  int64_t Returned = 0;    // "returned": hits in Hits
  int64_t Offset = 0;      // "offset": the offset applied
  bool Truncated = false;  // "truncated": more matches follow this page
  bool Indexing = false;   // "indexing", left out when false: a scan is running
  int64_t TookNanos = 0;   // "tookNs"
  std::vector<Hit> Hits;   // "hits": never null
};

void WriteJSON(base::JsonWriter& w, const Hit& h);
void WriteJSON(base::JsonWriter& w, const Result& r);

}  // namespace trawld::index
