// The room of the passes' large work lists.
#include "platform/workmem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace hs {
namespace {

// A large list begins on a huge page, keeps its items as it moves into larger room, and
// small room stays the standard allocator's (no huge page taken for a few items).
TEST(WorkMemory, LargeListsBeginOnAHugePageAndKeepTheirItems) {
  std::vector<uint32_t, HugePageAllocator<uint32_t>> v;
  for (uint32_t i = 0; i < 1000; ++i) v.push_back(i);
  EXPECT_LT(sizeof(uint32_t) * v.capacity(), kHugePage);
  v.reserve(3 * kHugePage / sizeof(uint32_t));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % kHugePage, 0u);
  for (uint32_t i = 1000; i < v.capacity(); ++i) v.push_back(i);
  for (uint32_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i);
  v.push_back(0);  // grows again, into new aligned room
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % kHugePage, 0u);
  EXPECT_EQ(v[v.size() - 2], v.size() - 2);
}

}  // namespace
}  // namespace hs
