// Fuzz target: decodes arbitrary bytes as packed USN records, resolves them
// as an enumeration and applies them as journal changes to a small index.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/utf8.h"
#include "index/index.h"
#include "usn/build.h"
#include "usn/changes.h"
#include "usn/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trawld;
  auto [records, err] = usn::ParseRecords(std::span<const uint8_t>(data, size));
  for (const usn::Record& r : records) {
    if (!base::ValidUTF8(r.Name)) std::abort();  // surrogates and all become valid UTF-8
  }
  usn::ChangePaths paths = usn::PathsFromRecords(records, "C:\\");
  auto [items, counts] = usn::BuildItems(records, "C:\\", {"C:\\"}, {"build"});
  if (counts.Entries != static_cast<int64_t>(items.size())) std::abort();
  index::Index ix(platform::PathStyle::Windows);
  ix.AddRoot("C:\\");
  ix.AddBatch(items);
  usn::ApplyChanges(records, paths, ix, {"build"}, {"C:\\"});
  // The index stays consistent: every live path resolves to itself.
  const auto page = ix.DumpPageFrom(0, 1000, 0);
  for (const auto& e : page.entries) {
    if (!ix.Lookup(e.Path).second) std::abort();
  }
  return 0;
}
