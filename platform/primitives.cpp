#include "platform/primitives.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/messages.h"
#include "base/retry.h"
#include "platform/sys.h"

namespace hs {
namespace {

unsigned char g_write_buffer[ALLOC_GRANULE];  // the one buffer of WriteAt

}  // namespace

int64_t ReadUpTo(File file, void* buffer, uint64_t n) {
  unsigned char* p = static_cast<unsigned char*>(buffer);
  uint64_t done = 0;
  while (done < n) {
    const ssize_t got =
        RetryOnEintr([&] { return g_sys.read(file, p + done, static_cast<size_t>(n - done)); });
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

File OpenRetry(const char* path, int flags, int mode) {
  return RetryOnEintr(
      [&] { return g_sys.open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
}

bool SetFilePointer(File file, int32_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return false;
  }
  return g_sys.lseek(file, offset, SEEK_SET) == static_cast<off_t>(offset);
}

int32_t FileLength(File file) {
  off_t end = g_sys.lseek(file, 0, SEEK_END);
  if (end < 0 || end > INT32_MAX) return -1;
  return static_cast<int32_t>(end);
}

Addr ChooseAddress(int32_t bytes_to_allocate) {
  const Addr address =
      VmReserveAnywhere(bytes_to_allocate > 0 ? static_cast<uint64_t>(bytes_to_allocate) : 0);
  if (address == 0) {
    SystemErrorMessage("VirtualAlloc failed in ChooseAddress, bytes_to_allocate = %i\n",
                       bytes_to_allocate);
  }
  if (!VmRelease(address)) {
    SystemErrorMessage("VirtualFree failed in ChooseAddress, addr = %8x\n", address);
  }
  return address;
}

int MapZeroes(Addr address, int32_t length) {
  if (length <= 0) return 0;
  const int64_t n = (int64_t{length} + ALLOC_GRANULE - 1) / ALLOC_GRANULE;
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t granule = uint64_t{address} + static_cast<uint64_t>(i) * ALLOC_GRANULE;
    if (granule + ALLOC_GRANULE > kWindowSize ||
        !VmAllocCommit(static_cast<Addr>(granule), ALLOC_GRANULE)) {
      if (granule + ALLOC_GRANULE > kWindowSize) errno = EINVAL;
      const int error = errno;  // the caller reports this failure, not the release's
      FreeZeroes(address, static_cast<int32_t>(i * ALLOC_GRANULE));
      errno = error;
      return -1;
    }
  }
  return 0;
}

void FreeZeroes(Addr address, int32_t length) {
  PCmunmap(address, length, "FreeZeroes");
}

Addr AllocZeroes(int32_t length) {
  const Addr address = ChooseAddress(length);
  if (MapZeroes(address, length) != 0) SystemErrorMessage("Cannot map to address %p", address);
  return address;
}

Addr PCmmap(Addr address, int32_t length, Word protection, File file, int32_t offset) {
  if (length <= 0 || offset < 0) {
    errno = EINVAL;
    return 0;
  }
  if (VmMapView(address, static_cast<uint64_t>(length), protection == PAGE_READONLY, file,
                offset)) {
    return address;
  }
  if (errno != EADDRNOTAVAIL) return 0;
  // The view cannot be placed there: commit private memory over the range and read the
  // file's bytes into it. Nothing written to it reaches the file.
  const uint64_t low = address / ALLOC_GRANULE * ALLOC_GRANULE;
  const uint64_t high = (uint64_t{address} + static_cast<uint64_t>(length) + ALLOC_GRANULE - 1) /
                        ALLOC_GRANULE * ALLOC_GRANULE;
  for (uint64_t g = low; g < high; g += ALLOC_GRANULE) {
    if (g + ALLOC_GRANULE > kWindowSize) {
      errno = EINVAL;
      return 0;
    }
    if (!VmAllocCommit(static_cast<Addr>(g), ALLOC_GRANULE, /*in_part=*/true)) return 0;
  }
  if (!SetFilePointer(file, offset)) {
    if (errno == 0) errno = EINVAL;
    return 0;
  }
  const int64_t got = ReadUpTo(file, static_cast<unsigned char*>(HostPtr(address)), length);
  if (got < 0) return 0;
  if (got < length) {
    // As with a view, a range past the end of the file is refused here rather than
    // read as zeros.
    errno = ENXIO;
    return 0;
  }
  return address;
}

void MapIn2(const char* path, Addr address, int32_t length, Word protection, File file,
            int32_t offset) {
  const Addr result = PCmmap(address, length, protection, file, offset);
  if (result != address) {
    const int32_t code = errno;
    SystemErrorMessage("Unable to map %s:%d to addr 0x%08x, base=0x%08x, code = %ld\n", path,
                       offset, address, result, code);
  }
}

void PCmunmap(Addr address, int32_t length, const char* label) {
  const auto fail = [&](const char* call) {
    const int32_t code = errno;
    SystemErrorMessage("PCmunmap failure (%s),%s,addr=%x, code = %ld\n", call, label, address,
                       code);
  };
  int64_t left = length;
  while (left > 0) {
    RegionInfo info;
    if (!VmQuery(address, &info)) fail("VirtualQuery");
    // The region runs from the host page that holds address; an address inside that page
    // (a page of a size that is no multiple of the host page) has the rest of it.
    uint64_t end = uint64_t{info.base} + info.size;
    if (info.state == RegionState::kFree) {
      // nothing lies here
    } else if (info.type == RegionType::kMapped) {
      if (!VmUnmapView(info.allocation_base)) fail("UnmapViewOfFile");
    } else if (address == info.allocation_base) {
      // Released whole, with the private allocations that follow it back to back.
      if (!VmReleaseRun(address, static_cast<uint64_t>(left), &end)) fail("VirtualFree");
    } else {
      const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(left), end - address);
      if (!VmDecommit(address, n)) fail("VirtualFree");
    }
    if (end >= kWindowSize) break;
    left -= static_cast<int64_t>(end - address);
    address = static_cast<Addr>(end);
  }
}

void ReadIn(const char* path, Addr address, int32_t length, File file, int32_t offset) {
  if (MapZeroes(address, length) != 0) SystemErrorMessage("Cannot map to address %p", address);
  if (!SetFilePointer(file, offset)) {
    SystemErrorMessage("SetFilePointerPosn %s:%d failed", path, offset);
  }
  ReadExact(file, length > 0 ? HostPtr(address) : nullptr, length, path);
}

void ReadExact(File file, void* buffer, int32_t n, const char* path) {
  if (n < 0 || (n > 0 && ReadUpTo(file, static_cast<unsigned char*>(buffer), n) != n)) {
    FatalMessage("%s is too short to be a mapped database", path);
  }
}

void WriteAt(const char* path, Addr address, int32_t length, File file, int32_t offset) {
  if (!SetFilePointer(file, offset)) {
    SystemErrorMessage("SetFilePointerPosn %s:%d failed", path, offset);
  }
  while (length > 0) {
    const int32_t chunk = std::min<int32_t>(length, ALLOC_GRANULE);
    std::memcpy(g_write_buffer, HostPtr(address), static_cast<size_t>(chunk));
    WriteExact(path, file, g_write_buffer, chunk);
    address += static_cast<Addr>(chunk);
    length -= chunk;
  }
}

void WriteExact(const char* path, File file, const void* buffer, int32_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(buffer);
  int64_t done = 0;
  while (done < n) {
    const ssize_t put =
        RetryOnEintr([&] { return g_sys.write(file, p + done, static_cast<size_t>(n - done)); });
    if (put <= 0) {
      if (put == 0) errno = EIO;
      SystemErrorMessage("Write %s:%d failed", path, n);
    }
    done += put;
  }
}

void TruncateFile(File file, int32_t length) {
  if (!SetFilePointer(file, length)) SystemErrorMessage("ftruncate stage1 failed\n");
  if (g_sys.ftruncate(file, length) != 0) SystemErrorMessage("ftruncate stage2 failed\n");
}

void CloseFile(File file, const char* path, const char* context) {
  if (g_sys.close(file) != 0) SystemErrorMessage("Close failed on file %s, at %s\n", path, context);
}

File OpenForReading(const char* path, const char* reason) {
  const File file = OpenRetry(path, O_RDONLY | kNoWaiting);
  if (file < 0) {
    // A file that is not there (also behind a name that is no folder) or that may not be
    // read is named alone; any other reason (no descriptor left, no memory, an I/O error,
    // a loop of links, ...) is the system's to tell.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM) {
      FatalMessage("Unable to open %s", path);
    }
    SystemErrorMessage("Unable to open %s", path);
  }
  if (reason != nullptr) {
    Progress("WARNING:%s: %s.\n", path, reason);
    Progress("WARNING:%s: Opened for reading only.\n", path);
  }
  return file;
}

}  // namespace hs
