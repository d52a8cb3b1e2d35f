#include "platform/workmem.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "platform/sys.h"

namespace hs {

namespace {

// Gives the advice for the whole huge pages among [p, p + n), if there are any.
void AdviseWholeHugePages(void* p, size_t n, int advice) {
  const uintptr_t low = HugePageUp(reinterpret_cast<uintptr_t>(p));
  const uintptr_t high = HugePageDown(reinterpret_cast<uintptr_t>(p) + n);
  if (high > low) g_sys.advise(reinterpret_cast<void*>(low), high - low, advice);
}

}  // namespace

void AdviseHugePages(void* p, size_t n) {
  AdviseWholeHugePages(p, n, MADV_HUGEPAGE);
}

void* AllocateHugeAligned(size_t bytes) {
  const size_t rounded = HugePageUp(bytes);
  if (rounded < bytes) return nullptr;
  void* p = std::aligned_alloc(kHugePage, rounded);
  // Before anything is written to it: a list that grows copies its items in at once.
  if (p != nullptr) AdviseHugePages(p, rounded);
  return p;
}

void FreeHugeAligned(void* p) {
  std::free(p);
}

void GiveBack(void* p, size_t n) {
  AdviseWholeHugePages(p, n, MADV_DONTNEED);
}

void BackForWriting(void* p, size_t n) {
  // Whole pages only: the first of an allocation holds the allocator's own words, which
  // it has written.
  constexpr uintptr_t kPage = 4096;
  const uintptr_t low = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t high = (reinterpret_cast<uintptr_t>(p) + n) & ~(kPage - 1);
  if (high > low) g_sys.advise(reinterpret_cast<void*>(low), high - low, MADV_POPULATE_WRITE);
}

}  // namespace hs
