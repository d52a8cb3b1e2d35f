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
#include "base/prefetch.h"
#include "heap/bits.h"
#include "heap/extents.h"
#include "heap/lookahead.h"
#include "heap/object.h"
#include "heap/ranges.h"
#include "heap/rules.h"
#include "platform/provide.h"
#include "platform/workmem.h"
#include "store/format.h"

namespace hs {

struct BucketEntry {
  Word length_word;  // the object's own length word, from before the walk marked it
  Addr object;       // word 0 of the object
};
static_assert(sizeof(BucketEntry) == 8);

// One level's objects, in the order in which they were given their level: a view of the
// pass's entries. capacity is the room that the malloc accounting counts for it (15, 31,
// 63, ...: the smallest that holds count).
struct LevelBucket {
  int32_t level;
  int32_t count;
  int32_t capacity;
  const BucketEntry* entries;
};

// What the malloc accounting counts for a bucket and for an entry (the record sizes of
// the 32-bit layout, whatever the host's are).
constexpr int32_t kBucketBytes = 20;
constexpr int32_t kEntryBytes = 8;
constexpr int32_t kFirstCapacity = 15;

// The capacity that the malloc accounting counts for a bucket of count entries.
constexpr int32_t CountedCapacity(int32_t count) {
  int32_t c = kFirstCapacity;
  while (c < count) c = 2 * c + 1;
  return c;
}

// The hash by which the merge groups a bucket's objects before it compares them; any
// function that gives identical objects (length word and words) the same value will do.
using SharingHash = uint32_t (*)(Addr object, Word length_word);
uint32_t HashObject(Addr object, Word length_word);

struct SharingOptions {
  bool s_flag = false;   // -s: a word of every code segment reached becomes 1
  bool verbose = false;  // -v: the levels' lines and the malloc line
  SharingHash hash = HashObject;
};

// The pass's work lists: large ones begin on a huge page.
template <class T>
using WorkList = std::vector<T, HugePageAllocator<T>>;

// The pass's own host memory (the walk's frames, the lists of the merge) ends the run with
// a message when it cannot grow: count is what the list holds or was to hold.
[[noreturn]] inline void EndWithNoWorkRoom(size_t count) {
  errno = ENOMEM;
  SystemErrorMessage("Sharing: no memory for %u more items of its work lists",
                     static_cast<uint32_t>(count));
}
template <class T, class A>
[[gnu::noinline]] void AppendGrowing(std::vector<T, A>& v, const T& item) {
  try {
    v.push_back(item);
  } catch (const std::bad_alloc&) {
    EndWithNoWorkRoom(v.size());
  }
}
template <class T, class A>
[[gnu::always_inline]] inline void Append(std::vector<T, A>& v, const T& item) {
  if (v.size() < v.capacity()) {
    v.push_back(item);  // within its room: nothing to allocate, nothing to fail
  } else {
    AppendGrowing(v, item);
  }
}

// Adds bytes to one of the accounting counts, which are 32-bit and wrap as such.
inline void Account(int32_t& counter, int64_t bytes) {
  counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(bytes));
}

// One sharing pass over a source: its state lives and dies with the object.
//
// The buckets are held as the walk's entries in the order in which objects got their
// level, all levels in one array, with a count for each level; the merge groups them by
// level once the walk is done. The malloc accounting counts what the buckets and their
// entry arrays would take one by one (a bucket of 20 bytes for each level, an array of 15
// entries for its first object, grown to 2c + 1 entries when full), whatever the pass
// holds. The pass's arrays come from the system-call table's malloc, so that tests can
// make them fail, with the two malloc messages and the counts at that moment: the table
// of levels (room for 5 levels at first, grown to 2c + 1) with the bucket's message, the
// entries (room for 15 at first, grown to 2c + 1) with the entry array's. The pass frees
// what it still holds when it is destroyed.
class Sharing {
 public:
  // io: the source's I/O record; parents: the chain of the source's parents (the next of
  // its space descriptor, or null); space: the source's own space descriptor.
  Sharing(const IoRecord& io, const SpaceDescriptor* parents, const SpaceDescriptor& space,
          const SharingOptions& options);
  // The pass by the rules given: the source's own ranges, its parents, and the parents
  // that the run has collected already.
  Sharing(const HeapRules& rules, const SharingOptions& options);
  ~Sharing();
  Sharing(const Sharing&) = delete;
  Sharing& operator=(const Sharing&) = delete;

