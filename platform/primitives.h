// Memory and file primitives: free address ranges, zero-filled memory and file views
// at fixed database addresses, and the exact reads and positioned writes of database
// files. Each either does all of its work or ends the run with its message; only
// PCmmap and MapZeroes report a failure to their caller.
#pragma once

#include <fcntl.h>

#include <cstdint>

#include "platform/window.h"

namespace hs {

// Page protections of the mapping primitives, as the areas of a database record them:
// a read-only view, or (any other value) a copy-on-write view.
constexpr Word PAGE_READONLY = 2;
constexpr Word PAGE_WRITECOPY = 8;

// An open file of the program (a file descriptor).
using File = int;

Addr ChooseAddress(int32_t bytes_to_allocate);
int MapZeroes(Addr address, int32_t length);
void FreeZeroes(Addr address, int32_t length);
Addr AllocZeroes(int32_t length);
// The address asked on success; 0 on failure, with errno left as the failing step set it.
Addr PCmmap(Addr address, int32_t length, Word protection, File file, int32_t offset);
void MapIn2(const char* path, Addr address, int32_t length, Word protection, File file,
            int32_t offset);
void PCmunmap(Addr address, int32_t length, const char* label);
void ReadIn(const char* path, Addr address, int32_t length, File file, int32_t offset);
void ReadExact(File file, void* buffer, int32_t n, const char* path);
void WriteAt(const char* path, Addr address, int32_t length, File file, int32_t offset);
void WriteExact(const char* path, File file, const void* buffer, int32_t n);
// The store's ftruncate: the file ends at length, shorter or longer than before, and its
// position is length; in two stages, each with its message.
void TruncateFile(File file, int32_t length);
void CloseFile(File file, const char* path, const char* context);
// Opens path for reading. A file that is missing or may not be read ends the run with
// "Unable to open %s" (a plain fatal message); any other failure with the same text as a
// system-error message, which gives the reason.
File OpenForReading(const char* path, const char* reason);

// Added to the opens of database files: a name that leads to a pipe or a terminal (a
// parent named by a hostile file, say) must end the open with a message, not wait for a
// writer or for data. Opens and transfers of regular files are not changed by it.
constexpr int kNoWaiting = O_NONBLOCK;

// Reads up to n bytes at the file's position, as many as the file has, trying again
// while a read is interrupted; -1 with errno on an error.
int64_t ReadUpTo(File file, void* buffer, uint64_t n);

// Opens path with flags (and mode for a creation), trying again while the call is
// interrupted; -1 with errno on any other failure.
File OpenRetry(const char* path, int flags, int mode = 0);

// Moves the file position to offset from the start; whether it arrived there.
bool SetFilePointer(File file, int32_t offset);

// The file's present length (its end position), or -1.
int32_t FileLength(File file);

}  // namespace hs
