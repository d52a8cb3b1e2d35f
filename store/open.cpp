// Opening a database: its header region at the address its file records, its page
// tables, one view per page run of each area, and the chain of its parents.

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/messages.h"
#include "platform/primitives.h"
#include "platform/sys.h"
#include "store/format.h"
#include "store/store.h"

namespace hs {
namespace {

File FileOf(const DatabaseHeader* h) {
  return static_cast<File>(h->file_handle);
}

// Whether [a, a + a_len) and [b, b + b_len) share a byte; ranges are 64-bit so that
// none wraps.
bool Overlap(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) {
  return a_len != 0 && b_len != 0 && a < b + b_len && b < a + a_len;
}

// The bytes from an area's bottom in which its pages may lie.
uint64_t AreaSpan(const DatabaseHeader* h, const AreaDescriptor* area) {
  return static_cast<uint64_t>(std::max(PageSize(h), 0)) *
         static_cast<uint64_t>(std::max(area->max_pages, 0));
}

}  // namespace

bool IoAreaOverlaps(const IoRecord& io, const DatabaseHeader* h) {
  const uint64_t length = io.io_top > io.io_bottom ? io.io_top - io.io_bottom : 0;
  return Overlap(io.io_bottom, length, h->i_area.bottom, AreaSpan(h, &h->i_area)) ||
         Overlap(io.io_bottom, length, h->m_area.bottom, AreaSpan(h, &h->m_area));
}

// The checks of an area's descriptor that the mapping itself cannot make. Everything
// that later walks the area (the mapping, the allocator, the commit) relies on them:
// the entries in use lie inside the page table, every page of [bottom, top) has an
// entry, the pages do not run past the end of the address range, and they overlap
// neither the header region, nor a page table, nor the pages of the other area.
bool AreaIsSound(const DatabaseHeader* h, const AreaDescriptor* area, const AreaDescriptor* other) {
  if (h->page_size < 0 || area->max_pages < 0) return false;
  const uint64_t span = AreaSpan(h, area);
  const bool fits = span <= INT32_MAX &&
                    uint64_t{4} * static_cast<uint64_t>(area->max_pages) <= area->table_length &&
                    area->bottom + span <= kWindowSize;
  const bool ordered = area->bottom <= area->pointer && area->pointer <= area->top &&
                       area->top - area->bottom <= span;
  // The pages of the area may lie anywhere in [bottom, bottom + span).
  const uint64_t other_span = AreaSpan(h, other);
  const bool apart = !Overlap(area->bottom, span, h->header, h->header_length) &&
                     !Overlap(area->bottom, span, area->page_table, area->table_length) &&
                     !Overlap(area->bottom, span, other->page_table, other->table_length) &&
                     !Overlap(area->bottom, span, other->bottom, other_span);
  return fits && ordered && apart;
}

namespace {

void CheckArea(const DatabaseHeader* h, const AreaDescriptor* area, const AreaDescriptor* other) {
  if (!AreaIsSound(h, area, other)) FatalMessage("%s is not a mapped database", DatabasePath(h));
}

// A descriptor of the database's own for a file that the caller holds open, at the
// start of the file (the two share their position).
File OpenHeldFile(const char* path, File held) {
  const File file = g_sys.dup(held);
  if (file < 0) SystemErrorMessage("Unable to open %s", path);
  if (!SetFilePointer(file, 0)) SystemErrorMessage("SetFilePointerPosn %s:%d failed", path, 0);
  return file;
}

// The open of one database of the chain up to its parent: the file opened (or the one
// held, when there is one), the header region read, the run-time fields set, both areas
// mapped, the length and CPU checked and the database's own space descriptor filled.
DatabaseHeader* MapDatabase(const char* path, Word mode, File held = -1) {
  File file;
  if (held >= 0) {
    file = OpenHeldFile(path, held);
  } else if ((mode & OPEN_WRITE) != 0) {
    file = OpenRetry(path, O_RDWR | kNoWaiting);
    if (file < 0) {
      mode &= ~OPEN_WRITE;
      file = OpenForReading(path, "Write permission denied");
    }
  } else {
    file = OpenForReading(path, nullptr);
  }
  Progress("Mapping %s\n", path);
  std::fflush(stdout);

  char magic[4];
  ReadExact(file, magic, 4, path);
  for (int i = 0; i < 4; ++i) {
    if (magic[i] != kMagic[i]) FatalMessage("%s is not a mapped database", path);
  }
  Word words[2];
  ReadExact(file, words, 8, path);
  const Addr address = words[0];
  const Word header_length = words[1];
  // The fields are read in place: a region too short to hold the record is refused
  // before anything reads it.
  if (header_length < sizeof(DatabaseHeader)) {
    FatalMessage("%s is too short to be a mapped database", path);
  }
  ReadIn(path, address, static_cast<int32_t>(header_length), file, 0);
  DatabaseHeader* h = HeaderAt(address);

  const int32_t v = h->RTS_IF_version;
  if (v != RTS_IF_VERSION) {
    if ((mode & OPEN_GC_SOURCE) != 0 && v < RTS_IF_VERSION) {
      Progress("Warning: %s database version = %i, hoardsift version = %i.\n", path, v,
               RTS_IF_VERSION);
    } else {
      FatalMessage("Database %s (version %i) is incompatible with this RTS (version %i).\n", path,
                   v, RTS_IF_VERSION);
    }
  }

  h->file_handle = static_cast<Word>(file);
  h->mode = mode;
  SetDatabasePath(h, path);
  h->path = 0;  // the text lives beside the window; the word is never read
  h->m_bitmap_size = 0;
  h->m_bitmap = 0;
  h->i_bitmap_size = 0;
  h->i_bitmap = 0;
  h->i_area.protection = PAGE_READONLY;
  h->i_area.map_flags = 0;
  h->m_area.protection = PAGE_WRITECOPY;
  h->m_area.map_flags = 0;
  h->parent_header = 0;

  if ((mode & OPEN_GC_SOURCE) != 0) {
    h->i_area.protection = PAGE_WRITECOPY;
    h->m_area.protection = PAGE_WRITECOPY;
  }
  if ((mode & OPEN_GC_TARGET) != 0) {
    h->i_area.protection = PAGE_WRITECOPY;
    h->m_area.protection = PAGE_WRITECOPY;
    if ((mode & OPEN_WRITE) == 0) FatalMessage("%s must be writable", path);
    h->file_length = FileLength(file);
  }

  if (IoAreaOverlaps(h->io, h)) FatalMessage("%s is not a mapped database", path);
  MapSpace(h, &h->i_area);
  MapSpace(h, &h->m_area);

  const int32_t length = FileLength(file);
  if (length != h->file_length) {
    Progress("%s:File length %ld does not agree with recorded length %ld\n", path, length,
             h->file_length);
  }

  char cpu[sizeof h->cpu + 1] = {};
  std::memcpy(cpu, h->cpu, sizeof h->cpu);
  if (std::strcmp(cpu, kCpuType) != 0) {
    Progress("Database   CPU type = %s\n", static_cast<const char*>(cpu));
    Progress("Executable CPU type = %s\n", kCpuType);
    Progress("Ignoring incompatibility!\n");
  }

  h->space = SpaceDescriptor{address,          h->i_area.bottom,  h->i_area.pointer,
                             h->m_area.bottom, h->m_area.pointer, 0};
  return h;
}

bool OpensParent(const DatabaseHeader* h) {
  return h->parent[0] != '\0' && (h->mode & OPEN_GC_TARGET) == 0;
}

// ctime() of t, final newline kept, in a buffer of the caller's.
void CtimeText(int32_t t, char (&text)[64]) {
  std::snprintf(text, sizeof text, "%s\n", DateText(t));
}

// The rest of the open, once the parent (or none) is open: the timestamp check, the parent's
// file closed, the space chain linked and, for the collector's source, its own file
// closed.
void FinishOpen(DatabaseHeader* h, DatabaseHeader* parent) {
  if (parent != nullptr) {
    h->parent_header = AddressOf(parent);
    if (h->parent_created != parent->created_date) {
      char required[64];
      char actual[64];
      CtimeText(h->parent_created, required);
      CtimeText(parent->created_date, actual);
      InternalErrorMessage(
          "Database timestamp mismatch:\n%s requires parent created at %s%s actually created at %s",
          DatabasePath(h), static_cast<const char*>(required), static_cast<const char*>(h->parent),
          static_cast<const char*>(actual));
    }
    CloseFile(FileOf(parent), h->parent, "(closing parent database)");
    parent->file_handle = INVALID_FILE;
    h->space.next = WindowAddr(&parent->space);
  }
  if ((h->mode & OPEN_GC_SOURCE) != 0) {
    CloseFile(FileOf(h), DatabasePath(h), "(closing database in order to overwrite it)");
    h->file_handle = INVALID_FILE;
  }
}

// The chain is opened without native recursion: first each database down to the
// oldest ancestor is mapped up to its parent, then each is finished from the
// oldest back to the one asked for, which is the order in which nested opens would
// return. A chain that leads back to a database already open ends at the header
// region, whose address is then in use.
DatabaseHeader* OpenChain(DatabaseHeader* first) {
  std::vector<DatabaseHeader*> chain;
  chain.push_back(first);
  while (OpensParent(chain.back())) {
    DatabaseHeader* child = chain.back();
    if (std::memchr(child->parent, '\0', sizeof child->parent) == nullptr) {
      FatalMessage("%s is not a mapped database", DatabasePath(child));
    }
    chain.push_back(
        MapDatabase(child->parent, child->mode & ~(OPEN_WRITE | OPEN_GC_SOURCE | OPEN_GC_TARGET)));
    // No I/O area of the chain may overlap a parent's areas, nor that of the database which
    // a collection makes beside the same parents.
    const DatabaseHeader* parent = chain.back();
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      if (IoAreaOverlaps(chain[i]->io, parent)) {
        FatalMessage("%s is not a mapped database", DatabasePath(chain[i]));
      }
    }
    if ((first->mode & OPEN_GC_SOURCE) != 0 && IoAreaOverlaps(NewDatabaseIoRecord(), parent)) {
      FatalMessage("%s is not a mapped database", DatabasePath(first));
    }
  }
  DatabaseHeader* parent = nullptr;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    FinishOpen(*it, parent);
    parent = *it;
  }
  return chain.front();
}

}  // namespace

