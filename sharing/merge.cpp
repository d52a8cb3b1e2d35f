// The sharing pass: the level walk from the root, then the merge of identical objects
// bucket by bucket from the lowest level upward.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/messages.h"
#include "base/prefetch.h"
#include "platform/provide.h"
#include "platform/workmem.h"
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
template <class T, class A>
void Resize(std::vector<T, A>& v, size_t n, const T& value = T{}) {
  try {
    if (n > v.capacity()) {
      v.reserve(n);
      AdviseHugePages(v.data() + v.size(), sizeof(T) * (v.capacity() - v.size()));
    }
    v.resize(n, value);
  } catch (const std::bad_alloc&) {
    EndWithNoWorkRoom(n);
  }
}

// Room for n items in the empty list v, which is then not copied as it grows.
template <class T, class A>
void ReserveRoom(std::vector<T, A>& v, size_t n) {
  try {
    v.reserve(n);
  } catch (const std::bad_alloc&) {
    EndWithNoWorkRoom(n);
  }
  AdviseHugePages(v.data(), sizeof(T) * v.capacity());
}

// The same, asked to be backed ahead of its use: the merge's work lists take the room of
// the largest bucket, and are written first when the merge gets to it.
template <class T, class A>
void ReserveAhead(std::vector<T, A>& v, size_t n) {
  ReserveRoom(v, n);
  Provide(v.data(), sizeof(T) * v.capacity());
}

// The slots of the table of a bucket of n entries: a power of two, at least twice n.
size_t TableSlots(size_t n) {
  size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  return capacity;
}

// How many entries ahead of the one at hand the bucket's objects are fetched into the
// cache: they lie all over the source.
constexpr int32_t kAhead = 16;
// The hashes of the entries updated and hashed ahead of their lookup: at most kAhead.
constexpr size_t kHashRing = 32;
static_assert(kHashRing >= kAhead && (kHashRing & (kHashRing - 1)) == 0);

// The hash of an object's length word and words, mixed two words at a time.
class ObjectHash {
 public:
  explicit ObjectHash(Word lw) : h_(0x9E3779B97F4A7C15ull ^ lw) {}
  void Pair(Word a, Word b) {
    h_ = (h_ ^ (a | uint64_t{b} << 32)) * kMultiplier;
    h_ ^= h_ >> 29;
  }
  void Last(Word a) { h_ = (h_ ^ a) * kMultiplier; }
  uint32_t Value() const { return static_cast<uint32_t>((h_ * kMultiplier) >> 32); }

 private:
  static constexpr uint64_t kMultiplier = 0xFF51AFD7ED558CCDull;
  uint64_t h_;
};

}  // namespace

// A hash of an object's length word and words: identical objects hash alike.
uint32_t HashObject(Addr v, Word lw) {
  ObjectHash h(lw);
  const Word n = LengthOf(lw);
  Word i = 0;
  for (; i + 2 <= n; i += 2) h.Pair(ObjectWord(v, i), ObjectWord(v, i + 1));
  if (i < n) h.Last(ObjectWord(v, i));
  return h.Value();
}

namespace {

// The slots of a bucket's hash table of n entries: an entry's index in the low bits, as
// many as n needs, and above them the top bits of its hash. A slot whose tag differs holds
// another hash, and is passed by without reading its entry or object (one whose tag is
// alike is compared, which an object of another hash fails); the table takes half the
// memory that a slot of a whole hash and an index would. The index bits of a slot are
// never all ones (an index is below n, and n below their power of two), so a slot of all
// ones is free.
class SlotBits {
 public:
  static constexpr uint32_t kFree = ~uint32_t{0};
  explicit SlotBits(size_t n) : index_mask_((uint32_t{1} << std::bit_width(n)) - 1) {}
  uint32_t Tag(uint32_t word) const { return word & ~index_mask_; }
  uint32_t Index(uint32_t slot) const { return slot & index_mask_; }

 private:
  uint32_t index_mask_;
};

// Sorts keys by hash, entries of equal hash in their bucket order.
template <class Keys>
void SortByHash(Keys& keys) {
  using Keyed = typename Keys::value_type;
  std::sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.index < b.index;
  });
}

}  // namespace

