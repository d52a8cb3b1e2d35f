// The mapped database store: opening a database with its parents, creating the
// collector's target, allocating in the target's areas, and committing.
#pragma once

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

// --- Allocation in the target's areas ---
// The allocation of one copy in a target's two areas: for each area, the words committed
// just below its pointer and not yet handed out (words_left), both 0 in a new one, so
// that the first object of each area extends it.
int32_t ExtendArea(DatabaseHeader* h, AreaDescriptor* area, int32_t shortfall);
// An object of n words takes n + 1, its length word first; the object begins at the
// first free word even when the words left do not hold it, the new pages following.
// (Inline: the copy allocates every object through it.)
inline Addr AllocInArea(DatabaseHeader* h, AreaDescriptor* area, int32_t* words_left, int32_t n) {
  const int32_t need = n + 1;
  const Addr start = area->pointer - 4 * static_cast<Word>(*words_left);
  if (*words_left < need) *words_left += ExtendArea(h, area, need - *words_left);
  *words_left -= need;
  return start + 4;
}

class TargetAllocation {
 public:
  // in the m area
  Addr AllocMutable(DatabaseHeader* target, int32_t n) {
    return AllocInArea(target, &target->m_area, &m_words_left_, n);
  }
  // in the i area
  Addr AllocImmutable(DatabaseHeader* target, int32_t n) {
    return AllocInArea(target, &target->i_area, &i_words_left_, n);
  }

 private:
  int32_t m_words_left_ = 0;
  int32_t i_words_left_ = 0;
};

// --- Committing and releasing ---
void CommitMappedDatabase(DatabaseHeader* h);
void FlushSpace(DatabaseHeader* h, AreaDescriptor* area);
void CommitSpace(DatabaseHeader* h, AreaDescriptor* area);

}  // namespace hs
