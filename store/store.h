// The mapped database store: opening a database with its parents, creating the
// collector's target, allocating in the target's areas, and committing.
#pragma once

#include <bitset>
#include <cstdint>

#include "store/format.h"

namespace hs {

// Open-mode bits.
constexpr Word OPEN_WRITE = 0x01;
constexpr Word OPEN_GC_SOURCE = 0x40;
constexpr Word OPEN_GC_TARGET = 0x80;

// Every new database spans 36 MB from its base.
constexpr uint32_t DATABASE_SPAN = 0x2400000;

// --- Opening ---
// Maps the database at path (and, unless in GC-target mode, its parents) at the
// addresses its file records and returns its header there.
DatabaseHeader* OpenMappedDatabase(const char* path, Word mode);
void MapSpace(DatabaseHeader* h, AreaDescriptor* area);
// Whether an area's descriptor, beside the other area's, is one that the open accepts:
// its pages fit its page table and the address range, and overlap neither the header
// region, nor a page table, nor the other area. Reads only the records given, which may
// be copies outside the window.
bool AreaIsSound(const DatabaseHeader* h, const AreaDescriptor* area, const AreaDescriptor* other);
// The file pages that a database's page tables name. Each page of an area that has a
// file page is read into memory of its own when the database is opened, so the open
// refuses a table that names one file page for two pages (of one area or of both): such
// tables would let a small file take memory without bound.
class FilePagesNamed {
 public:
  // Notes the file page of an entry other than NO_PAGE; false when it was named before.
  bool Name(Word entry) {
    const Word page = entry & PAGE_NUMBER_MASK;
    if (named_.test(page)) return false;
    named_.set(page);
    return true;
  }

 private:
  std::bitset<PAGE_NUMBER_MASK + 1> named_;
};

// Whether the I/O area of io shares an address with one of h's two areas, each taken as
// the range in which its pages may lie. A value there would be taken for an I/O entry,
// not for the object it is, so the open refuses a database whose I/O area overlaps its
// own areas or those of a parent. Reads only the records given.
bool IoAreaOverlaps(const IoRecord& io, const DatabaseHeader* h);

// --- Creating the target ---
void CreateTargetDatabase(const char* name, DatabaseHeader* source);
SpaceDescriptor* FindFreeSpace(const SpaceDescriptor* chain, SpaceDescriptor* layout);
void SpaceAt(Addr base, SpaceDescriptor* layout);
bool SpaceInUse(const SpaceDescriptor* chain, const SpaceDescriptor* candidate);
int CreateDatabase(const char* name, DatabaseHeader* parent, const SpaceDescriptor* layout);
// Fills image with the header record that begins the file of a new database of the
// layout: empty areas, the built-in I/O values, created and modified now, and the
// parent's path (cut to the field) and creation time ("" and 0 without a parent). The
// run-time words are 0.
void NewHeaderImage(DatabaseHeader* image, const SpaceDescriptor* layout, const char* parent_path,
                    int32_t parent_created);
// The I/O record of every new database (that of NewHeaderImage): the I/O area that a
// collection gives its result.
IoRecord NewDatabaseIoRecord();

// --- Allocation in the target's areas ---
void ResetAllocation();
Addr AllocMutable(DatabaseHeader* target, int32_t n);
Addr AllocImmutable(DatabaseHeader* target, int32_t n);
Addr AllocInArea(DatabaseHeader* h, AreaDescriptor* area, int32_t* words_left, int32_t n);
int32_t ExtendArea(DatabaseHeader* h, AreaDescriptor* area, int32_t shortfall);

// --- Committing and releasing ---
void CommitMappedDatabase(DatabaseHeader* h);
void FlushSpace(DatabaseHeader* h, AreaDescriptor* area);
void CommitSpace(DatabaseHeader* h, AreaDescriptor* area);

}  // namespace hs