// The representatives of the run [first, last) of keys of one hash: the first of each
// class of identical objects, in bucket order. Mostly the run is one class; otherwise it
// is sorted by CompareEntries, whose equal entries then stand together.
void Sharing::ClassesOfRun(const LevelBucket& b, Keyed* first, Keyed* last,
                           int32_t* representative) {
  const BucketEntry* e = b.entries;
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

// The level of entry i (from 0), which stands in its object's mark: the walk left it there.
size_t Sharing::EntryLevel(size_t i) const {
  const BucketEntry& e = entries_.data[i];
  const Word mark = LengthWordOf(e.object);
  const size_t l = LevelOf(mark) - 1;
  if (!IsLevelMark(mark) || l >= counts_.size) {
    InternalErrorMessage("Bad length word 0x%08x of object 0x%08x", mark, e.object);
  }
  return l;
}

// Turns each level's count into the index at which its entries begin once they are
// grouped by level or, when the walk left them grouped already, the index just past them;
// returns the largest count. One reading of the counts, at every level of a long list.
size_t Sharing::LevelBounds() {
  int32_t* next = counts_.data;
  const bool grouped = in_level_order_;
  size_t most = 0;
  int64_t sum = 0;
  for (size_t l = 0; l < counts_.size; ++l) {
    const int32_t c = next[l];
    most = std::max(most, static_cast<size_t>(c));
    next[l] = static_cast<int32_t>(grouped ? sum + c : sum);
    sum += c;
  }
  return most;
}

// Puts the entries into the order of their levels, each level's in the order the walk
// gave them, and turns each level's start (LevelBounds) into the index just past its
// entries.
void Sharing::GroupByLevel() {
  const size_t n = entries_.size;
  int32_t* next = counts_.data;
  if (n == 0) return;
  const BucketEntry* e = entries_.data;
  // A walk that gave the levels in rising order left the entries grouped already: they
  // stay where they are, and no second array as large is written.
  if (in_level_order_) return;
  Array<BucketEntry> grouped = grouped_;
  grouped_ = {};
  if (grouped.capacity < n) Release(grouped);
  if (grouped.data == nullptr) {
    Grow(grouped, n, false);
    // Written all over, level by level: the provider backs it from its top down meanwhile.
    Provide(grouped.data, sizeof(BucketEntry) * n);
  }
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) PrefetchWord(e[i + kAhead].object - 4);
    grouped.data[next[EntryLevel(i)]++] = e[i];
  }
  grouped.size = n;
  Withdraw(grouped.data, sizeof(BucketEntry) * grouped.capacity);
  Withdraw(entries_.data, sizeof(BucketEntry) * entries_.capacity);
  Release(entries_);
  entries_ = grouped;
}

void Sharing::MergeLevels() {
  // Every level is known; the walk's record of the mutable objects walked is no longer
  // needed.
  walked_ = {};
  const size_t most = LevelBounds();
  if (most > 1) ReserveAhead(table_, TableSlots(most));
  // As many objects as there are entries can be forwarded; room that is not written costs
  // nothing.
  if (merged_.empty()) ReserveRoom(merged_, entries_.size);
  GroupByLevel();
  fetched_ = 0;
  int32_t total_objects = 0;
  int32_t total_shared = 0;
  int32_t begin = 0;
  for (size_t l = 0; l < counts_.size; ++l) {
    const int32_t end = counts_.data[l];
    const int32_t count = end - begin;
    if (count == 0) continue;
    if (count == 1) {
      // A run of levels of one object each (each cell of a long list has its own) is
      // merged here, and shares nothing: no object is forwarded meanwhile, so whether
      // there is anything to update is asked once.
      const bool nothing = NothingToUpdate();
      size_t i = static_cast<size_t>(begin);
      do {
        MergeAlone(i, nothing);
        Account(freed_, int64_t{kEntryBytes} * kFirstCapacity + kBucketBytes);
        ++i;
      } while (++l < counts_.size && counts_.data[l] == static_cast<int32_t>(i + 1));
      --l;
      total_objects += static_cast<int32_t>(i - static_cast<size_t>(begin));
      begin = static_cast<int32_t>(i);
      continue;
    }
    const LevelBucket b{static_cast<int32_t>(l + 1), count, CountedCapacity(count),
                        entries_.data + begin};
    begin = end;
    const int32_t s = MergeBucket(b);
    if (s != 0 && options_.verbose) {
      Progress("Level %4d, Objects %6d, Shared %6d\n", b.level, b.count, s);
    }
    total_objects += b.count;
    total_shared += s;
    Account(freed_, int64_t{kEntryBytes} * b.capacity);
    Account(freed_, kBucketBytes);
  }
  Release(entries_);
  Release(counts_);
  // Gives the work lists back.
  Withdraw(table_.data(), sizeof(uint32_t) * table_.capacity());
  WorkList<Keyed>().swap(keys_);
  WorkList<uint32_t>().swap(table_);
  WorkList<int32_t>().swap(representative_);
  extents_ = {};
  Progress("Total Objects %6d, Total Shared %6d\n", total_objects, total_shared);
  if (options_.verbose) {
    Progress("malloc space allocated = %d bytes, freed = %d bytes\n\n", allocated_, freed_);
  }
}

