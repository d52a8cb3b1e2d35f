// The one table through which the program makes every system call.
//
// Nothing else in the program calls the operating system for files, mappings or
// the file system: it calls through g_sys. Tests replace entries to make a chosen
// call fail; the shipped program never changes the table.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace hs {

struct SysCalls {
  // Files.
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t n);
  ssize_t (*write)(int fd, const void* buffer, size_t n);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fstat)(int fd, struct stat* st);
  int (*dup)(int fd);  // a second descriptor of the same open file, closed on exec
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*ftruncate)(int fd, off_t length);
  int (*fsync)(int fd);
  int (*sync_range)(int fd, off_t offset, off_t n, unsigned flags);  // sync_file_range
  // Writes at an offset; called only by the thread that writes a result's finished pages
  // while the copy goes on (platform/behind.h), never failed by the fault seam: its
  // failure leaves those pages to the commit.
  ssize_t (*pwrite)(int fd, const void* buffer, size_t n, off_t offset);
  // The file system.
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);  // a final symbolic link itself
  ssize_t (*readlink)(const char* path, char* buffer, size_t size);
  int (*remove)(const char* path);
  int (*rename)(const char* from, const char* to);
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* folder);
  int (*closedir)(DIR* folder);
  char* (*getcwd)(char* buffer, size_t size);
  // Memory of the address window.
  void* (*reserve)(size_t length);  // the window itself: inaccessible, nothing committed
  void* (*mmap)(void* address, size_t length, int prot, int flags, int fd, off_t offset);
  void* (*commit)(void* address, size_t length);            // fresh zero-filled read-write memory
  int (*munmap)(void* address, size_t length);              // back to inaccessible reserved memory
  int (*advise)(void* address, size_t length, int advice);  // madvise: a hint, may fail
  // Fresh zero-filled read-write memory mapped ahead of its use, where nothing of the
  // window is: a hint like advise, whose failure leaves the range reserved and costs only
  // time.
  void* (*provide)(void* address, size_t length);
  // Backs fresh read-write memory now (madvise MADV_POPULATE_WRITE); called only by the
  // thread that provides memory ahead (platform/provide.h), never failed by tests.
  int (*populate)(void* address, size_t length);
  // Has the process take small pages only from now on, whatever its memory was advised
  // (prctl PR_SET_THP_DISABLE); called only by that thread, never failed by tests.
  int (*small_pages_only)();
  // The processor time in ns that the calling thread takes to back one huge page of fresh
  // memory of its own (mapped, touched once, unmapped again), or -1; called only by that
  // thread, before it backs anything, never failed by tests.
  int64_t (*huge_page_cost)();
  // Host memory of the sharing pass's buckets and entry arrays, whose failure the pass
  // reports with messages of its own.
  void* (*malloc)(size_t n);
  void (*free)(void* p);
};

// The live table. Its initial entries are the real calls.
extern SysCalls g_sys;

// The real calls, for tests that wrap an entry and pass through.
extern const SysCalls kRealSysCalls;

}  // namespace hs
