// Committing a database opened for writing: new pages numbered and written, dirty pages
// written back, page tables, length, modification time and header region written, the
// file made durable and closed, and all of the database's memory released.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/messages.h"
#include "platform/interrupt.h"
#include "platform/primitives.h"
#include "platform/sys.h"
#include "store/format.h"
#include "store/store.h"

namespace hs {
namespace {

// Page numbers are 16 bits wide and file offsets signed 32-bit numbers.
constexpr int64_t kPageNumbers = int64_t{PAGE_NUMBER_MASK} + 1;

File FileOf(const DatabaseHeader* h) {
  return static_cast<File>(h->file_handle);
}

// The pages of [bottom, pointer) that have no file page yet.
int64_t NewPages(const DatabaseHeader* h, const AreaDescriptor* area) {
  const int32_t n = static_cast<int32_t>((area->pointer - area->bottom) / PageSize(h));
  int64_t count = 0;
  for (int32_t i = 0; i < n; ++i) count += PageEntry(area, i) == NO_PAGE ? 1 : 0;
  return count;
}

// Checked before the commit writes anything, so that a commit that cannot be done
// leaves the file as it was (but for pages that went to it during the copy, which all
// lie within the room).
void CheckRoomForPages(const DatabaseHeader* h) {
  if (NewPages(h, &h->i_area) + NewPages(h, &h->m_area) > RoomForPages(h)) {
    FatalMessage("No more room for pages");
  }
}

// The memory of page k of the area.
Addr PageAddress(const DatabaseHeader* h, const AreaDescriptor* area, int32_t k) {
  return area->bottom + static_cast<Addr>(PageSize(h)) * static_cast<Addr>(k);
}

int32_t PageOffset(const DatabaseHeader* h, Word entry) {
  return PageSize(h) * static_cast<int32_t>(entry & PAGE_NUMBER_MASK);
}

// The file must now be exactly the size the commit predicted: a file that came out
// otherwise (another writer, a file system that lost a write) fails as a write does.
void ConfirmLength(File file, const char* path, int32_t size) {
  struct stat st;
  if (g_sys.fstat(file, &st) != 0) SystemErrorMessage("Write %s:%d failed", path, size);
  if (st.st_size != size) {
    errno = EIO;
    SystemErrorMessage("Write %s:%d failed", path, size);
  }
}

}  // namespace

int64_t RoomForPages(const DatabaseHeader* h) {
  if (h->next_page < 0) return -1;
  return std::min(kPageNumbers, int64_t{INT32_MAX} / PageSize(h)) - h->next_page;
}

void CommitMappedDatabase(DatabaseHeader* h, WriteBehind* early) {
  AllowInterrupts(0);
  if ((h->mode & OPEN_GC_SOURCE) != 0) InternalErrorMessage("Bad hoardsift mode in commit.");
  if ((h->mode & OPEN_WRITE) == 0) InternalErrorMessage("Bad flags in commit.");
  const char* path = DatabasePath(h);
  const File file = FileOf(h);
  CheckRoomForPages(h);
  FlushSpace(h, &h->i_area, early);
  FlushSpace(h, &h->m_area);
  const int32_t size = PageSize(h) * h->next_page;
  Progress("%s:%ld bytes\n", path, size);
  if (size < h->file_length) TruncateFile(file, size);
  h->file_length = size;
  h->modified_date = static_cast<int32_t>(std::time(nullptr));
  const Word header_length = h->header_length;
  WriteAt(path, AddressOf(h), static_cast<int32_t>(header_length), file, 0);
  // The run replaces the source once this returns: the file must be on stable storage
  // first, or a power failure could leave neither database whole.
  if (g_sys.fsync(file) != 0) SystemErrorMessage("Write %s:%d failed", path, size);
  ConfirmLength(file, path, size);
  Progress("Closing %s now\n", path);
  std::fflush(stdout);
  CloseFile(file, path, "(closing database to commit changes)");
  Progress("\n");
  PCmunmap(AddressOf(h), static_cast<int32_t>(header_length), "CommitMappedDatabase");
  AllowInterrupts(1);
}

void FlushSpace(DatabaseHeader* h, AreaDescriptor* area, WriteBehind* early) {
  const char* path = DatabasePath(h);
  const File file = FileOf(h);
  const int32_t ps = PageSize(h);
  const int32_t n = static_cast<int32_t>((area->pointer - area->bottom) / ps);
  // The new pages go to consecutive file pages. Their writing to disk is started every
  // megabyte or so, so that the disk works while the rest is written and the final
  // flush has less to wait for. A hint only: its failure changes nothing.
  constexpr int64_t kWriteBehind = 0x100000;
  int64_t behind_from = -1, behind_to = -1;
  // Pages that the copy's thread wrote and that are unchanged since are numbered alike.
  if (early != nullptr && early->Finish()) {
    if (area != &h->i_area || h->next_page != early->first_page()) {
      InternalErrorMessage("FlushSpace: pages written ahead under other numbers");
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    if (PageEntry(area, i) != NO_PAGE) continue;
    SetPageEntry(area, i, static_cast<Word>(h->next_page));
    ++h->next_page;
    if (early != nullptr && early->OnFile(i)) continue;
    const int32_t offset = PageOffset(h, PageEntry(area, i));
    WriteAt(path, PageAddress(h, area, i), ps, file, offset);
    if (behind_to != offset) behind_from = offset;
    behind_to = int64_t{offset} + ps;
    if (behind_to - behind_from >= kWriteBehind) {
      g_sys.sync_range(file, behind_from, behind_to - behind_from, SYNC_FILE_RANGE_WRITE);
      behind_from = behind_to;
    }
  }
  for (int32_t i = 0; i < area->max_pages; ++i) {
    const Word e = PageEntry(area, i);
    if (e == NO_PAGE || (e & PAGE_DIRTY) == 0) continue;
    SetPageEntry(area, i, e & ~PAGE_DIRTY);
    WriteAt(path, PageAddress(h, area, i), ps, file, PageOffset(h, e));
  }
  WriteAt(path, area->page_table, static_cast<int32_t>(area->table_length), file,
          static_cast<int32_t>(area->page_offset));
  CommitSpace(h, area);
}

// Releases every stretch of pages that have entries, whatever their numbers: views
// and committed memory alike.
void CommitSpace(DatabaseHeader* h, AreaDescriptor* area) {
  const int32_t ps = PageSize(h);
  int32_t k = 0;
  while (k < area->max_pages) {
    if (PageEntry(area, k) == NO_PAGE) {
      ++k;
      continue;
    }
    int32_t n = 1;
    while (k + n < area->max_pages && PageEntry(area, k + n) != NO_PAGE) ++n;
    PCmunmap(PageAddress(h, area, k), ps * n, "CommitSpace");
    k += n;
  }
  PCmunmap(area->page_table, static_cast<int32_t>(area->table_length), "CommitSpace");
}

void ResultFigures::Measure(const DatabaseHeader* target) {
  const int32_t ps = PageSize(target);
  base = target->header;
  pages[0] = static_cast<int32_t>((target->i_area.pointer - target->i_area.bottom) / ps);
  pages[1] = static_cast<int32_t>((target->m_area.pointer - target->m_area.bottom) / ps);
  file_pages = target->next_page + pages[0] + pages[1];
  file_bytes = static_cast<uint64_t>(ps) * static_cast<uint64_t>(file_pages);
}

void ReleaseDatabase(DatabaseHeader* h) {
  for (AreaDescriptor* area : {&h->i_area, &h->m_area}) {
    const uint64_t span = uint64_t{area->top} - area->bottom;
    if (area->top > area->bottom) {
      PCmunmap(area->bottom, static_cast<int32_t>(span), "ReleaseDatabase");
    }
    PCmunmap(area->page_table, static_cast<int32_t>(area->table_length), "ReleaseDatabase");
  }
  if (h->file_handle != INVALID_FILE) {
    CloseFile(FileOf(h), DatabasePath(h), "(closing database without committing it)");
  }
  PCmunmap(AddressOf(h), static_cast<int32_t>(h->header_length), "ReleaseDatabase");
}

}  // namespace hs
