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
  SharingOptions options;
  options.s_flag = s_flag;
  options.verbose = verbose;
  Sharing pass(*io, parents, *space, options);
  return pass.Run(root);
}

MergedObjects SharingPass(RootsCallback roots, const HeapRules& rules, bool s_flag, bool verbose) {
  SharingOptions options;
  options.s_flag = s_flag;
  options.verbose = verbose;
  Sharing pass(rules, options);
  return pass.Run(roots);
}

MergedObjects Sharing::Run(RootCallback root) {
  return Run([&root](RootOp op) { root([&op](Word v) { return op(v, Role::kWord); }); });
}

MergedObjects Sharing::Run(RootsCallback roots) {
  Progress("Sharing ...\n");
  roots([this](Word v, Role role) { return RootLevel(v, role); });
  MergeLevels();
  return TakeMerged();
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

namespace {

// Sorts keys by hash, entries of equal hash in their bucket order.
template <class Keyed>
void SortByHash(std::vector<Keyed>& keys) {
  std::sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.index < b.index;
  });
}

}  // namespace

// The representatives of the run [first, last) of keys of one hash: the first of each
// class of identical objects, in bucket order. Mostly the run is one class; otherwise it
// is sorted by CompareEntries, whose equal entries then stand together.
void Sharing::ClassesOfRun(const LevelBucket* b, Keyed* first, Keyed* last,
                           int32_t* representative) {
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

void Sharing::MergeLevels() {
  // Every level is known; the walk's index of the buckets and its record of the mutable
  // objects walked are no longer needed.
  std::vector<LevelBucket*>().swap(by_level_);
  std::vector<uint64_t>().swap(walked_i_);
  std::vector<uint64_t>().swap(walked_m_);

  int32_t total_objects = 0;
  int32_t total_shared = 0;
  while (LevelBucket* b = buckets_) {
    const int32_t s = MergeBucket(b);
    if (s != 0 && options_.verbose) {
      Progress("Level %4d, Objects %6d, Shared %6d\n", b->level, b->count, s);
    }
    total_objects += b->count;
    total_shared += s;
    buckets_ = b->next;
    Free(b->entries);
    Account(freed_, int64_t{kEntryBytes} * b->capacity);
    Free(b);
    Account(freed_, kBucketBytes);
  }
  // Gives the work lists back.
  std::vector<uint32_t>().swap(hashes_);
  std::vector<Keyed>().swap(keys_);
  std::vector<Keyed>().swap(table_);
  std::vector<int32_t>().swap(representative_);
  extents_ = {};
  Progress("Total Objects %6d, Total Shared %6d\n", total_objects, total_shared);
  if (options_.verbose) {
    Progress("malloc space allocated = %d bytes, freed = %d bytes\n\n", allocated_, freed_);
  }
}

void Sharing::UpdateBucket(const LevelBucket* b, int32_t first) {
  Resize(hashes_, static_cast<size_t>(b->count));
  for (int32_t i = first; i < b->count; ++i) {
    if (i + kAhead < b->count) PrefetchWord(b->entries[i + kAhead].object - 4);
    const BucketEntry& e = b->entries[i];
    UpdateObject(e.object, e.length_word);
    hashes_[static_cast<size_t>(i)] = options_.hash(e.object, e.length_word);
  }
}

// A bucket holds no stack segments: a code segment's constants, or a plain object's
// words, are rewritten; raw data has nothing to rewrite.
void Sharing::UpdateObject(Addr v, Word lw) {
  ScanRun run;
  if (!RunOf(reader_, v, lw, 0, ScanOrder::kLevels, &run)) return;
  if (run.role == Role::kConstant) {
    UpdateSegmentWords(WordAddr(v, run.first), run.end - run.first);
  } else {
    for (Word i = run.first; i < run.end; ++i) SetObjectWord(v, i, UpdateWord(ObjectWord(v, i)));
  }
}

Word Sharing::UpdateWord(Word w) {
  switch (rules_.ClassifyObject(w)) {
    case ValueClass::kOwnObject: {
      const Word lw = SourceLengthWord(w);
      return IsForwarded(lw) ? ForwardTarget(lw) : w;
    }
    case ValueClass::kMovedObject:
      // Objects that the parent's collection merged have one copy: a value that stands
      // for it, whichever of them it names.
      return rules_.moves()->Canonical(w);
    case ValueClass::kUnaligned:
      EndWithLayoutFault(LayoutFault::kLengthWordOutside, w, 0);
    case ValueClass::kBad:
      EndWithBadPointer(w);
    default:
      return w;  // passed over
  }
}

// The constants of a code segment: pointers to merged objects lead to their
// representatives, code pointers to the same place in the representative of their
// segment; everything else stays.
void Sharing::UpdateSegmentWords(Addr p, Word count) {
  for (Word i = 0; i < count; ++i, p += 4) {
    const Word w = LoadWord(p);
    switch (rules_.Classify(w, Role::kConstant)) {
      case ValueClass::kCodePointer: {
        const Addr c = SourceCodeSegment(w);
        const Addr c2 = UpdateWord(c);
        if (c2 != c) StoreWord(p, w + (c2 - c));
        break;
      }
      case ValueClass::kOwnObject:
      case ValueClass::kMovedObject: {
        const Word u = UpdateWord(w);
        if (u != w) StoreWord(p, u);
        break;
      }
      case ValueClass::kMovedCode: {
        const Word u = rules_.moves()->Canonical(w);
        if (u != w) StoreWord(p, u);
        break;
      }
      default:
        break;
    }
  }
}

int Sharing::CompareEntries(const BucketEntry* a, const BucketEntry* b) {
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

// The representatives by sorting (when the hash table gave up): the entries sorted by
// hash, and each run of one hash sorted by CompareEntries if it is not one class.
void Sharing::ClassesBySorting(const LevelBucket* b, int32_t* representative) {
  const size_t n = static_cast<size_t>(b->count);
  Resize(keys_, n);
  for (size_t i = 0; i < n; ++i) keys_[i] = Keyed{hashes_[i], static_cast<int32_t>(i)};
  SortByHash(keys_);
  Keyed* keys = keys_.data();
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
int32_t Sharing::Forward(const LevelBucket* b, size_t i, int32_t r) {
  const BucketEntry& e = b->entries[i];
  if (r == static_cast<int32_t>(i)) {
    SetLengthWord(e.object, e.length_word);
    return 0;
  }
  SetLengthWord(e.object, ForwardingPointer(b->entries[r].object));
  Append(merged_, e.object);
  return 1;
}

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
int32_t Sharing::MergeBucket(const LevelBucket* b) {
  const size_t n = static_cast<size_t>(b->count);
  const BucketEntry* e = b->entries;
  if (n == 1) {
    UpdateObject(e[0].object, e[0].length_word);
    return Forward(b, 0, 0);
  }
  Resize(hashes_, n);
  size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  const size_t mask = capacity - 1;
  table_.clear();
  Resize(table_, capacity, Keyed{0, -1});
  Keyed* table = table_.data();
  uint32_t* hashes = hashes_.data();

  // Entries [0, prepared) are updated and hashed, their table slots asked for.
  size_t prepared = 0;
  const auto prepare_to = [&](size_t end) {
    for (; prepared < end && prepared < n; ++prepared) {
      if (prepared + kAhead < n) PrefetchWord(e[prepared + kAhead].object - 4);
      UpdateObject(e[prepared].object, e[prepared].length_word);
      hashes[prepared] = options_.hash(e[prepared].object, e[prepared].length_word);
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
  Resize(representative_, n);
  int32_t* representative = representative_.data();
  ClassesBySorting(b, representative);
  s = 0;
  for (size_t j = 0; j < n; ++j) s += Forward(b, j, representative[j]);
  return s;
}

}  // namespace hs
