// The mapped database store: opening a database with its parents, creating the
// collector's target, allocating in the target's areas, and committing.
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

#include "platform/behind.h"
#include "platform/primitives.h"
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
// The same for a database whose file the caller holds open as file (for reading and
// writing when mode has OPEN_WRITE): nothing is opened by the name, which names the
// file in the messages. The database gets a descriptor of its own for the file (its
// commit closes it); the caller's stays open.
DatabaseHeader* OpenMappedDatabaseOn(const char* path, File file, Word mode);
// Maps the database at path alone: its parents are neither opened nor checked, and its
// space chain ends with itself. For a run that knows the parents by other means and must
// keep their addresses free.
DatabaseHeader* OpenMappedDatabaseAlone(const char* path, Word mode);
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
// Creates the target file name in a free range and returns it, open for reading and
// writing, holding the initial file of a new database with the source's parent.
File CreateTargetDatabase(const char* name, DatabaseHeader* source);
SpaceDescriptor* FindFreeSpace(const SpaceDescriptor* chain, SpaceDescriptor* layout);
// The bases of new databases, in the order in which FindFreeSpace tries them.
std::vector<Addr> CandidateBases();
void SpaceAt(Addr base, SpaceDescriptor* layout);
bool SpaceInUse(const SpaceDescriptor* chain, const SpaceDescriptor* candidate);
// Creates the file name (never one that exists, never through a link in its place; mode
// 0600 less the umask) and writes the initial file of a new database of the layout into
// it. Returns the file, open for reading and writing; -1, with nothing written, when it
// cannot be created.
File CreateDatabase(const char* name, DatabaseHeader* parent, const SpaceDescriptor* layout);
// The same with the parent given by the path that the new database records and its
// creation time ("" and 0 for none): for a parent that is not open.
File CreateDatabaseFor(const char* name, const char* parent_path, int32_t parent_created,
                       const SpaceDescriptor* layout);
// A new database of the layout that lives only in memory: the header record of a new
// database (parent_path and parent_created as for NewHeaderImage) and the memory of its
// header region and page tables, committed at the layout's addresses; its areas are empty.
// It can be copied into as an opened target is, but never committed: ReleaseDatabase
// gives its memory back.
DatabaseHeader* MemoryDatabase(const SpaceDescriptor* layout, const char* parent_path,
                               int32_t parent_created);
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
// The allocation of one copy in a target's two areas: for each area, the words committed
// just below its pointer and not yet handed out, none in a new one, so that the first
// object of each area extends it.
int32_t ExtendArea(DatabaseHeader* h, AreaDescriptor* area, int32_t shortfall);

class TargetAllocation {
 public:
  // in the m area
  Addr AllocMutable(DatabaseHeader* target, int32_t n) {
    return m_free_.Alloc(target, &target->m_area, n);
  }
  // in the i area
  Addr AllocImmutable(DatabaseHeader* target, int32_t n) {
    return i_free_.Alloc(target, &target->i_area, n);
  }

 private:
  // The words of an area handed out next, [next, end): end is the area's pointer once
  // the area has been extended (both 0 before). Kept as addresses, an allocation that
  // fits is one add and one compare (inline: the copy allocates every object here).
  struct FreeWords {
    Addr next = 0;
    Addr end = 0;
    // An object of n words takes n + 1, its length word first; the object begins at the
    // first free word even when the words left do not hold it, the new pages following.
    Addr Alloc(DatabaseHeader* h, AreaDescriptor* area, int32_t n) {
      const uint64_t after = uint64_t{next} + 4 * (uint64_t{static_cast<uint32_t>(n)} + 1);
      if (after > end) return Extend(h, area, n);
      const Addr start = next;
      next = static_cast<Addr>(after);
      return start + 4;
    }
    [[gnu::noinline]] Addr Extend(DatabaseHeader* h, AreaDescriptor* area, int32_t n);
  };
  FreeWords m_free_;
  FreeWords i_free_;
};

