// The sharing pass: the level walk from the root, then the merge of identical objects
// bucket by bucket from the lowest level upward.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/messages.h"
#include "sharing/pass.h"
#include "sharing/sharing.h"

namespace hs {

MergedObjects SharingPass(RootCallback root, const IoRecord* io, const SpaceDescriptor* parents,
                          const SpaceDescriptor* space, bool s_flag, bool verbose) {
  BeginSharingState(io, parents, space, s_flag);
  Progress("Sharing ...\n");
  root(ObjectLevel);
  MergeLevels(verbose);
  return MergedObjects(std::move(g_sharing.merged));
}

namespace {

// The pass's own host memory for a bucket's merge ends the run with a message when it
// cannot be had.
template <class T>
void Resize(std::vector<T>& v, size_t n, const T& value = T{}) {
  try {
    v.resize(n, value);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    SystemErrorMessage("Sharing: no memory for %u more items of its work lists",
                       static_cast<uint32_t>(n));
  }
}

// How many entries ahead of the one at hand the bucket's objects are fetched into the
// cache: they lie all over the source.
constexpr int32_t kAhead = 16;

}  // namespace

// A hash of an object's length word and words: identical objects hash alike.
uint32_t HashObject(Addr v, Word lw) {
  constexpr uint64_t kMultiplier = 0xFF51AFD7ED558CCDull;
  uint64_t h = 0x9E3779B97F4A7C15ull ^ lw;
  const Word n = LengthOf(lw);
  Word i = 0;
  for (; i + 2 <= n; i += 2) {
    h = (h ^ (ObjectWord(v, i) | uint64_t{ObjectWord(v, i + 1)} << 32)) * kMultiplier;
    h ^= h >> 29;
  }
  if (i < n) h = (h ^ ObjectWord(v, i)) * kMultiplier;
  h *= kMultiplier;
  return static_cast<uint32_t>(h >> 32);
}

SharingHash g_sharing_hash = HashObject;

namespace {

// An entry's hash and its place in the bucket.
struct Keyed {
  uint32_t hash;
  int32_t index;
};

// The work lists of a bucket's merge, kept from bucket to bucket.
struct MergeLists {
  std::vector<uint32_t> hashes;         // by entry
  std::vector<Keyed> keys;              // the fallback's entries sorted by hash
  std::vector<Keyed> table;             // open addressing by hash; index -1: free
  std::vector<int32_t> representative;  // by entry: the entry it merges into, or itself
};
MergeLists g_lists;

// Sorts keys by hash, entries of equal hash in their bucket order.
void SortByHash(std::vector<Keyed>& keys) {
  std::sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.index < b.index;
  });
}

// The representatives of the run [first, last) of keys of one hash: the first of each
// class of identical objects, in bucket order. Mostly the run is one class; otherwise it
// is sorted by CompareEntries, whose equal entries then stand together.
void ClassesOfRun(const LevelBucket* b, Keyed* first, Keyed* last, int32_t* representative) {
  const BucketEntry* e = b->entries;
  bool one_class = true;
  for (Keyed* k = first + 1; k != last && one_class; ++k) {
    one_class = CompareEntries(&e[first->index], &e[k->index]) == 0;
  }
  if (!one_class) {
    std::stable_sort(first, last, [e](const Keyed& x, const Keyed& y) {
      return CompareEntries(&e[x.index], &e[y.index]) < 0;
    });
  }
  const Keyed* head = first;
  for (const Keyed* k = first; k != last; ++k) {
    if (k != head && !one_class && CompareEntries(&e[head->index], &e[k->index]) != 0) head = k;
    representative[k->index] = head->index;
  }
}

}  // namespace

