// Probes of the address window and the system-call table for the store's tests.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "platform/window.h"
#include "store/format.h"

namespace hs::test {

// A region of the window that is not free, as VmQuery reports it.
struct UsedRegion {
  Addr base;
  uint64_t size;
  RegionType type;
};

// Every region of [low, high) that holds a view or private memory.
inline std::vector<UsedRegion> UsedRegions(Addr low = 0, uint64_t high = kWindowSize) {
  std::vector<UsedRegion> used;
  uint64_t a = low;
  while (a < high) {
    RegionInfo info;
    if (!VmQuery(static_cast<Addr>(a), &info)) break;
    if (info.state != RegionState::kFree) used.push_back({info.base, info.size, info.type});
    a = uint64_t{info.base} + info.size;
  }
  return used;
}

// The file views made while a ViewSpy lives. A read-only view is an mmap call with the
// file; a copy-on-write view is a writable anonymous mmap call in the window, filled by
// reading the file from the offset of the lseek that follows it.
struct ViewCall {
  Addr address;
  uint64_t length;
  int64_t offset;
  bool writable;
};

class ViewSpy {
 public:
  ViewSpy() {
    calls_ = &calls;
    g_sys.mmap = Record;
    g_sys.lseek = Seek;
  }
  ~ViewSpy() {
    g_sys.mmap = kRealSysCalls.mmap;
    g_sys.lseek = kRealSysCalls.lseek;
    calls_ = nullptr;
  }
  ViewSpy(const ViewSpy&) = delete;
  ViewSpy& operator=(const ViewSpy&) = delete;
  std::vector<ViewCall> calls;

 private:
  static void* Record(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
    if (calls_ != nullptr && fd >= 0) {
      calls_->push_back({WindowAddr(address), length, offset, (prot & PROT_WRITE) != 0});
    } else if (calls_ != nullptr && (flags & MAP_ANONYMOUS) != 0 && (prot & PROT_WRITE) != 0) {
      calls_->push_back({WindowAddr(address), length, -1, true});
    }
    return kRealSysCalls.mmap(address, length, prot, flags, fd, offset);
  }
  static off_t Seek(int fd, off_t offset, int whence) {
    if (calls_ != nullptr && !calls_->empty() && calls_->back().offset < 0) {
      calls_->back().offset = offset;
    }
    return kRealSysCalls.lseek(fd, offset, whence);
  }
  static inline std::vector<ViewCall>* calls_ = nullptr;
};

// Window memory for a hand-made header record, as the allocator and commit tests use:
// one zeroed granule at a free address.
inline DatabaseHeader* ScratchHeader() {
  EnsureWindow();
  const Addr a = VmReserveAnywhere(0x10000);
  VmRelease(a);
  VmAllocCommit(a, 0x10000);
  return HeaderAt(a);
}

// The bytes of a file, and a little-endian word of them.
inline std::vector<unsigned char> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline uint32_t WordAt(const std::vector<unsigned char>& b, size_t offset) {
  return uint32_t{b[offset]} | uint32_t{b[offset + 1]} << 8 | uint32_t{b[offset + 2]} << 16 |
         uint32_t{b[offset + 3]} << 24;
}

}  // namespace hs::test
