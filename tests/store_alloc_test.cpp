#include <gtest/gtest.h>

#include "platform/primitives.h"
#include "store/format.h"
#include "store/store.h"
#include "tests/support/capture.h"
#include "tests/support/store_probe.h"

namespace hs {
namespace {

// The allocation of the target that a test copies into.
TargetAllocation g_alloc;

constexpr Addr P = 0x4400000;  // pointer of the areas as the target was opened
constexpr int32_t kUnit = 0x10000;

// A hand-made target header whose m and i areas are empty at P and at P + 0x800000,
// each `units` pages long.
DatabaseHeader* Target(int32_t units, int32_t page_size = kUnit) {
  DatabaseHeader* h = test::ScratchHeader();
  h->page_size = page_size;
  const int64_t unit = page_size != 0 ? page_size : DEFAULT_PAGE_SIZE;
  h->m_area.bottom = h->m_area.pointer = P;
  h->m_area.top = P + static_cast<Addr>(units * unit);
  h->i_area.bottom = h->i_area.pointer = P + 0x800000;
  h->i_area.top = P + 0x800000 + static_cast<Addr>(units * unit);
  g_alloc = TargetAllocation{};
  return h;
}

TEST(StoreAlloc, WorkedExample) {
  DatabaseHeader* h = Target(4);
  EXPECT_EQ(g_alloc.AllocMutable(h, 2), P + 4);
  EXPECT_EQ(h->m_area.pointer, P + 0x10000);
  EXPECT_TRUE(Accessible(P, 0x10000, true));
  EXPECT_FALSE(Accessible(P + 0x10000, 1, false));
  EXPECT_EQ(g_alloc.AllocMutable(h, 5), P + 16);
  EXPECT_EQ(h->m_area.pointer, P + 0x10000);
  // 16,384 - 3 - 6 = 16,375 words are left; an object that needs exactly those takes
  // them without an extension, and the next one starts on the new page.
  EXPECT_EQ(g_alloc.AllocMutable(h, 16374), P + 40);
  EXPECT_EQ(h->m_area.pointer, P + 0x10000);
  EXPECT_EQ(g_alloc.AllocMutable(h, 0), P + 0x10000 + 4);
  EXPECT_EQ(h->m_area.pointer, P + 0x20000);
  // The i area has its own counter and pointer.
  EXPECT_EQ(h->i_area.pointer, P + 0x800000);
  EXPECT_EQ(g_alloc.AllocImmutable(h, 1), P + 0x800000 + 4);
  EXPECT_EQ(h->i_area.pointer, P + 0x810000);
}

TEST(StoreAlloc, ObjectsLieBackToBackAcrossExtensions) {
  DatabaseHeader* h = Target(8);
  // 16,384 words per unit: after 16,000 the next object of 1,000 words spans the
  // 384 words left and a new unit, without a gap.
  const Addr first = g_alloc.AllocImmutable(h, 15999);
  const Addr second = g_alloc.AllocImmutable(h, 999);
  EXPECT_EQ(second, first + 4 * 15999 + 4);
  EXPECT_EQ(h->i_area.pointer, P + 0x800000 + 0x20000);
  // With 15,768 words left, an object of 40,001 words extends the area by the two units
  // that it lacks, in one step.
  const Addr big = g_alloc.AllocImmutable(h, 40000);
  EXPECT_EQ(big, second + 4 * 999 + 4);
  EXPECT_EQ(h->i_area.pointer, P + 0x800000 + 0x40000);
  EXPECT_TRUE(Accessible(P + 0x800000, 0x40000, true));
  EXPECT_EQ(LoadWord(big + 4 * 39999), 0u);  // fresh memory reads as zero
}

TEST(StoreAlloc, PageSizeZeroMeansTheDefaultUnit) {
  DatabaseHeader* h = Target(2, 0);
  EXPECT_EQ(g_alloc.AllocMutable(h, 0), P + 4);
  EXPECT_EQ(h->m_area.pointer, P + 0x10000);
}

TEST(StoreAlloc, GrowingToTopSucceedsAndOneUnitMoreEnds) {
  DatabaseHeader* h = Target(2);
  EXPECT_EQ(g_alloc.AllocMutable(h, 2 * 16384 - 1), P + 4);  // fills the area to its top exactly
  EXPECT_EQ(h->m_area.pointer, h->m_area.top);
  test::Outcome o = test::Capture([&] { g_alloc.AllocMutable(h, 0); });
  EXPECT_TRUE(o.ended);
  EXPECT_FALSE(o.aborted);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "\nNo more room for pages\n");
  EXPECT_EQ(h->m_area.pointer, h->m_area.top);
  EXPECT_TRUE(test::UsedRegions(h->m_area.top, uint64_t{h->m_area.top} + 0x100000).empty());
}

TEST(StoreAlloc, OversizedObjectEndsBeforeAnythingIsCommitted) {
  DatabaseHeader* h = Target(2);
  test::Outcome o = test::Capture([&] { g_alloc.AllocImmutable(h, 3 * 16384); });
  EXPECT_EQ(o.out, "\nNo more room for pages\n");
  EXPECT_EQ(h->i_area.pointer, h->i_area.bottom);
  EXPECT_TRUE(test::UsedRegions(h->i_area.bottom, h->i_area.top).empty());
}

TEST(StoreAlloc, MemoryInUseAtThePointerEnds) {
  DatabaseHeader* h = Target(4);
  ASSERT_EQ(MapZeroes(P + 0x10000, 1), 0);  // something else holds the second unit
  test::Outcome o = test::Capture([&] { g_alloc.AllocMutable(h, 20000); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("\nCannot map to address 04400000\n", 0), 0u) << o.err;
  EXPECT_EQ(h->m_area.pointer, P);
  // What the failed attempt committed is released again.
  EXPECT_FALSE(Accessible(P, 1, false));
}

}  // namespace
}  // namespace hs
