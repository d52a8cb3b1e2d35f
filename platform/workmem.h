// The passes' own large tables in host memory (the sharing pass's entries, the bitmaps of
// the objects met): asked to be backed by huge pages. Such a table is written all over
// once; on a virtual machine a fault for each small page of fresh memory costs more than
// the writes themselves, and a huge page takes one fault for 512 of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace hs {

// Room of a large list begins on a huge page (and ends on one), and is asked to be backed
// by huge pages before anything is written to it; smaller room is the standard
// allocator's. A block from malloc begins past a header, inside a huge page that it does
// not fill: that head would be backed a small page at a time.
void* AllocateHugeAligned(size_t bytes);  // null when none is left
void FreeHugeAligned(void* p);
constexpr size_t kHugePage = size_t{1} << 21;  // also the room from which a list is aligned
// a rounded up, and down, to a huge page.
constexpr uintptr_t HugePageUp(uintptr_t a) {
  return (a + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
}
constexpr uintptr_t HugePageDown(uintptr_t a) {
  return a & ~uintptr_t{kHugePage - 1};
}

template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    if (sizeof(T) * n < kHugePage) return std::allocator<T>().allocate(n);
    void* p = AllocateHugeAligned(sizeof(T) * n);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (sizeof(T) * n < kHugePage) {
      std::allocator<T>().deallocate(p, n);
    } else {
      FreeHugeAligned(p);
    }
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

// A hint for the bytes [p, p + n) of an allocation not yet written: the whole huge pages
// among them are backed by huge pages when first written. Does nothing for a short range
// and when the system says no.
void AdviseHugePages(void* p, size_t n);

// Backs [p, p + n), fresh zeroed memory of a table whose words are read before they are
// written, now and for writing. Otherwise each page read first is mapped as the system's
// shared page of zeroes and copied when first written, and with the run's other threads
// about, that copy has every processor that ran them drop its cached translations: two
// faults and a round of interrupts a page. A hint: when the system says no, the table is
// backed as it is touched.
void BackForWriting(void* p, size_t n);

// Gives the whole huge pages among [p, p + n), memory of a table that the run does not
// read again, back to the system: the memory that the run touches next can be these pages,
// which the host still backs, instead of fresh ones. They read as zero when next touched.
// A hint: when the system says no, the pages stay.
void GiveBack(void* p, size_t n);

}  // namespace hs