void MergeLevels(bool verbose) {
  // Every level is known; the walk's index of the buckets and its record of the mutable
  // objects walked are no longer needed.
  std::vector<LevelBucket*>().swap(g_sharing.by_level);
  std::vector<uint64_t>().swap(g_sharing.walked_i);
  std::vector<uint64_t>().swap(g_sharing.walked_m);

  int32_t total_objects = 0;
  int32_t total_shared = 0;
  while (LevelBucket* b = g_sharing.buckets) {
    const int32_t s = MergeBucket(b);
    if (s != 0 && verbose) {
      Progress("Level %4d, Objects %6d, Shared %6d\n", b->level, b->count, s);
    }
    total_objects += b->count;
    total_shared += s;
    g_sharing.buckets = b->next;
    std::free(b->entries);
    Account(g_sharing.freed, int64_t{kEntryBytes} * b->capacity);
    std::free(b);
    Account(g_sharing.freed, kBucketBytes);
  }
  g_lists = MergeLists();  // gives the work lists back
  std::sort(g_sharing.merged.begin(), g_sharing.merged.end());
  g_sharing.extents = {};
  Progress("Total Objects %6d, Total Shared %6d\n", total_objects, total_shared);
  if (verbose) {
    Progress("malloc space allocated = %d bytes, freed = %d bytes\n\n", g_sharing.allocated,
             g_sharing.freed);
  }
}

// Each entry's object from the entry first on gets the words that lead to
// representatives, and its hash is taken for the merge while its words are at hand.
void UpdateBucket(const LevelBucket* b, int32_t first) {
  Resize(g_lists.hashes, static_cast<size_t>(b->count));
  for (int32_t i = first; i < b->count; ++i) {
    if (i + kAhead < b->count) PrefetchWord(b->entries[i + kAhead].object - 4);
    const BucketEntry& e = b->entries[i];
    UpdateObject(e.object, e.length_word);
    g_lists.hashes[static_cast<size_t>(i)] = g_sharing_hash(e.object, e.length_word);
  }
}

void UpdateObject(Addr v, Word lw) {
  const Word n = LengthOf(lw);
  if (IsCodeSegment(lw)) {
    const Word k = ConstantCount(v, n);
    UpdateSegmentWords(WordAddr(v, n - 1 - k), k, Segment{v, WordAddr(v, n), false}, false);
  } else if (IsWordObject(lw)) {
    for (Word i = 0; i < n; ++i) SetObjectWord(v, i, UpdateWord(ObjectWord(v, i)));
  }
}

Word UpdateWord(Word w) {
  if (PassedOver(w)) return w;
  const Word lw = SourceLengthWord(w);
  return IsForwarded(lw) ? ForwardTarget(lw) : w;
}

void UpdateSegmentWords(Addr p, Word count, const Segment& segment, bool code) {
  for (Word i = 0; i < count; ++i, p += 4) {
    const Word w = LoadWord(p);
    if (!g_sharing.ranges.Contains(w)) continue;
    if (code || IsCodePointer(w)) {
      // The same place in the representative of the segment that w leads into.
      const Addr c = SourceCodeSegment(w);
      const Addr c2 = UpdateWord(c);
      if (c2 != c) StoreWord(p, w + (c2 - c));
      continue;
    }
    if (IsShortInteger(w) || segment.HasInterior(w)) continue;
    const Word u = UpdateWord(w);
    if (u != w) StoreWord(p, u);
  }
}

int CompareEntries(const BucketEntry* a, const BucketEntry* b) {
  const auto la = static_cast<int32_t>(a->length_word);
  const auto lb = static_cast<int32_t>(b->length_word);
  if (la != lb) return la > lb ? 1 : -1;
  const Word n = LengthOf(a->length_word);
  for (Word i = 0; i < n; ++i) {
    const auto wa = static_cast<int32_t>(ObjectWord(a->object, i));
    const auto wb = static_cast<int32_t>(ObjectWord(b->object, i));
    if (wa != wb) return wa > wb ? 1 : -1;
  }
  return 0;
}

