// The 32-bit address window.
//
// Databases live at fixed 32-bit addresses. The program reserves one 4 GiB range of
// its own virtual memory and places database address a at window base + a, so that
// databases never collide with anything else the process maps. This file is the only
// place where a database address becomes a host pointer.
//
// On top of the reservation it keeps a table of allocations, as the virtual-memory
// service of the databases' home platform does: private memory reserved and committed
// at an allocation base, and file views. The table answers what a region query asks
// and decides whether a commit or a view can land at exactly the asked address.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/prefetch.h"

namespace hs {

static_assert(std::endian::native == std::endian::little,
              "database words are little-endian and are read in place");

using Word = uint32_t;  // one word of a database
using Addr = uint32_t;  // a database address

constexpr uint64_t kWindowSize = uint64_t{1} << 32;
constexpr uint32_t kHostPage = 4096;  // unit of commitment and protection
// Memory at fixed addresses is committed in granules of 64 KB, each an allocation of its
// own at a 64 KB boundary; the same 64 KB is the rounding unit of the mapping fallback
// and the chunk of the positioned writes.
constexpr uint32_t ALLOC_GRANULE = 0x10000;

extern unsigned char* g_window;  // base of the reservation; set by EnsureWindow

// Reserves the window on first use. Every operation below that maps or commits
// memory calls it; address translation assumes it has run.
void EnsureWindow();

// Translation between database addresses and host pointers.
inline void* HostPtr(Addr a) {
  return g_window + a;
}
template <class T>
inline T* At(Addr a) {
  return reinterpret_cast<T*>(g_window + a);
}
inline Addr WindowAddr(const void* p) {
  return static_cast<Addr>(static_cast<const unsigned char*>(p) - g_window);
}
inline Word LoadWord(Addr a) {
  Word w;
  std::memcpy(&w, g_window + a, sizeof w);
  return w;
}
inline void StoreWord(Addr a, Word w) {
  std::memcpy(g_window + a, &w, sizeof w);
}
// A hint that the word at a is about to be read and written; a is not checked, and
// nothing happens when it is not accessible.
inline void PrefetchWord(Addr a) {
  PrefetchLine(g_window + a);
}

// Whether every byte of [low, low + length) is accessible memory of the window:
// readable, and for write also writable. Lengths are 64-bit so that a range that would
// run past the end of the window is simply false.
bool Accessible(Addr low, uint64_t length, bool write);

// --- Virtual memory of the window -------------------------------------------------
// Failing calls return false (or 0) and leave the reason in errno.

enum class RegionState { kFree, kReserved, kCommitted };
enum class RegionType { kNone, kPrivate, kMapped };

struct RegionInfo {
  Addr base;             // start of the host page holding the asked address
  Addr allocation_base;  // base of the allocation holding it (0 when free)
  uint64_t size;         // bytes from base to the end of the region of equal attributes
  RegionState state;
  RegionType type;
};

// Finds the lowest free range of length bytes at a granule boundary, above the first
// granule, reserves it as a private allocation and returns its base; 0 with ENOMEM
// when none is free.
Addr VmReserveAnywhere(uint64_t length);

// Reserves and commits a new private allocation of length bytes at exactly address,
// zero-filled and read-write. Fails with EINVAL for an address off a granule boundary
// or a range outside the window, and with EADDRINUSE when any of it is in use.
// Memory that is written all through (an area that grows, a region read whole) may be
// backed by huge pages where it continues committed memory; with in_part, memory of
// which only some bytes will be written (a view's fallback for pages smaller than a
// granule) never is, or each of its huge pages would hold a few bytes of a file.
bool VmAllocCommit(Addr address, uint64_t length, bool in_part = false);
// The caller has committed an area up to end and goes on filling it upward: the 2 MB
// block after it is mapped ahead and backed by the provider of fresh memory
// (platform/provide.h) while the area fills the block below, so that later commitments
// there need no call and find their memory backed. Only for memory that will be written:
// a provided block is touched whether or not the area reaches it. The rest of the block
// that the area has reached is backed by the provider too, once (the block an area
// begins in is mapped by its first commitment, without huge pages). Nothing is done
// unless the area has grown by a quarter block and reaches into the last block backed;
// the next block only when it is free; a failure only leaves the next commitment to map
// its block itself.
void VmProvideAfter(Addr end);

// Decommits the host pages of private memory that [address, address + length)
// touches; they stay reserved. Fails with EINVAL outside a private allocation.
bool VmDecommit(Addr address, uint64_t length);

// Releases the whole private allocation whose base is address.
bool VmRelease(Addr address);
// Releases, as VmRelease would one by one, the private allocations that lie back to back
// from address (the base of the first) and begin below address + length, each whole, with
// one call to the system: a database's pages are allocations of their own, and a call
// for each (with the flush of the translations that every other thread of the process
// waits for) cost a collection some 10 ms. Sets *end to the end of the last one released.
// Fails with EINVAL when address is the base of no private allocation.
bool VmReleaseRun(Addr address, uint64_t length, uint64_t* end);

// Maps length bytes of fd from offset at exactly address: read-only, or copy-on-write
// (the process may write; nothing reaches the file). Fails with EADDRNOTAVAIL when the
// view cannot be placed there (range in use, outside the window, or not aligned to host
// pages), and with ENXIO when the range runs past the end of the file, since touching
// such a page would fault instead of failing here.
bool VmMapView(Addr address, uint64_t length, bool read_only, int fd, int64_t offset);

// Unmaps the view whose base is address.
bool VmUnmapView(Addr address);

// Describes the region that holds address. Fails with EINVAL outside the window.
bool VmQuery(Addr address, RegionInfo* info);

// Releases every allocation and view and forgets them: the window is as new.
void ResetWindow();

}  // namespace hs