// Asks for the memory that the merge of the entries up to the one at index i (in the
// grouped entries) reads, ahead of it, across the levels: the objects kFetched entries
// ahead, and the length words of what the plain objects half as far ahead lead to (their
// updates read them; their own words are in the cache by then).
inline __attribute__((always_inline)) void Sharing::FetchAhead(size_t i) {
  const BucketEntry* e = entries_.data;
  const size_t n = entries_.size;
  const SourceRanges& own = rules_.own();
  for (; fetched_ <= i; ++fetched_) {
    if (fetched_ + kFetched < n) PrefetchWord(e[fetched_ + kFetched].object - 4);
    if (fetched_ + kFetched / 2 >= n) continue;
    const BucketEntry& next = e[fetched_ + kFetched / 2];
    if (!IsWordObject(next.length_word)) continue;
    const Word words = std::min<Word>(LengthOf(next.length_word), 8);
    for (Word k = 0; k < words; ++k) FetchTarget(own, ObjectWord(next.object, k));
  }
}

// The merge of a level whose one object is entry i (of the grouped entries): updated, it
// is its own representative and gets its length word back. nothing: NothingToUpdate(),
// which the caller has asked.
inline __attribute__((always_inline)) int32_t Sharing::MergeAlone(size_t i, bool nothing) {
  FetchAhead(i);
  const BucketEntry& e = entries_.data[i];
  if (!(IsWordObject(e.length_word) && nothing)) UpdateObject(e.object, e.length_word);
  SetLengthWord(e.object, e.length_word);
  return 0;
}

// Word i of the plain object v, w, as the update leaves it: a pointer to a merged object
// leads to its representative.
inline Word Sharing::UpdatedWord(Addr v, Word i, Word w) {
  if (rules_.IsPlainValue(w)) return w;
  Word u;
  if (rules_.IsPlainOwnObjectWithLengthWord(w) && reader_.Whole()) {
    const Word target = LengthWordOf(w);
    if (!IsForwarded(target)) return w;
    u = ForwardTarget(target);
  } else {
    u = UpdateWord(w);
  }
  if (u != w) SetObjectWord(v, i, u);
  return u;
}

// Whether the update can change no word of a plain object: nothing is forwarded yet, and
// no parent's collection merged objects. Whatever the update would refuse in such an
// object, the walk refused already.
inline bool Sharing::NothingToUpdate() const {
  return merged_.empty() && rules_.moves() == nullptr;
}

// A bucket holds no stack segments: a code segment's constants, or a plain object's
// words, are rewritten; raw data has nothing to rewrite.
void Sharing::UpdateObject(Addr v, Word lw) {
  if (IsWordObject(lw)) {
    if (NothingToUpdate()) return;
    const Word n = LengthOf(lw);
    for (Word i = 0; i < n; ++i) UpdatedWord(v, i, ObjectWord(v, i));
    return;
  }
  ScanRun run;
  if (!RunOf(reader_, v, lw, 0, ScanOrder::kLevels, &run)) return;
  if (run.role == Role::kConstant) {
    UpdateSegmentWords(WordAddr(v, run.first), run.end - run.first);
  } else {
    for (Word i = run.first; i < run.end; ++i) SetObjectWord(v, i, UpdateWord(ObjectWord(v, i)));
  }
}

