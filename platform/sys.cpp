#include "platform/sys.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/threads.h"

namespace hs {
namespace {

int RealOpen(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

int RealDup(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void* RealReserve(size_t length) {
  return ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

void* RealCommit(void* address, size_t length) {
  return ::mmap(address, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                -1, 0);
}

// Releasing memory of the window replaces it by a fresh inaccessible mapping, so that
// the range stays reserved for the window and nothing else of the process lands there.
int RealMunmap(void* address, size_t length) {
  void* p = ::mmap(address, length, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? -1 : 0;
}

// A block mapped ahead of its use: where the mapping fails, the range is made reserved
// again (a failed fixed mapping may have taken the reservation with it).
void* RealProvide(void* address, size_t length) {
  void* p = RealCommit(address, length);
  if (p == MAP_FAILED) RealMunmap(address, length);
  return p;
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

int RealPopulate(void* address, size_t length) {
  return ::madvise(address, length, MADV_POPULATE_WRITE);
}

int RealSmallPagesOnly() {
  return ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

// A touch, not MADV_POPULATE_WRITE: a fault on a mapping of the thread's own holds none of
// the process's mapping locks, so a huge page that the host has taken back keeps no other
// thread waiting that changes its mappings meanwhile.
int64_t RealHugePageCost() {
  constexpr size_t kHuge = size_t{2} << 20;
  void* block = ::mmap(nullptr, 2 * kHuge, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) return -1;
  auto* page = reinterpret_cast<volatile unsigned char*>(
      (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1));
  int64_t cost = -1;
  if (::madvise(const_cast<unsigned char*>(page), kHuge, MADV_HUGEPAGE) == 0) {
    const int64_t begun = ThreadCpuNs();
    *page = 1;
    cost = ThreadCpuNs() - begun;
  }
  ::munmap(block, 2 * kHuge);
  return cost;
}

}  // namespace

constexpr SysCalls kRealSysCallsInit = {
    .open = RealOpen,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .lseek = ::lseek,
    .fstat = ::fstat,
    .dup = RealDup,
    .fchmod = ::fchmod,
    .fchown = ::fchown,
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .sync_range = ::sync_file_range,
    .pwrite = ::pwrite,
    .stat = ::stat,
    .lstat = ::lstat,
    .readlink = ::readlink,
    .remove = ::remove,
    .rename = ::rename,
    .opendir = ::opendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .getcwd = ::getcwd,
    .reserve = RealReserve,
    .mmap = ::mmap,
    .commit = RealCommit,
    .munmap = RealMunmap,
    .advise = ::madvise,
    .provide = RealProvide,
    .populate = RealPopulate,
    .small_pages_only = RealSmallPagesOnly,
    .huge_page_cost = RealHugePageCost,
    .malloc = ::malloc,
    .free = ::free,
};

const SysCalls kRealSysCalls = kRealSysCallsInit;
constinit SysCalls g_sys = kRealSysCallsInit;

}  // namespace hs