DatabaseHeader* OpenMappedDatabase(const char* path, Word mode) {
  return OpenChain(MapDatabase(path, mode));
}

DatabaseHeader* OpenMappedDatabaseOn(const char* path, File file, Word mode) {
  return OpenChain(MapDatabase(path, mode, file));
}

DatabaseHeader* OpenMappedDatabaseAlone(const char* path, Word mode) {
  DatabaseHeader* h = MapDatabase(path, mode);
  FinishOpen(h, nullptr);
  return h;
}

void MapSpace(DatabaseHeader* h, AreaDescriptor* area) {
  const char* path = DatabasePath(h);
  CheckArea(h, area, area == &h->i_area ? &h->m_area : &h->i_area);
  ReadIn(path, area->page_table, static_cast<int32_t>(area->table_length), FileOf(h),
         static_cast<int32_t>(area->page_offset));
  // Every file page is named once in both tables; the i area's is mapped first.
  FilePagesNamed named;
  for (const AreaDescriptor* a : {&h->i_area, &h->m_area}) {
    for (int32_t k = 0; k < a->max_pages; ++k) {
      const Word e = PageEntry(a, k);
      if (e != NO_PAGE && !named.Name(e)) FatalMessage("%s is not a mapped database", path);
    }
    if (a == area) break;
  }
  const int64_t ps = PageSize(h);
  int32_t k = 0;
  while (k < area->max_pages) {
    const Word e = PageEntry(area, k);
    if (e == NO_PAGE) {
      ++k;
      continue;
    }
    const Word p = e & PAGE_NUMBER_MASK;
    int32_t n = 1;
    while (k + n < area->max_pages) {
      const Word next = PageEntry(area, k + n);
      if (next == NO_PAGE || (next & PAGE_NUMBER_MASK) != p + static_cast<Word>(n)) break;
      ++n;
    }
    // A file offset is a signed 32-bit number: a page that starts beyond it lies past
    // the end of any database file.
    const int64_t offset = ps * p;
    if (offset > INT32_MAX) FatalMessage("%s is not a mapped database", path);
    MapIn2(path, area->bottom + static_cast<Addr>(ps * k), static_cast<int32_t>(ps * n),
           area->protection, FileOf(h), static_cast<int32_t>(offset));
    k += n;
  }
}

}  // namespace hs
