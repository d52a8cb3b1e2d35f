// The database file format: the header record, its area descriptors, the page-table
// entries, the I/O record and the space descriptor that chains a database to its
// parents. Every field is a 32-bit little-endian word (or bytes), laid out exactly as
// in the file; an opened database is its header record in the window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/window.h"

namespace hs {

constexpr int32_t DEFAULT_PAGE_SIZE = 0x10000;
constexpr Word NO_PAGE = 0xDEADDEAD;
constexpr Word PAGE_DIRTY = 0x40000000;
constexpr Word PAGE_NUMBER_MASK = 0xFFFF;
constexpr int32_t RTS_IF_VERSION = 330;
constexpr char kMagic[4] = {'m', 'm', '1', '7'};
constexpr char kCpuType[] = "WNT - i386";
constexpr Word INVALID_FILE = 0xFFFFFFFF;  // file_handle of a closed database

struct AreaDescriptor {
  int32_t max_pages;
  Word page_offset;
  Word table_length;
  Word area_tag;
  Word protection;
  Word map_flags;
  Addr page_table;
  Addr bottom;
  Addr top;
  Addr pointer;
};

struct IoRecord {
  Word nil;
  Addr io_bottom;
  Addr io_top;
  Word io_spacing;
};

struct SpaceDescriptor {
  Addr base;
  Addr i_low;
  Addr i_high;
  Addr m_low;
  Addr m_high;
  Addr next;  // window address of the next descriptor of the chain, or 0
};

struct DatabaseHeader {
  char magic[4];
  Addr header;
  Word header_length;
  Word initial_length;
  int32_t file_length;
  Word file_handle;
  Word mode;
  Word path;
  AreaDescriptor m_area;
  Word m_bitmap_size;
  Word m_bitmap;
  AreaDescriptor i_area;
  Word i_bitmap_size;
  Word i_bitmap;
  int32_t next_page;
  Word root;
  int32_t created_date;
  int32_t modified_date;
  char cpu[32];
  char parent[512];
  Addr parent_header;  // window address of the opened parent's header, or 0
  IoRecord io;
  SpaceDescriptor space;
  int32_t parent_created;
  int32_t page_size;
  int32_t RTS_IF_version;
};

static_assert(sizeof(AreaDescriptor) == 40);
static_assert(offsetof(AreaDescriptor, max_pages) == 0);
static_assert(offsetof(AreaDescriptor, page_offset) == 4);
static_assert(offsetof(AreaDescriptor, table_length) == 8);
static_assert(offsetof(AreaDescriptor, area_tag) == 12);
static_assert(offsetof(AreaDescriptor, protection) == 16);
static_assert(offsetof(AreaDescriptor, map_flags) == 20);
static_assert(offsetof(AreaDescriptor, page_table) == 24);
static_assert(offsetof(AreaDescriptor, bottom) == 28);
static_assert(offsetof(AreaDescriptor, top) == 32);
static_assert(offsetof(AreaDescriptor, pointer) == 36);

static_assert(sizeof(IoRecord) == 16);
static_assert(offsetof(IoRecord, nil) == 0);
static_assert(offsetof(IoRecord, io_bottom) == 4);
static_assert(offsetof(IoRecord, io_top) == 8);
static_assert(offsetof(IoRecord, io_spacing) == 12);

static_assert(sizeof(SpaceDescriptor) == 24);
static_assert(offsetof(SpaceDescriptor, base) == 0);
static_assert(offsetof(SpaceDescriptor, i_low) == 4);
static_assert(offsetof(SpaceDescriptor, i_high) == 8);
static_assert(offsetof(SpaceDescriptor, m_low) == 12);
static_assert(offsetof(SpaceDescriptor, m_high) == 16);
static_assert(offsetof(SpaceDescriptor, next) == 20);

static_assert(sizeof(DatabaseHeader) == 744);
static_assert(offsetof(DatabaseHeader, magic) == 0);
static_assert(offsetof(DatabaseHeader, header) == 4);
static_assert(offsetof(DatabaseHeader, header_length) == 8);
static_assert(offsetof(DatabaseHeader, initial_length) == 12);
static_assert(offsetof(DatabaseHeader, file_length) == 16);
static_assert(offsetof(DatabaseHeader, file_handle) == 20);
static_assert(offsetof(DatabaseHeader, mode) == 24);
static_assert(offsetof(DatabaseHeader, path) == 28);
static_assert(offsetof(DatabaseHeader, m_area) == 32);
static_assert(offsetof(DatabaseHeader, m_bitmap_size) == 72);
static_assert(offsetof(DatabaseHeader, m_bitmap) == 76);
static_assert(offsetof(DatabaseHeader, i_area) == 80);
static_assert(offsetof(DatabaseHeader, i_bitmap_size) == 120);
static_assert(offsetof(DatabaseHeader, i_bitmap) == 124);
static_assert(offsetof(DatabaseHeader, next_page) == 128);
static_assert(offsetof(DatabaseHeader, root) == 132);
static_assert(offsetof(DatabaseHeader, created_date) == 136);
static_assert(offsetof(DatabaseHeader, modified_date) == 140);
static_assert(offsetof(DatabaseHeader, cpu) == 144);
static_assert(offsetof(DatabaseHeader, parent) == 176);
static_assert(offsetof(DatabaseHeader, parent_header) == 688);
static_assert(offsetof(DatabaseHeader, io) == 692);
static_assert(offsetof(DatabaseHeader, space) == 708);
static_assert(offsetof(DatabaseHeader, parent_created) == 732);
static_assert(offsetof(DatabaseHeader, page_size) == 736);
static_assert(offsetof(DatabaseHeader, RTS_IF_version) == 740);

// The page size of a database: its page_size, or DEFAULT_PAGE_SIZE where that is 0.
inline int32_t PageSize(const DatabaseHeader* h) {
  return h->page_size != 0 ? h->page_size : DEFAULT_PAGE_SIZE;
}

// Page-table entries, read and written in the window.
inline Word PageEntry(const AreaDescriptor* area, int32_t k) {
  return LoadWord(area->page_table + 4 * static_cast<Word>(k));
}
inline void SetPageEntry(AreaDescriptor* area, int32_t k, Word entry) {
  StoreWord(area->page_table + 4 * static_cast<Word>(k), entry);
}

// The header of the database opened at window address a.
inline DatabaseHeader* HeaderAt(Addr a) {
  return At<DatabaseHeader>(a);
}
inline Addr AddressOf(const DatabaseHeader* h) {
  return WindowAddr(h);
}
inline SpaceDescriptor* SpaceAtAddress(Addr a) {
  return At<SpaceDescriptor>(a);
}

// Accessors of an opened header.
IoRecord* GetIoRecord(DatabaseHeader* h);
SpaceDescriptor* GetSpace(DatabaseHeader* h);
Word GetRoot(const DatabaseHeader* h);
Word SetRoot(DatabaseHeader* h, Word value);
SpaceDescriptor* MakeToSpace(SpaceDescriptor* out, const DatabaseHeader* h);
// The chain of an opened database's parents: the descriptor that its own one links to,
// or null.
const SpaceDescriptor* ParentChain(DatabaseHeader* h);

// Whether a lies in the i or m range of any descriptor of the chain from first.
bool InSpaces(const SpaceDescriptor* first, Addr a);

// The header report.
void PrintHeader(const DatabaseHeader* h);

// The date text of a time value: local time in the form "Mon Jan 05 09:04:03 1998".
const char* DateText(int32_t t);

// The path by which the database at header address was opened; the text lives beside
// the window, since the record's path word is only 32 bits wide.
void SetDatabasePath(const DatabaseHeader* h, const char* path);
const char* DatabasePath(const DatabaseHeader* h);
// Forgets every path recorded: for a process that runs again after the window is reset.
void ForgetDatabasePaths();

}  // namespace hs
