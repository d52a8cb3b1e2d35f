// Creating the collector's target: a free 36 MB range that holds the base of neither the
// source nor any ancestor, and the initial file of a new database laid out in it.

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/messages.h"
#include "platform/primitives.h"
#include "store/format.h"
#include "store/store.h"

namespace hs {
namespace {

// The candidate bases run from here upward in steps of DATABASE_SPAN for as long as
// the range ends at or below the I/O area of new databases.
constexpr Addr kFirstBase = 0x4000000;
constexpr Addr kIoBottom = 0x0D000000;

constexpr Word kHeaderLength = 0x10000;
constexpr Word kInitialLength = 0x40000;
constexpr Word kITableOffset = 0x10000;
constexpr Word kITableLength = 0x20000;
constexpr Word kMTableOffset = 0x30000;
constexpr Word kMTableLength = 0x10000;

AreaDescriptor EmptyArea(int32_t pages, Word page_offset, Word table_length, Word tag,
                         Addr page_table, Addr low, Addr high) {
  return AreaDescriptor{pages, page_offset, table_length, tag, 0, 0, page_table, low, high, low};
}

// A page table of its length with NO_PAGE in the first pages entries, zero after them.
Addr NewPageTable(Word table_length, int32_t pages) {
  const Addr table = AllocZeroes(static_cast<int32_t>(table_length));
  for (int32_t k = 0; k < pages; ++k) StoreWord(table + 4 * static_cast<Word>(k), NO_PAGE);
  return table;
}

}  // namespace

File CreateTargetDatabase(const char* name, DatabaseHeader* source) {
  SpaceDescriptor layout;
  if (FindFreeSpace(GetSpace(source), &layout) == nullptr) {
    InternalErrorMessage("Not enough address spaces");
  }
  DatabaseHeader* parent = source->parent_header != 0 ? HeaderAt(source->parent_header) : nullptr;
  const File file = CreateDatabase(name, parent, &layout);
  if (file < 0) FatalMessage("Unable to create %s", name);
  return file;
}

SpaceDescriptor* FindFreeSpace(const SpaceDescriptor* chain, SpaceDescriptor* layout) {
  for (const Addr base : CandidateBases()) {
    SpaceAt(base, layout);
    if (!SpaceInUse(chain, layout)) return layout;
  }
  return nullptr;
}

std::vector<Addr> CandidateBases() {
  std::vector<Addr> bases;
  for (uint64_t base = kFirstBase; base + DATABASE_SPAN <= kIoBottom; base += DATABASE_SPAN) {
    bases.push_back(static_cast<Addr>(base));
  }
  return bases;
}

void SpaceAt(Addr base, SpaceDescriptor* layout) {
  *layout = SpaceDescriptor{base,           base + 0x400000, base + DATABASE_SPAN,
                            base + 0x40000, base + 0x400000, 0};
}

// Only the base of each database of the chain is tested, not its areas.
bool SpaceInUse(const SpaceDescriptor* chain, const SpaceDescriptor* candidate) {
  for (const SpaceDescriptor* d = chain; d != nullptr;
       d = d->next != 0 ? SpaceAtAddress(d->next) : nullptr) {
    if (candidate->base <= d->base && d->base < candidate->i_high) return true;
  }
  return false;
}

void NewHeaderImage(DatabaseHeader* image, const SpaceDescriptor* layout, const char* parent_path,
                    int32_t parent_created) {
  const Addr b = layout->base;
  const int32_t i_pages = static_cast<int32_t>((layout->i_high - layout->i_low) / 0x10000);
  const int32_t m_pages = static_cast<int32_t>((layout->m_high - layout->m_low) / 0x10000);
  *image = DatabaseHeader{};
  std::memcpy(image->magic, kMagic, sizeof image->magic);
  image->header = b;
  image->header_length = kHeaderLength;
  image->initial_length = kInitialLength;
  image->file_length = static_cast<int32_t>(kInitialLength);
  image->file_handle = 0;
  image->mode = 0;
  image->path = 0;
  image->m_area = EmptyArea(m_pages, kMTableOffset, kMTableLength, 0x1111, b + kMTableOffset,
                            layout->m_low, layout->m_high);
  image->i_area = EmptyArea(i_pages, kITableOffset, kITableLength, 0x5555, b + kITableOffset,
                            layout->i_low, layout->i_high);
  image->next_page = 4;
  image->root = 0;
  image->created_date = static_cast<int32_t>(std::time(nullptr));
  image->modified_date = static_cast<int32_t>(std::time(nullptr));
  std::memcpy(image->cpu, kCpuType, sizeof kCpuType);
  std::memcpy(image->parent, parent_path,
              std::min(std::strlen(parent_path), sizeof image->parent - 1));
  image->parent_header = 0;
  image->io = IoRecord{1, kIoBottom, 0x0D002000, 8};
  image->parent_created = parent_created;
  image->page_size = DEFAULT_PAGE_SIZE;
  image->RTS_IF_version = RTS_IF_VERSION;
}

File CreateDatabase(const char* name, DatabaseHeader* parent, const SpaceDescriptor* layout) {
  // A parent is always opened by its child's parent field, so its name fits that field
  // with its NUL.
  return CreateDatabaseFor(name, parent != nullptr ? DatabasePath(parent) : "",
                           parent != nullptr ? parent->created_date : 0, layout);
}

File CreateDatabaseFor(const char* name, const char* parent_path, int32_t parent_created,
                       const SpaceDescriptor* layout) {
  DatabaseHeader image{};
  if (std::strlen(parent_path) >= sizeof image.parent) return -1;

  // Never overwrites or empties a file that exists, nor follows a link put in the name's
  // place: creation fails instead. Only its owner may read or write it while it is made.
  const File file = OpenRetry(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (file < 0) return -1;

  NewHeaderImage(&image, layout, parent_path, parent_created);
  image.file_handle = static_cast<Word>(file);
  const int32_t i_pages = image.i_area.max_pages;
  const int32_t m_pages = image.m_area.max_pages;

  const Addr i_table = NewPageTable(image.i_area.table_length, i_pages);
  const Addr m_table = NewPageTable(image.m_area.table_length, m_pages);
  const int32_t rest = static_cast<int32_t>(kHeaderLength - sizeof image);
  WriteExact(name, file, &image, sizeof image);
  const Addr zeros = AllocZeroes(rest);
  WriteExact(name, file, HostPtr(zeros), rest);
  WriteExact(name, file, HostPtr(i_table), static_cast<int32_t>(kITableLength));
  WriteExact(name, file, HostPtr(m_table), static_cast<int32_t>(kMTableLength));
  FreeZeroes(i_table, static_cast<int32_t>(kITableLength));
  FreeZeroes(m_table, static_cast<int32_t>(kMTableLength));
  FreeZeroes(zeros, rest);
  return file;
}

DatabaseHeader* MemoryDatabase(const SpaceDescriptor* layout, const char* parent_path,
                               int32_t parent_created) {
  // The header region and both page tables lie below the m area.
  const int32_t fixed = static_cast<int32_t>(layout->m_low - layout->base);
  if (MapZeroes(layout->base, fixed) != 0) {
    SystemErrorMessage("Cannot map to address %p", layout->base);
  }
  DatabaseHeader* h = HeaderAt(layout->base);
  NewHeaderImage(h, layout, parent_path, parent_created);
  h->file_handle = INVALID_FILE;
  for (AreaDescriptor* area : {&h->i_area, &h->m_area}) {
    for (int32_t k = 0; k < area->max_pages; ++k) SetPageEntry(area, k, NO_PAGE);
  }
  return h;
}

}  // namespace hs
