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
#include "heap/extents.h"
#include "heap/object.h"
#include "heap/rules.h"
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

// The hash by which the merge groups a bucket's objects before it compares them; any
// function that gives identical objects (length word and words) the same value will do.
using SharingHash = uint32_t (*)(Addr object, Word length_word);
uint32_t HashObject(Addr object, Word length_word);

struct SharingOptions {
  bool s_flag = false;   // -s: a word of every code segment reached becomes 1
  bool verbose = false;  // -v: the levels' lines and the malloc line
  SharingHash hash = HashObject;
};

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

// One sharing pass over a source: its state lives and dies with the object. The buckets
// and entry arrays come from the system-call table's malloc, so that tests can make them
// fail; the pass frees what it still holds when it is destroyed.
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
  LevelBucket* FindBucket(int32_t level);
  void AddToBucket(int32_t level, Word lw, Addr v);
  // An array counted as n entries; held, when given, is the number that the host memory
  // holds at first (the bucket grows it up to n).
  BucketEntry* AllocEntries(int32_t n, int32_t held = 0);

  // --- The merge ---
  // Steps 4 to 6 of the pass, once the walk has filled the buckets: each bucket updated
  // and merged (both by MergeBucket) and freed from the lowest level up, and the totals
  // printed.
  void MergeLevels();
  // Each entry's object from the entry first on gets the words that lead to
  // representatives, and its hash is taken for the merge while its words are at hand.
  void UpdateBucket(const LevelBucket* b, int32_t first = 0);
  void UpdateObject(Addr v, Word lw);
  Word UpdateWord(Word w);
  void UpdateSegmentWords(Addr p, Word count);
  static int CompareEntries(const BucketEntry* a, const BucketEntry* b);
  int32_t MergeBucket(const LevelBucket* b);

  // --- What the pass holds ---
  const LevelBucket* buckets() const { return buckets_; }
  int32_t allocated() const { return allocated_; }
  int32_t freed() const { return freed_; }
  // The objects forwarded so far, ascending, given to the caller.
  MergedObjects TakeMerged();

 private:
  // A visit under way: the object, its own length word, the highest level met so far
  // among what it refers to, and the run of its words being scanned.
  struct Frame {
    Addr object;
    Word length_word;
    Word level;
    Addr next;  // the next word of the current run
    Addr end;   // just past the current run's last word
    uint8_t run;
    Role role;
  };
  // The work lists of a bucket's merge, kept from bucket to bucket.
  struct Keyed {
    uint32_t hash;
    int32_t index;
  };

  void* Malloc(size_t n);
  void Free(void* p);
  bool BeginVisit(Word v, Word* level);
  Word EndVisit(const Frame& f);
  bool NextRun(Frame& f);
  Word SegmentWordTarget(Word w, const Frame& f);
  Word SourceLengthWord(Word v) const;
  Word SourceLength(Addr c, bool* code) const;
  Addr SourceCodeSegment(Word pc, Addr* offset_word = nullptr) const;
  Addr CodePointerMarkWord(Word pc, Addr offset_word) const;
  bool BeforeConstantCount(Addr c, uint64_t a) const;
  bool Walked(Addr v) const;
  void SetWalked(Addr v);
  void GrowFirstArray(LevelBucket* b);
  void ClassesOfRun(const LevelBucket* b, Keyed* first, Keyed* last, int32_t* representative);
  void ClassesBySorting(const LevelBucket* b, int32_t* representative);
  int32_t Forward(const LevelBucket* b, size_t i, int32_t r);
  void FreeBuckets();

  const HeapRules rules_;
  const WindowReader reader_;
  const SharingOptions options_;
  LevelBucket* buckets_ = nullptr;  // in ascending order of level
  // The buckets by level, beside the list, so that finding a level costs no walk of the
  // list; a level the walk computes is at most one above the highest bucketed so far.
  std::vector<LevelBucket*> by_level_;
  // The mutable objects and stack segments whose visit has ended, one bit per word of
  // each range: a later reference to one of them finds its level (0) here instead of
  // walking it again, which for mutable objects that share mutable objects would walk
  // every path through them. Their words have all been visited once, so visiting them
  // again would give nothing new.
  std::vector<uint64_t> walked_i_, walked_m_;
  ObjectExtents extents_;                // the objects visited, to find objects that overlap
  std::vector<Frame> walk_;              // the objects under way, the innermost last
  std::vector<Addr> merged_;             // the objects forwarded to a representative
  std::vector<uint32_t> hashes_;         // by entry
  std::vector<Keyed> keys_;              // the fallback's entries sorted by hash
  std::vector<Keyed> table_;             // open addressing by hash; index -1: free
  std::vector<int32_t> representative_;  // by entry: the entry it merges into, or itself
  // The malloc accounting: bytes obtained and given back by this pass.
  int32_t allocated_ = 0;
  int32_t freed_ = 0;
};

}  // namespace hs