  // The whole pass: "Sharing ...", the levels from the root, the merge level by level
  // and its totals. Returns the objects forwarded to a representative.
  MergedObjects Run(RootCallback root);
  // The same from any number of roots, each in its role.
  MergedObjects Run(RootsCallback roots);

  // --- Levels and buckets ---
  Word ObjectLevel(Word v);
  // The level of a root value in its role: ObjectLevel for Role::kWord; for a code
  // pointer (Role::kSavedPc) the level of its code segment, visited as a code pointer of a
  // stack segment's saved pc is, with the -s write for it.
  Word RootLevel(Word v, Role role);
  void AddToBucket(int32_t level, Word lw, Addr v);
  // The buckets as they stand after the walk, in ascending order of level, with their
  // entries in order (for a look from outside the pass). An entry's level is read from
  // its object's mark, as the walk leaves it.
  struct BucketView {
    int32_t level;
    int32_t count;
    int32_t capacity;
    std::vector<BucketEntry> entries;
  };
  std::vector<BucketView> Buckets() const;

  // --- The merge ---
  // Steps 4 to 6 of the pass, once the walk has filled the buckets: each bucket updated
  // and merged (both by MergeBucket) from the lowest level up, and the totals printed.
  void MergeLevels();
  void UpdateObject(Addr v, Word lw);
  Word UpdateWord(Word w);
  void UpdateSegmentWords(Addr p, Word count);
  static int CompareEntries(const BucketEntry* a, const BucketEntry* b);
  int32_t MergeBucket(const LevelBucket& b);

  // --- What the pass holds ---
  int32_t allocated() const { return allocated_; }
  int32_t freed() const { return freed_; }
  // The objects forwarded so far, given to the caller.
  MergedObjects TakeMerged();

 private:
  // A visit under way: the object, its own length word, the highest level met so far
  // among what it refers to, and the run of its words being scanned.
  struct Frame {
    Addr object;
    Word length_word;
    Word level;
    Addr next;       // the next word of the current run
    Addr end;        // just past the current run's last word
    uint32_t tails;  // the tail visits below this frame (tails_.size() when it began)
    Addr seed;       // the next word to hand to the look ahead
    uint8_t run;
    Role role;
  };
  // A visit of a plain object whose last word is being visited: nothing is left of it but
  // its level, once that word's is known. kHasLevel in length_word: the highest level met
  // among its other words is not 0, and stands in tail_levels_.
  struct Tail {
    Addr object;
    Word length_word;
  };
  static constexpr Word kHasLevel = 0x80000000;  // never set in a length word the walk keeps
  // An entry's hash and its index in its bucket, as the merge's fallback sorts them.
  struct Keyed {
    uint32_t hash;
    int32_t index;
  };

  // The pass's arrays: from the system-call table's malloc, counted in elements. Grow
  // gives room for first_capacity elements, then 2c + 1; when malloc fails, the run ends
  // with the bucket's message (for the table of levels) or the entry array's.
  template <class T>
  struct Array {
    T* data = nullptr;
    void* block = nullptr;  // what malloc gave, data within it
    size_t size = 0;
    size_t capacity = 0;
  };
  template <class T>
  void Grow(Array<T>& a, size_t first_capacity, bool levels);
  template <class T>
  void Release(Array<T>& a);
  template <class T>
  void Reserve(WorkList<T>& v) const;

