#include "platform/window.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "base/messages.h"
#include "base/retry.h"
#include "platform/provide.h"
#include "platform/sys.h"

namespace hs {

unsigned char* g_window = nullptr;

namespace {

constexpr uint64_t kPages = kWindowSize / kHostPage;

struct Allocation {
  uint64_t size;                // bytes, a whole number of host pages
  RegionType type;              // kPrivate or kMapped
  bool read_only;               // views only
  std::vector<bool> committed;  // private memory only: one flag per host page
  uint64_t End(Addr base) const { return uint64_t{base} + size; }
};

using Table = std::map<Addr, Allocation>;
Table g_allocations;  // by base address

// The table's entry for a new allocation (for private memory with a flag per host page,
// committed or not), made before anything is reserved, committed or mapped: when the
// process has no memory left for it, the call fails as the system's own would, with
// ENOMEM, and nothing has changed. The node is empty then.
Table::node_type NewEntry(Addr base, uint64_t size, RegionType type, bool read_only,
                          bool committed = false) {
  try {
    Table one;
    const uint64_t pages = type == RegionType::kPrivate ? size / kHostPage : 0;
    one.try_emplace(base, Allocation{size, type, read_only, std::vector<bool>(pages, committed)});
    return one.extract(base);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return {};
  }
}

// One bit per host page of the window: accessible for reading, and for writing.
std::vector<uint64_t> g_readable(kPages / 64);
std::vector<uint64_t> g_writable(kPages / 64);

// Host memory behind private commitments comes in blocks of 2 MB where it can, so that
// the system can back it with huge pages: a database's areas are read and written all
// over, and with small pages every first touch of 4 KB is a fault of its own and every
// access risks a translation miss. The first commitment in a block that nothing of the
// table uses maps the whole block read-write (with huge pages asked for when the block
// continues committed memory); later commitments in a backed block take their part of
// it without a call. The table alone says what is committed: the memory of a backed
// block outside the table has never been touched since the block was mapped, so it
// reads as zero when it is handed out. Any other change to a block (a release, a view)
// ends its backing; the rest of its memory stays mapped but is only ever handed out
// again by a fresh mapping.
constexpr uint64_t kBlock = uint64_t{1} << 21;
constexpr uint64_t kBlocks = kWindowSize / kBlock;
std::vector<bool> g_backed(kBlocks);       // spare memory may be handed out without a call
std::vector<bool> g_ever_backed(kBlocks);  // mapped by a block commitment: for ResetWindow
std::vector<bool> g_provided(kBlocks);     // handed to the provider while backed

uint64_t RoundUp(uint64_t v, uint64_t unit) {
  return (v + unit - 1) / unit * unit;
}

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
  auto it = g_allocations.upper_bound(static_cast<Addr>(address));
  if (it == g_allocations.begin()) return g_allocations.end();
  --it;
  return address < it->second.End(it->first) ? it : g_allocations.end();
}

// Whether any allocation touches [low, high).
bool InUse(uint64_t low, uint64_t high) {
  if (Holding(low) != g_allocations.end()) return true;
  auto next = g_allocations.upper_bound(static_cast<Addr>(low));
  return next != g_allocations.end() && next->first < high;
}

// The blocks that [low, high) touches.
uint64_t FirstBlock(uint64_t low) {
  return low / kBlock;
}
uint64_t EndBlock(uint64_t high) {
  return (high + kBlock - 1) / kBlock;
}

void EndBacking(uint64_t low, uint64_t high) {
  for (uint64_t b = FirstBlock(low); b < EndBlock(high); ++b) g_backed[b] = g_provided[b] = false;
}

// A block that could not be provided is not asked for again by each commitment below it.
uint64_t g_refused_block = 0;

// Maps the block b ahead of an area that grows into it, if nothing of the window is
// there, and has it backed by the provider while the area fills the block below: the
// commitments that reach it later take their part without a call, and the memory is
// backed by then.
void ProvideBlock(uint64_t b) {
  if (b >= kBlocks || g_backed[b] || b == g_refused_block || InUse(b * kBlock, (b + 1) * kBlock)) {
    return;
  }
  const int saved = errno;  // a failure here is no failure of the commitment
  void* p = g_sys.provide(HostPtr(static_cast<Addr>(b * kBlock)), kBlock);
  if (p == HostPtr(static_cast<Addr>(b * kBlock))) {
    g_sys.advise(p, kBlock, MADV_HUGEPAGE);
    g_backed[b] = g_ever_backed[b] = g_provided[b] = true;
    Provide(p, kBlock);
  } else {
    g_refused_block = b;
  }
  errno = saved;
}

// Fresh zero-filled read-write host memory for the commitment [address, address + size):
// from the backed blocks that hold it, by mapping the free blocks around it, or by a
// mapping of its own. The first block, which holds the never-used first granule, is
// never backed. Memory committed in part asks for no huge pages.
bool CommitHost(Addr address, uint64_t size, bool in_part) {
  const uint64_t first = FirstBlock(address);
  const uint64_t end = EndBlock(uint64_t{address} + size);
  bool all_backed = true;
  bool any_backed = false;
  for (uint64_t b = first; b < end; ++b) {
    all_backed = all_backed && g_backed[b];
    any_backed = any_backed || g_backed[b];
  }
  if (all_backed) return true;
  if (first > 0 && !any_backed && !InUse(first * kBlock, end * kBlock)) {
    void* p = g_sys.commit(HostPtr(static_cast<Addr>(first * kBlock)), (end - first) * kBlock);
    if (p == HostPtr(static_cast<Addr>(first * kBlock))) {
      // Huge pages only where the memory just below is committed: there a run of
      // commitments, such as an area growing page by page, goes on. A lone commitment
      // (a header, a page table) would hold a whole huge page for a few pages.
      if (!in_part && Accessible(address - ALLOC_GRANULE, ALLOC_GRANULE, true)) {
        g_sys.advise(p, (end - first) * kBlock, MADV_HUGEPAGE);
      }
      for (uint64_t b = first; b < end; ++b) g_backed[b] = g_ever_backed[b] = true;
      return true;
    }
    if (p != MAP_FAILED) return Fail(EADDRNOTAVAIL);
    return false;
  }
  void* p = g_sys.commit(HostPtr(address), size);
  if (p == MAP_FAILED || p != HostPtr(address)) {
    if (p != MAP_FAILED) errno = EADDRNOTAVAIL;
    return false;
  }
  return true;
}

// Reads length bytes of fd from offset into the window at address; false with errno
// set when the file has fewer.
bool ReadInto(Addr address, uint64_t length, int fd, int64_t offset) {
  if (g_sys.lseek(fd, offset, SEEK_SET) != offset) return errno == 0 ? Fail(EINVAL) : false;
  unsigned char* p = static_cast<unsigned char*>(HostPtr(address));
  uint64_t done = 0;
  while (done < length) {
    const ssize_t got = RetryOnEintr([&] { return g_sys.read(fd, p + done, length - done); });
    if (got < 0) return false;
    if (got == 0) return Fail(ENXIO);
    done += static_cast<uint64_t>(got);
  }
  return true;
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
    uint64_t run = page;
    while (run < last && a.committed[run]) ++run;
    uint64_t from = base + page * kHostPage;
    uint64_t to = base + run * kHostPage;
    EndBacking(from, to);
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
  // One block more than the window, so that the window can start on a block boundary and
  // database addresses on one lie on one in the host too.
  void* p = g_sys.reserve(kWindowSize + kBlock);
  if (p == MAP_FAILED || p == nullptr) {
    SystemErrorMessage("Cannot reserve the database address window");
  }
  const uintptr_t base = (reinterpret_cast<uintptr_t>(p) + kBlock - 1) / kBlock * kBlock;
  g_window = static_cast<unsigned char*>(p) + (base - reinterpret_cast<uintptr_t>(p));
}

bool Accessible(Addr low, uint64_t length, bool write) {
  if (length == 0) return true;
  const uint64_t end = uint64_t{low} + length;
  if (end > kWindowSize || g_window == nullptr) return false;
  const std::vector<uint64_t>& bits = write ? g_writable : g_readable;
  uint64_t page = low / kHostPage;
  const uint64_t last = (end - 1) / kHostPage;
  while (page <= last) {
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

Addr VmReserveAnywhere(uint64_t length) {
  EnsureWindow();
  if (length == 0) {
    Fail(EINVAL);
    return 0;
  }
  const uint64_t size = RoundUp(length, kHostPage);
  uint64_t candidate = ALLOC_GRANULE;
  for (const auto& [base, a] : g_allocations) {
    if (candidate + size <= base) break;
    candidate = std::max(candidate, RoundUp(a.End(base), ALLOC_GRANULE));
  }
  if (candidate + size > kWindowSize) {
    Fail(ENOMEM);
    return 0;
  }
  Table::node_type entry =
      NewEntry(static_cast<Addr>(candidate), size, RegionType::kPrivate, false);
  if (entry.empty()) return 0;
  g_allocations.insert(std::move(entry));
  return static_cast<Addr>(candidate);
}

bool VmAllocCommit(Addr address, uint64_t length, bool in_part) {
  EnsureWindow();
  const uint64_t size = RoundUp(length, kHostPage);
  if (length == 0 || address % ALLOC_GRANULE != 0 || address < ALLOC_GRANULE ||
      uint64_t{address} + size > kWindowSize) {
    return Fail(EINVAL);
  }
  if (InUse(address, uint64_t{address} + size)) return Fail(EADDRINUSE);
  Table::node_type entry = NewEntry(address, size, RegionType::kPrivate, false, true);
  if (entry.empty()) return false;
  if (!CommitHost(address, size, in_part)) return false;
  g_allocations.insert(std::move(entry));
  SetAccess(address, uint64_t{address} + size, true, true);
  return true;
}

void VmProvideAfter(Addr end) {
  // Only an area that has grown by a quarter block (not a header and its tables), and
  // only once its commitments reach the last backed block.
  constexpr uint64_t kGrown = kBlock / 4;
  const uint64_t b = EndBlock(end);
  if (g_window == nullptr || end < kGrown || b >= kBlocks || !g_backed[b - 1] ||
      !Accessible(end - kGrown, kGrown, true)) {
    return;
  }
  // The block that the area began in was mapped by its first commitment, in small pages
  // (a lone commitment asks for no huge ones): the rest of it is backed by the provider
  // too, instead of a fault for each page as the area fills it.
  if (!g_provided[b - 1] && end % kBlock != 0) {
    g_provided[b - 1] = true;
    Provide(HostPtr(static_cast<Addr>(end)), b * kBlock - end);
  }
  if (!g_backed[b]) ProvideBlock(b);
}

bool VmDecommit(Addr address, uint64_t length) {
  auto it = Holding(address);
  if (it == g_allocations.end() || it->second.type != RegionType::kPrivate) return Fail(EINVAL);
  Allocation& a = it->second;
  const uint64_t low = address / kHostPage * kHostPage;
  const uint64_t high =
      length == 0 ? a.End(it->first) : RoundUp(uint64_t{address} + length, kHostPage);
  if (high > a.End(it->first)) return Fail(EINVAL);
  return DecommitPages(a, it->first, low, high);
}

bool VmRelease(Addr address) {
  auto it = g_allocations.find(address);
  if (it == g_allocations.end() || it->second.type != RegionType::kPrivate) return Fail(EINVAL);
  if (!DecommitPages(it->second, address, address, it->second.End(address))) return false;
  g_allocations.erase(it);
  return true;
}

bool VmReleaseRun(Addr address, uint64_t length, uint64_t* end) {
  const auto first = g_allocations.find(address);
  const uint64_t limit = uint64_t{address} + length;
  auto it = first;
  uint64_t high = address;
  while (it != g_allocations.end() && it->first == high && high < limit &&
         it->second.type == RegionType::kPrivate) {
    high = it->second.End(it->first);
    ++it;
  }
  if (it == first) return Fail(EINVAL);
  // Reserved pages among them are inaccessible already: mapped so again, nothing changes.
  EndBacking(address, high);
  if (g_sys.munmap(HostPtr(address), high - address) != 0) return false;
  SetAccess(address, high, false, false);
  g_allocations.erase(first, it);
  *end = high;
  return true;
}

bool VmMapView(Addr address, uint64_t length, bool read_only, int fd, int64_t offset) {
  EnsureWindow();
  if (length == 0 || offset < 0) return Fail(EINVAL);
  const uint64_t end = uint64_t{address} + length;
  if (address % kHostPage != 0 || offset % kHostPage != 0 || length % kHostPage != 0 ||
      address < ALLOC_GRANULE || end > kWindowSize || InUse(address, end)) {
    return Fail(EADDRNOTAVAIL);
  }
  struct stat st;
  if (g_sys.fstat(fd, &st) != 0) return false;
  if (static_cast<uint64_t>(offset) + length > static_cast<uint64_t>(st.st_size)) {
    return Fail(ENXIO);
  }
  Table::node_type entry = NewEntry(address, length, RegionType::kMapped, read_only);
  if (entry.empty()) return false;
  EndBacking(address, end);
  // A read-only view maps the file. A copy-on-write view is private memory that holds
  // the file's bytes from the start: the collector writes into most pages of its source,
  // and one read of the range costs less than a fault and a page copy for each of them,
  // and lets the system use huge pages.
  void* p = read_only ? g_sys.mmap(HostPtr(address), length, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd,
                                   offset)
                      : g_sys.mmap(HostPtr(address), length, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (p == HostPtr(address) && !read_only) {
    // The provider backs the range from its top down, in huge pages while they are cheap,
    // while the read fills it from the bottom up.
    if (!ProvideInHugePages(p, length)) g_sys.advise(p, length, MADV_HUGEPAGE);
    if (!ReadInto(address, length, fd, offset)) p = MAP_FAILED;
    Withdraw(HostPtr(address), length);
  }
  if (p != HostPtr(address)) {
    int error = p == MAP_FAILED ? errno : EADDRNOTAVAIL;
    // A failed fixed mapping may have taken the reservation with it: put it back.
    g_sys.munmap(HostPtr(address), length);
    return Fail(error);
  }
  g_allocations.insert(std::move(entry));
  SetAccess(address, end, true, !read_only);
  return true;
}

bool VmUnmapView(Addr address) {
  auto it = g_allocations.find(address);
  if (it == g_allocations.end() || it->second.type != RegionType::kMapped) return Fail(EINVAL);
  const uint64_t size = it->second.size;
  EndBacking(address, uint64_t{address} + size);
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
  const bool committed = a.committed[first];
  while (page < a.committed.size() && a.committed[page] == committed) ++page;
  *info = RegionInfo{base, it->first, (page - first) * kHostPage,
                     committed ? RegionState::kCommitted : RegionState::kReserved,
                     RegionType::kPrivate};
  return true;
}

void ResetWindow() {
  for (auto& [base, a] : g_allocations) {
    g_sys.munmap(HostPtr(base), a.size);
    SetAccess(base, a.End(base), false, false);
  }
  g_allocations.clear();
  g_refused_block = 0;
  for (uint64_t b = 0; b < kBlocks; ++b) {
    if (g_ever_backed[b]) g_sys.munmap(HostPtr(static_cast<Addr>(b * kBlock)), kBlock);
    g_backed[b] = g_ever_backed[b] = g_provided[b] = false;
  }
}

}  // namespace hs