// UpdateObject, then the hash by which the merge groups the object. A plain object under
// the pass's own hash is updated and hashed in one reading of its words.
inline uint32_t Sharing::UpdateAndHash(Addr v, Word lw) {
  if (options_.hash != HashObject || !IsWordObject(lw)) {
    if (!IsRawData(lw)) UpdateObject(v, lw);  // raw data has nothing to update
    return options_.hash(v, lw);
  }
  if (NothingToUpdate()) return HashObject(v, lw);
  ObjectHash h(lw);
  const Word n = LengthOf(lw);
  Word i = 0;
  for (; i + 2 <= n; i += 2) {
    const Word a = UpdatedWord(v, i, ObjectWord(v, i));
    h.Pair(a, UpdatedWord(v, i + 1, ObjectWord(v, i + 1)));
  }
  if (i < n) h.Last(UpdatedWord(v, i, ObjectWord(v, i)));
  return h.Value();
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
// hash, and each run of one hash sorted by CompareEntries if it is not one class. The
// entries up to prepared are updated already, and hashed again (forwarding one changed
// only its length word in the source, and the hash takes the entry's).
void Sharing::ClassesBySorting(const LevelBucket& b, size_t prepared, int32_t* representative) {
  const size_t n = static_cast<size_t>(b.count);
  Resize(keys_, n);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) PrefetchWord(b.entries[i + kAhead].object - 4);
    const BucketEntry& e = b.entries[i];
    const uint32_t h = i < prepared ? options_.hash(e.object, e.length_word)
                                    : UpdateAndHash(e.object, e.length_word);
    keys_[i] = Keyed{h, static_cast<int32_t>(i)};
  }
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
inline int32_t Sharing::Forward(const LevelBucket& b, size_t i, int32_t r) {
  const BucketEntry& e = b.entries[i];
  if (r == static_cast<int32_t>(i)) {
    SetLengthWord(e.object, e.length_word);
    return 0;
  }
  SetLengthWord(e.object, ForwardingPointer(b.entries[r].object));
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
int32_t Sharing::MergeBucket(const LevelBucket& b) {
  const size_t n = static_cast<size_t>(b.count);
  const BucketEntry* e = b.entries;
  const size_t base = static_cast<size_t>(e - entries_.data);
  if (n == 1) return MergeAlone(base, NothingToUpdate());
  const size_t capacity = TableSlots(n);
  const size_t mask = capacity - 1;
  const SlotBits bits(n);
  // Every slot free: the slots that the table has are set so, new ones come so.
  const size_t had = std::min(table_.size(), capacity);
  Resize(table_, capacity, SlotBits::kFree);
  std::memset(table_.data(), 0xFF, sizeof(uint32_t) * had);
  uint32_t* table = table_.data();

  // Entries [0, prepared) are updated and hashed, their table slots asked for; the hashes
  // of those not yet looked up wait in a ring. Before the lookup of entry i the entries up
  // to i + kAhead - 1 are prepared: all but the last of them for entry 0 before the loop,
  // then one more at each entry.
  uint32_t hashes[kHashRing];
  size_t prepared = 0;
  const auto prepare = [&] {
    FetchAhead(base + prepared);
    const uint32_t h = UpdateAndHash(e[prepared].object, e[prepared].length_word);
    hashes[prepared % kHashRing] = h;
    PrefetchLine(&table[h & mask]);
    ++prepared;
  };
  while (prepared < std::min<size_t>(n, kAhead - 1)) prepare();
  int32_t s = 0;
  // Steps past the first slot of an entry (past an object of its hash that differs, or
  // of another hash): a good hash keeps them to about one an entry. Past this budget the
  // table gives up.
  size_t detours_left = 4 * n + 64;
  size_t i = 0;
  for (; i < n; ++i) {
    if (prepared < n) prepare();
    const uint32_t h = hashes[i % kHashRing];
    const uint32_t tag = bits.Tag(h);
    int32_t r = -1;
    for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
      uint32_t& k = table[slot];
      if (k == SlotBits::kFree) {
        k = tag | static_cast<uint32_t>(i);
        r = static_cast<int32_t>(i);
        break;
      }
      if (bits.Tag(k) == tag) {
        const auto j = static_cast<int32_t>(bits.Index(k));
        if (CompareEntries(&e[j], &e[i]) == 0) {
          r = j;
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
  Resize(representative_, n);
  int32_t* representative = representative_.data();
  ClassesBySorting(b, prepared, representative);
  s = 0;
  for (size_t j = 0; j < n; ++j) s += Forward(b, j, representative[j]);
  return s;
}

}  // namespace hs