// The i area of a new database written to its file while the copy fills it. The pages
// that the copy has done with (Seal) go to the file on a thread of their own; a word
// changed below what is sealed (Reopen) has its page written again by the commit, which
// writes only the pages that are not on file as they are (a reopened page may change
// while the thread writes it, so what the thread wrote of it may be part old, part new:
// the commit writes it again once the thread is done). The pages keep the numbers
// that the commit gives them (the i area's first, in order, after the file's pages), so
// the file comes out byte for byte as without it. With one processor, where no thread can
// start, or for an area that has file pages already, nothing is sealed and the commit
// writes everything.
class WriteBehind {
 public:
  explicit WriteBehind(DatabaseHeader* h);
  // Everything of the i area below upto is final, but for what is reopened later.
  void Seal(Addr upto);
  // The word at a, which lies below what is sealed, changes.
  void Reopen(Addr a);
  // Below this, the i area is sealed (its bottom while nothing is).
  Addr sealed() const { return sealed_; }
  Addr bottom() const { return bottom_; }
  int32_t page_bytes() const { return page_bytes_; }

  // For the commit: waits for the thread's writes; then whether page k of the i area,
  // numbered first_page() + k, is on file as it is now.
  // Returns whether any page is on file.
  bool Finish();
  int32_t first_page() const { return first_page_; }
  bool OnFile(int32_t k) const;

 private:
  bool usable_ = false;
  Addr bottom_ = 0;
  Addr sealed_ = 0;
  Addr limit_ = 0;  // what may be sealed: the pages whose numbers and offsets fit
  int32_t page_bytes_ = 0;
  int32_t first_page_ = 0;
  int32_t on_file_ = 0;  // pages written by the thread, once it is done
  int file_ = -1;
  std::vector<bool> reopened_;
  BackgroundWriter writer_;
};

// What a collection's result holds and what its commit writes: the copies in its i and m
// areas (index 0 and 1), their bytes (length words included), the pages in use of each
// area and the pages and bytes of the whole file.
struct ResultFigures {
  uint64_t objects[2] = {0, 0};
  uint64_t bytes[2] = {0, 0};
  int32_t pages[2] = {0, 0};
  int32_t file_pages = 0;
  uint64_t file_bytes = 0;
  Addr base = 0;  // the result's address range
  uint64_t objects_total() const { return objects[0] + objects[1]; }
  uint64_t bytes_total() const { return bytes[0] + bytes[1]; }
  // Counts a copy of n words in area (0 the i area, 1 the m area).
  void Count(int area, int32_t n) {
    ++objects[area];
    bytes[area] += 4 * (uint64_t{static_cast<uint32_t>(n)} + 1);
  }
  // Takes the pages and the file's size from the target, a new database once its copy is
  // done: its commit numbers every page in use after the pages its file already has.
  void Measure(const DatabaseHeader* target);
};

// --- Committing and releasing ---
// How many more pages the file of h can number: page numbers stay 16 bits wide and the
// file's end within a 32-bit offset (negative for a header whose next page is).
int64_t RoomForPages(const DatabaseHeader* h);
// early: the pages of the i area written while the copy went on, or null.
void CommitMappedDatabase(DatabaseHeader* h, WriteBehind* early = nullptr);
void FlushSpace(DatabaseHeader* h, AreaDescriptor* area, WriteBehind* early = nullptr);
void CommitSpace(DatabaseHeader* h, AreaDescriptor* area);
// Gives back all of the memory of a database that is open and will not be committed (a
// collection's source, a database in memory, one opened again to report on it): both
// areas whole, views and committed memory alike, both page tables and the header region;
// its file is closed if it is still open. Nothing is written. Afterwards the header
// pointer and every address of the database are dead.
void ReleaseDatabase(DatabaseHeader* h);

}  // namespace hs