namespace {

// The representatives by sorting (when the hash table gave up): the entries sorted by
// hash, and each run of one hash sorted by CompareEntries if it is not one class.
void ClassesBySorting(const LevelBucket* b, int32_t* representative) {
  const size_t n = static_cast<size_t>(b->count);
  Resize(g_lists.keys, n);
  for (size_t i = 0; i < n; ++i)
    g_lists.keys[i] = Keyed{g_lists.hashes[i], static_cast<int32_t>(i)};
  SortByHash(g_lists.keys);
  Keyed* keys = g_lists.keys.data();
  for (size_t first = 0; first < n;) {
    size_t last = first + 1;
    while (last < n && keys[last].hash == keys[first].hash) ++last;
    if (last == first + 1) {
      representative[keys[first].index] = keys[first].index;
    } else {
      ClassesOfRun(b, keys + first, keys + last, representative);
    }
    first = last;
  }
}

// Gives entry i's object its own length word, when it is the representative r of its
// class, or a forwarding pointer to r; 1 for a forwarded object.
int32_t Forward(const LevelBucket* b, size_t i, int32_t r) {
  const BucketEntry& e = b->entries[i];
  if (r == static_cast<int32_t>(i)) {
    SetLengthWord(e.object, e.length_word);
    return 0;
  }
  SetLengthWord(e.object, ForwardingPointer(b->entries[r].object));
  Append(g_sharing.merged, e.object);
  return 1;
}

}  // namespace

// The entries fall into classes of identical objects (CompareEntries gives 0 within a
// class and nothing else between two classes). In each class the first entry in bucket
// order is the representative and gets its own length word back; every other object of
// the class is forwarded to it. Instead of sorting the whole bucket by CompareEntries,
// which compares objects all over memory some twenty times each, each entry is compared
// only with the representatives of its hash, found in a hash table of the classes met so
// far, and is forwarded at once. When too many objects hash alike (or fall on the same
// slots), the entries are grouped by sorting instead.
//
// The objects are updated (UpdateObject) and hashed a little ahead of the lookup. That
// is the order of updating the whole bucket first: an object points to another of its
// level only when that one was still under way, so only to one later in the bucket,
// which is forwarded after the object is updated.
int32_t MergeBucket(const LevelBucket* b) {
  const size_t n = static_cast<size_t>(b->count);
  const BucketEntry* e = b->entries;
  if (n == 1) {
    UpdateObject(e[0].object, e[0].length_word);
    return Forward(b, 0, 0);
  }
  Resize(g_lists.hashes, n);
  size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  const size_t mask = capacity - 1;
  g_lists.table.clear();
  Resize(g_lists.table, capacity, Keyed{0, -1});
  Keyed* table = g_lists.table.data();
  uint32_t* hashes = g_lists.hashes.data();

  // Entries [0, prepared) are updated and hashed, their table slots asked for.
  size_t prepared = 0;
  const auto prepare_to = [&](size_t end) {
    for (; prepared < end && prepared < n; ++prepared) {
      if (prepared + kAhead < n) PrefetchWord(e[prepared + kAhead].object - 4);
      UpdateObject(e[prepared].object, e[prepared].length_word);
      hashes[prepared] = g_sharing_hash(e[prepared].object, e[prepared].length_word);
      __builtin_prefetch(&table[hashes[prepared] & mask]);
    }
  };
  for (size_t i = 0; i < n && i < kAhead; ++i) PrefetchWord(e[i].object - 4);
  int32_t s = 0;
  // Steps past the first slot of an entry (past an object of its hash that differs, or
  // of another hash): a good hash keeps them to about one an entry. Past this budget the
  // table gives up.
  size_t detours_left = 4 * n + 64;
  size_t i = 0;
  for (; i < n; ++i) {
    prepare_to(i + kAhead);
    const uint32_t h = hashes[i];
    int32_t r = -1;
    for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
      Keyed& k = table[slot];
      if (k.index < 0) {
        k = Keyed{h, static_cast<int32_t>(i)};
        r = static_cast<int32_t>(i);
        break;
      }
      if (k.hash == h) {
        if (CompareEntries(&e[k.index], &e[i]) == 0) {
          r = k.index;
          break;
        }
      }
      if (--detours_left == 0) break;
    }
    if (r < 0) break;
    s += Forward(b, i, r);
  }
  if (i == n) return s;

  // Too many objects hash alike. The entries forwarded so far stay as they are: sorting
  // makes the same first entry of each class its representative.
  UpdateBucket(b, static_cast<int32_t>(prepared));
  Resize(g_lists.representative, n);
  int32_t* representative = g_lists.representative.data();
  ClassesBySorting(b, representative);
  s = 0;
  for (size_t j = 0; j < n; ++j) s += Forward(b, j, representative[j]);
  return s;
}

}  // namespace hs
