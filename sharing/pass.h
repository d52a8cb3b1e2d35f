// The inner parts of the sharing pass, shared by its two halves (the levels and the
// merge) and by their tests.
//
// The level walk gives every immutable object reachable from the root its level (1 for
// an object that refers to no object with a level, else one more than the highest level
// among what it refers to) and puts it into the bucket of that level. The merge then
// takes the buckets from the lowest level up, rewrites each object's pointers to the
// representatives chosen below, sorts the bucket and forwards every object to the first
// of its run of identical ones.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "base/messages.h"
#include "heap/object.h"
#include "store/format.h"

namespace hs {

struct BucketEntry {
  Word length_word;  // the object's own length word, from before the walk marked it
  Addr object;       // word 0 of the object
};
static_assert(sizeof(BucketEntry) == 8);

// One level's objects, in the order in which they were given their level.
struct LevelBucket {
  int32_t level;
  int32_t count;     // entries in use
  int32_t capacity;  // entries allocated: 0, 15, 31, 63, ...
  BucketEntry* entries;
  LevelBucket* next;  // the bucket of the next higher level
};

// What the malloc accounting counts for a bucket and for an entry (the record sizes of
// the 32-bit layout, whatever the host's are).
constexpr int32_t kBucketBytes = 20;
constexpr int32_t kEntryBytes = 8;
constexpr int32_t kFirstCapacity = 15;

// Where the pass's buckets and entry arrays come from. Only tests replace it, to make an
// allocation fail.
using SharingMalloc = void* (*)(size_t);
extern SharingMalloc g_sharing_malloc;

// The hash by which the merge groups a bucket's objects before it compares them; any
// function that gives identical objects (length word and words) the same value will do.
// Only tests replace it, to make distinct objects collide.
using SharingHash = uint32_t (*)(Addr object, Word length_word);
uint32_t HashObject(Addr object, Word length_word);
extern SharingHash g_sharing_hash;

// The pass's state: one set for the process.
struct SharingState {
  IoArea io;                       // the source's nil and I/O area (spacing unused)
  const SpaceDescriptor* parents;  // the chain of the source's parents, or null
  SourceRanges ranges;             // the source's own i and m ranges
  bool parents_overlap;            // ranges.OverlapsChain(parents)
  bool s_flag;
  LevelBucket* buckets;  // in ascending order of level
  // The buckets by level, beside the list, so that finding a level costs no walk of the
  // list; a level the walk computes is at most one above the highest bucketed so far.
  std::vector<LevelBucket*> by_level;
  // The mutable objects and stack segments whose visit has ended, one bit per word of
  // each range: a later reference to one of them finds its level (0) here instead of
  // walking it again, which for mutable objects that share mutable objects would walk
  // every path through them. Their words have all been visited once, so visiting them
  // again would give nothing new.
  std::vector<uint64_t> walked_i, walked_m;
  ObjectExtents extents;     // the objects visited, to find objects that overlap
  std::vector<Addr> merged;  // the objects forwarded to a representative, sorted at the end
  // The malloc accounting: bytes obtained and given back since the program started.
  int32_t allocated;
  int32_t freed;
};
extern SharingState g_sharing;

// The pass's own host memory (the walk's frames, the bucket index, the list of merged
// objects) ends the run with a message when it cannot grow.
template <class T>
void Append(std::vector<T>& v, const T& item) {
  try {
    v.push_back(item);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    SystemErrorMessage("Sharing: no memory for %u more items of its work lists",
                       static_cast<uint32_t>(v.size()));
  }
}

// Adds bytes to one of the accounting counts, which are 32-bit and wrap as such.
inline void Account(int32_t& counter, int64_t bytes) {
  counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(bytes));
}

// The first step of the pass: the source's nil, I/O area, parents and ranges, the -s
// flag, and an empty bucket list. The accounting is kept.
void BeginSharingState(const IoRecord* io, const SpaceDescriptor* parents,
                       const SpaceDescriptor* space, bool s_flag);

// Frees what a pass that ended early left behind (its buckets, entry arrays and walk)
// and zeroes the accounting, as in a fresh process: for code that runs the pass again in
// the same process after a run has ended.
void DiscardSharingState();

// A segment for the interior-pointer test of its words: start is its word 0, end the
// address just past its last word. In a stack segment the end itself counts too: the
// saved sp of an empty live stack equals it.
struct Segment {
  Addr start;
  Addr end;
  bool stack;
  bool HasInterior(Word w) const { return start < w && (stack ? w <= end : w < end); }
};

// Whether v is a value that the pass passes over: a short integer, 0, the source's nil,
// an I/O entry or an object of a parent.
bool PassedOver(Word v);

// The length word of the source object v (a value in one of the source's ranges); ends
// the run when no object can stand there.
Word SourceLengthWord(Word v);

// The code segment that the code pointer pc (in one of the source's ranges) leads into;
// ends the run when its code has no end within the source's memory. offset_word, when
// given, receives the address of the offset word after the code's end marker.
Addr SourceCodeSegment(Word pc, Addr* offset_word = nullptr);

// The constant count of the code segment v of n words (its last word); ends the run when
// the constants would run outside the segment.
Word ConstantCount(Addr v, Word n);

// --- Levels and buckets ---
Word ObjectLevel(Word v);
LevelBucket* FindBucket(int32_t level);
void AddToBucket(int32_t level, Word lw, Addr v);
// An array counted as n entries; held, when given, is the number that the host memory
// holds at first (the bucket grows it up to n).
BucketEntry* AllocEntries(int32_t n, int32_t held = 0);

// --- The merge ---
// Steps 4 to 6 of the pass, once the walk has filled the buckets: each bucket updated
// and merged (both by MergeBucket) and freed from the lowest level up, and the totals
// printed. UpdateBucket also takes the hash of each object by which the entries are
// grouped.
void MergeLevels(bool verbose);
void UpdateBucket(const LevelBucket* b, int32_t first = 0);
void UpdateObject(Addr v, Word lw);
Word UpdateWord(Word w);
void UpdateSegmentWords(Addr p, Word count, const Segment& segment, bool code);
int CompareEntries(const BucketEntry* a, const BucketEntry* b);
int32_t MergeBucket(const LevelBucket* b);

}  // namespace hs