  Word NextSeed();
  void AskBelow() const;
  // Asks for the length word of the object that w leads to, if it is an own object (the
  // walk's and the merge's prefetches).
  static void FetchTarget(const SourceRanges& own, Word w) {
    if (IsObjectPointer(w) && own.Contains(w)) PrefetchWord(w - 4);
  }
  // The walk meets v, an own object, for the first time.
  [[gnu::always_inline]] void Met(Addr v) {
    ahead_.Visit(v);
    if (ahead_.active() && recording_) Record(v);
  }
  [[gnu::always_inline]] void Record(Addr v) {
    if (order_.size() < order_.capacity()) {
      order_.push_back(v);
      order_fill_.Written(sizeof(Addr) * order_.size());
    } else {
      GrowOrder(v);
    }
  }
  void GrowOrder(Addr v);
  bool BeginVisit(Word v, Word* level, Frame* frame);
  bool BeginVisitSlow(Word v, Word* level, Frame* frame);
  bool KnownLevel(Addr v, Word lw, Word* level) const;
  void AddEntry(int32_t level, Word lw, Addr v);
  void NoteLevel(size_t index);
  void AccountFullBucket(int32_t count);
  void StoreEntry(Word lw, Addr v);
  Word EndVisit(Addr object, Word lw, Word level);
  bool NextRun(Frame& f);
  Word SegmentWordTarget(Word w, const Frame& f);
  Word SourceLengthWord(Word v) const;
  Word SourceLength(Addr c, bool* code) const;
  Addr SourceCodeSegment(Word pc, Addr* offset_word = nullptr) const;
  Addr CodePointerMarkWord(Word pc, Addr offset_word) const;
  bool BeforeConstantCount(Addr c, uint64_t a) const;
  size_t EntryLevel(size_t i) const;
  void GiveBackTails();
  void ShadowGrouped();
  size_t LevelBounds();
  void GroupByLevel();
  void FetchAhead(size_t i);
  Word UpdatedWord(Addr v, Word i, Word w);
  uint32_t UpdateAndHash(Addr v, Word lw);
  int32_t MergeAlone(size_t i, bool nothing);
  bool NothingToUpdate() const;
  void ClassesOfRun(const LevelBucket& b, Keyed* first, Keyed* last, int32_t* representative);
  void ClassesBySorting(const LevelBucket& b, size_t prepared, int32_t* representative);
  int32_t Forward(const LevelBucket& b, size_t i, int32_t r);

  const HeapRules rules_;
  const WindowReader reader_;
  const SharingOptions options_;
  const size_t max_objects_;  // the most objects the source's ranges can hold
  // The buckets: every entry in the order the walk gave levels (grouped by level for the
  // merge), and each level's count (level l at index l - 1).
  Array<BucketEntry> entries_;
  FillAhead entries_fill_;  // its memory, asked for ahead of the walk's appends
  Array<int32_t> counts_;
  // Whether the walk gave the levels in rising order (down a long list, whose cells get
  // theirs from its end up): the entries are then grouped by level already.
  bool in_level_order_ = true;
  size_t last_index_ = 0;
  // Where the merge groups the entries by level, once they are out of order: as large as
  // the entries' room, backed as they grow (ShadowGrouped).
  Array<BucketEntry> grouped_;
  FillAhead grouped_fill_;
  // The mutable objects and stack segments whose visit has ended, one bit per word: a
  // later reference to one of them finds its level (0) here instead of walking it again,
  // which for mutable objects that share mutable objects would walk every path through
  // them. Their words have all been visited once, so visiting them again would give
  // nothing new.
  AreaBits walked_;
  ObjectExtents extents_;             // the objects visited, to find objects that overlap
  Lookahead ahead_;                   // of the walk
  WorkList<Frame> walk_;              // the objects under way, the innermost last
  WorkList<Tail> tails_;              // the tail visits under way, the innermost last
  size_t tails_touched_ = 0;          // the bytes of its room written since given back
  VisitOrder order_;                  // the objects met while the look ahead ran, in order
  FillAhead order_fill_;              // its memory, asked for ahead of the appends
  bool recording_ = true;             // false once order_ could not grow
  uint32_t descent_ = 0;              // frames pushed on walk_ since it last resumed one
  WorkList<Word> tail_levels_;        // the levels of the tails with kHasLevel
  std::vector<Addr> merged_;          // the objects forwarded to a representative
  WorkList<Keyed> keys_;              // the fallback's entries sorted by hash
  WorkList<uint32_t> table_;          // open addressing by hash (SlotBits); all ones: free
  WorkList<int32_t> representative_;  // by entry: the entry it merges into, or itself
  // How far the merge has asked for the memory of the entries ahead (FetchAhead).
  static constexpr size_t kFetched = 32;
  size_t fetched_ = 0;
  // The malloc accounting: bytes obtained and given back, as the buckets would.
  int32_t allocated_ = 0;
  int32_t freed_ = 0;
};

}  // namespace hs
