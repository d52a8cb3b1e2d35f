/*
 * Manages database memory inside one reserved range of host addresses, the window, in whole host
 * pages. Private memory and file views are recorded by base address, and two bit tables say which
 * pages may be read or written. A call that maps or unmaps changes these records only after the
 * system call has succeeded, so they keep describing what is really mapped. Queries read the
 * records alone. Failures come back as false or address 0 with errno set.
 */
#include "store/window.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "driver/messages.h"
#include "store/sys.h"

namespace hs {

// Null until the window is reserved. ResetWindow leaves it set, so the reservation is made once
// and used again.
unsigned char* g_window = nullptr;

namespace {

constexpr uint64_t kPages = kWindowSize / kHostPage;

// The base is the map's key and not stored here. End adds in 64 bits so that the sum cannot wrap
// in an Addr.
struct Allocation {
  uint64_t size;                // bytes, a whole number of host pages
  RegionType type;              // kPrivate or kMapped
  bool read_only;               // views only
  std::vector<bool> committed;  // private memory only: one flag per host page
  uint64_t End(Addr base) const { return uint64_t{base} + size; }
};

// Entries never overlap: a new one goes into a gap or is refused by InUse. Holding depends on
// this, as it looks at one entry only.
std::map<Addr, Allocation> g_allocations;  // by base address

// One bit per host page of the window: accessible for reading, and for writing.
std::vector<uint64_t> g_readable(kPages / 64);
// Accessible consults these bits and not g_allocations, so each change of a mapping must also go
// through SetAccess.
std::vector<uint64_t> g_writable(kPages / 64);

uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Both bounds must be multiples of the host page: the divisions round down, so a partial last page
// would keep its old bits. Page 70 is bit 6 of element 1.
void SetAccess(uint64_t low, uint64_t high, bool readable, bool writable) {
  for (uint64_t page = low / kHostPage; page < high / kHostPage; ++page) {
    uint64_t bit = uint64_t{1} << (page % 64);
    if (readable) {
      g_readable[page / 64] |= bit;
    } else {
      g_readable[page / 64] &= ~bit;
    }
    if (writable) {
      g_writable[page / 64] |= bit;
    } else {
      g_writable[page / 64] &= ~bit;
    }
  }
}

bool Fail(int error) {
  errno = error;
  return false;
}

// The allocation that holds address, or end().
std::map<Addr, Allocation>::iterator Holding(uint64_t address) {
  // The entry before the first base above address is the only one that can hold it; a base equal
  // to address counts as holding it.
  auto it = g_allocations.upper_bound(static_cast<Addr>(address));
  if (it == g_allocations.begin()) return g_allocations.end();
  --it;
  return address < it->second.End(it->first) ? it : g_allocations.end();
}

// Whether any allocation touches [low, high).
bool InUse(uint64_t low, uint64_t high) {
  // An overlap either covers low or begins after low and below high. An allocation that begins
  // exactly at high does not count.
  if (Holding(low) != g_allocations.end()) return true;
  auto next = g_allocations.upper_bound(static_cast<Addr>(low));
  return next != g_allocations.end() && next->first < high;
}

// Gives committed pages [low, high) of a private allocation back to the reservation.
bool DecommitPages(Allocation& a, Addr base, uint64_t low, uint64_t high) {
  uint64_t page = (low - base) / kHostPage;
  const uint64_t last = (high - base) / kHostPage;
  while (page < last) {
    if (!a.committed[page]) {
      ++page;
      continue;
    }
    // Each run of committed pages takes one system call: flags 0 1 1 0 1 give one call for pages 1
    // and 2 and one for page 4.
    uint64_t run = page;
    while (run < last && a.committed[run]) ++run;
    uint64_t from = base + page * kHostPage;
    uint64_t to = base + run * kHostPage;
    // If a later run fails, the earlier ones are already given back and recorded as such, so a
    // repeated call goes on from there.
    if (g_sys.munmap(HostPtr(static_cast<Addr>(from)), to - from) != 0) return false;
    for (uint64_t p = page; p < run; ++p) a.committed[p] = false;
    SetAccess(from, to, false, false);
    page = run;
  }
  return true;
}

}  // namespace

void EnsureWindow() {
  if (g_window != nullptr) return;
  void* p = g_sys.reserve(kWindowSize);
  if (p == MAP_FAILED || p == nullptr) {
    SystemErrorMessage("Cannot reserve the database address window");
  }
  g_window = static_cast<unsigned char*>(p);
}

bool Accessible(Addr low, uint64_t length, bool write) {
  if (length == 0) return true;
  const uint64_t end = uint64_t{low} + length;
  if (end > kWindowSize || g_window == nullptr) return false;
  const std::vector<uint64_t>& bits = write ? g_writable : g_readable;
  uint64_t page = low / kHostPage;
  // Taken from end - 1, so that a range ending on a page boundary does not bring in the page after
  // it.
  const uint64_t last = (end - 1) / kHostPage;
  while (page <= last) {
    // A whole element is tested at once when at least 64 pages remain, last included: page 64 with
    // last 127 gives exactly 63.
    if (page % 64 == 0 && last - page >= 63) {
      if (bits[page / 64] != ~uint64_t{0}) return false;
      page += 64;
      continue;
    }
    if ((bits[page / 64] >> (page % 64) & 1) == 0) return false;
    ++page;
  }
  return true;
}

// Makes no system call beyond reserving the window: the new pages are only recorded, uncommitted
// and inaccessible. 0 can mean failure because the search starts at kGranule.
Addr VmReserveAnywhere(uint64_t length) {
  EnsureWindow();
  if (length == 0) {
    Fail(EINVAL);
    return 0;
  }
  const uint64_t size = RoundUp(length, kHostPage);
  uint64_t candidate = kGranule;
  // First fit: bases come in ascending order, and the candidate moves to the next granule past
  // each allocation that leaves too small a gap before it.
  for (const auto& [base, a] : g_allocations) {
    if (candidate + size <= base) break;
    candidate = std::max(candidate, RoundUp(a.End(base), kGranule));
  }
  if (candidate + size > kWindowSize) {
    Fail(ENOMEM);
    return 0;
  }
  g_allocations[static_cast<Addr>(candidate)] =
      Allocation{size, RegionType::kPrivate, false, std::vector<bool>(size / kHostPage, false)};
  return static_cast<Addr>(candidate);
}

bool VmAllocCommit(Addr address, uint64_t length) {
  EnsureWindow();
  const uint64_t size = RoundUp(length, kHostPage);
  if (length == 0 || address % kGranule != 0 || address < kGranule ||
      uint64_t{address} + size > kWindowSize) {
    return Fail(EINVAL);
  }
  if (InUse(address, uint64_t{address} + size)) return Fail(EADDRINUSE);
  void* p = g_sys.commit(HostPtr(address), size);
  // Only the exact address will do. When the system reports success elsewhere it sets no error, so
  // errno is set here.
  if (p == MAP_FAILED || p != HostPtr(address)) {
    if (p != MAP_FAILED) errno = EADDRNOTAVAIL;
    return false;
  }
  g_allocations[address] =
      Allocation{size, RegionType::kPrivate, false, std::vector<bool>(size / kHostPage, true)};
  SetAccess(address, uint64_t{address} + size, true, true);
  return true;
}

bool VmDecommit(Addr address, uint64_t length) {
  auto it = Holding(address);
  if (it == g_allocations.end() || it->second.type != RegionType::kPrivate) return Fail(EINVAL);
  Allocation& a = it->second;
  // The range is widened to whole pages, whose contents are lost entirely: with 4 KB pages,
  // address 0x11800 and length 0x1000 cover 0x11000 to 0x13000. Length 0 reaches to the
  // allocation's end.
  const uint64_t low = address / kHostPage * kHostPage;
  const uint64_t high = length == 0 ? a.End(it->first) : RoundUp(uint64_t{address} + length, kHostPage);
  if (high > a.End(it->first)) return Fail(EINVAL);
  return DecommitPages(a, it->first, low, high);
}

bool VmRelease(Addr address) {
  auto it = g_allocations.find(address);
  if (it == g_allocations.end() || it->second.type != RegionType::kPrivate) return Fail(EINVAL);
  // The record goes only when all pages are given back; after a failure the allocation is still
  // known and can be released again.
  if (!DecommitPages(it->second, address, address, it->second.End(address))) return false;
  g_allocations.erase(it);
  return true;
}

bool VmMapView(Addr address, uint64_t length, bool read_only, int fd, int64_t offset) {
  EnsureWindow();
  if (length == 0 || offset < 0) return Fail(EINVAL);
  const uint64_t end = uint64_t{address} + length;
  // Nothing is rounded here, and the address needs host page alignment only, not a granule as in
  // VmAllocCommit.
  if (address % kHostPage != 0 || offset % kHostPage != 0 || length % kHostPage != 0 ||
      address < kGranule || end > kWindowSize || InUse(address, end)) {
    return Fail(EADDRNOTAVAIL);
  }
  struct stat st;
  if (g_sys.fstat(fd, &st) != 0) return false;
  // Mapping past the file's end could succeed, but touching a page wholly beyond it would raise
  // SIGBUS.
  if (static_cast<uint64_t>(offset) + length > static_cast<uint64_t>(st.st_size)) {
    return Fail(ENXIO);
  }
  const int prot = read_only ? PROT_READ : PROT_READ | PROT_WRITE;
  // MAP_FIXED replaces whatever is mapped there, so the InUse check must come first. With
  // MAP_PRIVATE, writes to the view stay in memory and do not reach the file.
  void* p = g_sys.mmap(HostPtr(address), length, prot, MAP_PRIVATE | MAP_FIXED, fd, offset);
  if (p != HostPtr(address)) {
    int error = p == MAP_FAILED ? errno : EADDRNOTAVAIL;
    // A failed fixed mapping may have taken the reservation with it: put it back.
    g_sys.munmap(HostPtr(address), length);
    return Fail(error);
  }
  g_allocations[address] = Allocation{length, RegionType::kMapped, read_only, {}};
  SetAccess(address, end, true, !read_only);
  return true;
}

bool VmUnmapView(Addr address) {
  auto it = g_allocations.find(address);
  if (it == g_allocations.end() || it->second.type != RegionType::kMapped) return Fail(EINVAL);
  const uint64_t size = it->second.size;
  if (g_sys.munmap(HostPtr(address), size) != 0) return false;
  SetAccess(address, uint64_t{address} + size, false, false);
  g_allocations.erase(it);
  return true;
}

bool VmQuery(Addr address, RegionInfo* info) {
  if (g_window == nullptr) return Fail(EINVAL);
  const Addr base = address / kHostPage * kHostPage;
  auto it = Holding(base);
  if (it == g_allocations.end()) {
    auto next = g_allocations.upper_bound(base);
    // A free region is reported from the page asked about, not from where the gap begins, up to
    // the next allocation or the window's end.
    uint64_t end = next == g_allocations.end() ? kWindowSize : next->first;
    *info = RegionInfo{base, 0, end - base, RegionState::kFree, RegionType::kNone};
    return true;
  }
  const Allocation& a = it->second;
  if (a.type == RegionType::kMapped) {
    *info = RegionInfo{base, it->first, a.End(it->first) - base, RegionState::kCommitted,
                       RegionType::kMapped};
    return true;
  }
  const uint64_t first = (base - it->first) / kHostPage;
  uint64_t page = first;
  // The region reported is the run of pages in the same state from this one on: flags 1 1 0 asked
  // at page 1 give one committed page. Views have no flags, so they must be answered before this.
  const bool committed = a.committed[first];
  while (page < a.committed.size() && a.committed[page] == committed) ++page;
  *info = RegionInfo{base, it->first, (page - first) * kHostPage,
                     committed ? RegionState::kCommitted : RegionState::kReserved,
                     RegionType::kPrivate};
  return true;
}

void ResetWindow() {
  for (auto& [base, a] : g_allocations) {
    // Frees views and private memory alike, uncommitted pages included, without looking at the
    // result.
    g_sys.munmap(HostPtr(base), a.size);
    SetAccess(base, a.End(base), false, false);
  }
  g_allocations.clear();
}

}  // namespace hs
