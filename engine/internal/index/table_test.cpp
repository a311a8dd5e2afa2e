// The path table, exercised through an Index (whose records give the keys).
#include "index/table.h"

#include <gtest/gtest.h>

#include "index/index.h"

namespace trawld::index {
namespace {

// The limits are whole numbers: 16 slots take 11 entries, so 12 needs 32; 1024 slots would take
// only 716, while 2048 take 1433.
TEST(PathTableSizeTest, Sizing) {
  EXPECT_EQ(pathTable::newPathTable(0).slots().size(), 16u);
  EXPECT_EQ(pathTable::newPathTable(11).slots().size(), 16u);
  EXPECT_EQ(pathTable::newPathTable(12).slots().size(), 32u);
  EXPECT_EQ(pathTable::newPathTable(1024).slots().size(), 2048u);
}

// Appends records through the index, then drives a separate table of our
// own with their paths.
class PathTableTest : public testing::Test {
 protected:
  // The tests rely on the ids that follow from this order: file f0 has id 1, so id 5 is f4.
  PathTableTest() : ix(PathStyle::Windows) {
    ix.AddRoot("C:\\r");
    std::vector<AddItem> items;
    for (int i = 0; i < 3000; ++i) items.push_back({"C:\\r\\f" + std::to_string(i), {1, 1, 0644}, 0});
    ix.AddBatch(items);
  }
  Index ix;
};

// The growth check runs before the insert: at a count of 1433, 1433 * 10 + 10 = 14340 reaches 2048
// * 7 = 14336, and the slots double.
TEST_F(PathTableTest, GrowsAtThe1434thInsert) {
  base::WriterLock lock(ix.mu());
  pathTable t = pathTable::newPathTable(1024);
  for (int32_t id = 1; id <= 1433; ++id) ASSERT_TRUE(t.set(ix, ix.pathLocked(id), id));
  EXPECT_EQ(t.slots().size(), 2048u);
  EXPECT_EQ(t.count, 1433);
  EXPECT_TRUE(t.set(ix, ix.pathLocked(1434), 1434));
  EXPECT_EQ(t.slots().size(), 4096u);
  EXPECT_EQ(t.count, 1434);
  for (int32_t id = 1; id <= 1434; ++id) ASSERT_EQ(t.get(ix, ix.pathLocked(id)), id);
}

TEST_F(PathTableTest, RehashesAtThe513thRemoval) {
  base::WriterLock lock(ix.mu());
  pathTable t = pathTable::newPathTable(1024);
  for (int32_t id = 1; id <= 1000; ++id) ASSERT_TRUE(t.set(ix, ix.pathLocked(id), id));
  // 512 * 4 equals 2048 and does not exceed it, so these tombstones stay until the next removal.
  for (int32_t id = 1; id <= 512; ++id) ASSERT_EQ(t.remove(ix, ix.pathLocked(id)), id);
  EXPECT_EQ(t.tombs, 512);
  EXPECT_EQ(t.remove(ix, ix.pathLocked(513)), 513);
  EXPECT_EQ(t.tombs, 0);
  EXPECT_EQ(t.count, 1000 - 513);
  EXPECT_EQ(t.slots().size(), 2048u);
  // A negative slot would be a tombstone that survived the rehash.
  for (const int32_t v : t.slots()) EXPECT_GE(v, 0);
  EXPECT_EQ(t.get(ix, ix.pathLocked(1)), -1);
  EXPECT_EQ(t.get(ix, ix.pathLocked(600)), 600);
  EXPECT_EQ(t.remove(ix, ix.pathLocked(1)), -1);
}

TEST_F(PathTableTest, SetOverwritesAndLookupsFoldCase) {
  base::WriterLock lock(ix.mu());
  pathTable t = pathTable::newPathTable(16);
  EXPECT_TRUE(t.set(ix, ix.pathLocked(5), 5));
  EXPECT_FALSE(t.set(ix, "c:\\R\\F4", 5));  // the same key spelled differently
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(t.get(ix, "C:\\r\\f4"), 5);
}

TEST_F(PathTableTest, TombstonesReuseAndFullPassEnds) {
  base::WriterLock lock(ix.mu());
  // A table with no empty slot at all: only tombstones and live entries.
  largeVector<int32_t> slots(16, -1);
  // Slot 3 holds id 2, stored as id + 1. Wherever a probe starts, it must pass tombstones and wrap
  // to find it.
  slots[3] = 2 + 1;
  pathTable t;
  t.reset(slots);
  // Set after reset, which clears both counters. No tags were given, so the lookups compare the
  // live key directly until remove computes them.
  t.count = 1;
  t.tombs = 15;
  EXPECT_EQ(t.get(ix, "C:\\nowhere"), -1);
  EXPECT_EQ(t.get(ix, ix.pathLocked(2)), 2);
  EXPECT_EQ(t.remove(ix, "C:\\nowhere"), -1);
}

}  // namespace
}  // namespace trawld::index
