// The level walk and the buckets of the sharing pass.
//
// The walk is a depth-first recursion over the object graph whose depth follows the
// data (a list of n cells nests n visits). It runs on an explicit stack of frames, one
// per object under way, each resuming its object's scan at the next word, so the order
// of visits, and with it the levels on cycles, is that of the recursion exactly.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/messages.h"
#include "platform/sys.h"
#include "sharing/pass.h"

namespace hs {

namespace {

std::vector<uint64_t> WalkedBits(Addr low, Addr high) {
  return std::vector<uint64_t>(high > low ? (uint64_t{high} - low + 255) / 256 : 0, 0);
}

// How many words ahead of the scan of a plain object the length words of the objects
// that its words lead to are fetched into the cache.
constexpr Word kPrefetchAhead = 8;

}  // namespace

Sharing::Sharing(const IoRecord& io, const SpaceDescriptor* parents, const SpaceDescriptor& space,
                 const SharingOptions& options)
    : Sharing(HeapRules::Of(io, space, parents), options) {}

Sharing::Sharing(const HeapRules& rules, const SharingOptions& options)
    : rules_(rules),
      reader_(rules_.own(), true),
      options_(options),
      walked_i_(WalkedBits(rules_.own().i_low, rules_.own().i_high)),
      walked_m_(WalkedBits(rules_.own().m_low, rules_.own().m_high)) {
  extents_.Reset(rules_.own());
}

Sharing::~Sharing() {
  FreeBuckets();
}

void Sharing::FreeBuckets() {
  while (LevelBucket* b = buckets_) {
    buckets_ = b->next;
    Free(b->entries);
    Free(b);
  }
}

void* Sharing::Malloc(size_t n) {
  return g_sys.malloc(n);
}

void Sharing::Free(void* p) {
  g_sys.free(p);
}

MergedObjects Sharing::TakeMerged() {
  std::sort(merged_.begin(), merged_.end());
  return MergedObjects(std::move(merged_));
}

// The length word of the source object v (an own object); ends the run when no object
// can stand there.
Word Sharing::SourceLengthWord(Word v) const {
  if (!LengthWordReadable(reader_, rules_.own(), v)) {
    EndWithLayoutFault(LayoutFault::kLengthWordOutside, v, 0);
  }
  return LengthWordOf(v);
}

// The length in words of the source's object c as it stood before the pass marked it, and
// whether it is a code segment. Once its visit has hidden its length word the length comes
// from the words it claimed, and it counts as code (the copy tells its kind). 0 when no
// object that the pass knows of stands there.
Word Sharing::SourceLength(Addr c, bool* code) const {
  *code = false;
  if (!LengthWordReadable(reader_, rules_.own(), c)) return 0;
  const Word lw = LengthWordOf(c);
  if (!IsLevelMark(lw) && !IsForwarded(lw)) {
    *code = IsCodeSegment(lw);
    return LengthOf(lw);
  }
  if (!extents_.Begins(c)) return 0;
  *code = true;
  return (extents_.End(c) - c) / 4;
}

// The code segment that the code pointer pc (an own code pointer) leads into, by the
// copy's rule: a code segment that holds the pointer and the end marker after it, which
// the merge can move the pointer with. offset_word, when given, receives the address of
// the offset word after the code's end marker.
Addr Sharing::SourceCodeSegment(Word pc, Addr* offset_word_out) const {
  Addr offset_word = 0;
  const Addr c = FindCodeSegment(reader_, rules_.own(), pc, &offset_word);
  bool code;
  const Word n = PlausibleSegment(rules_.own(), c) ? SourceLength(c, &code) : (code = false, 0);
  if (!code || !CodeSegmentHolds(c, CODE_BIT | n, pc, offset_word)) EndWithBadCodePointer(pc);
  if (offset_word_out != nullptr) *offset_word_out = offset_word;
  return c;
}

// The address of word 3 after the end marker of the code that pc leads into, whose
// offset word SourceCodeSegment(pc) has found: the word that -s overwrites for every code
// pointer met. It is checked here.
Addr Sharing::CodePointerMarkWord(Word pc, Addr offset_word) const {
  const uint64_t word = uint64_t{offset_word} + 8;
  if (word + 4 > rules_.own().HighOf(pc) || !reader_.Readable(static_cast<Addr>(word), 4)) {
    InternalErrorMessage("Bad code pointer 0x%08x: its code segment ends at the database's end",
                         pc);
  }
  return static_cast<Addr>(word);
}

// Whether the word at a lies in the code segment c before its constant count: the -s
// write for a code pointer three words past the end marker must not change the count or
// land beyond the segment, as it would in a segment without further words or constants.
bool Sharing::BeforeConstantCount(Addr c, uint64_t a) const {
  bool code;
  const Word n = SourceLength(c, &code);
  return n >= 1 && c <= a && a + 4 <= uint64_t{c} + 4 * (uint64_t{n} - 1);
}

// The bit of walked_i_ or walked_m_ for the object v of the source's ranges.
bool Sharing::Walked(Addr v) const {
  const SourceRanges& r = rules_.own();
  const std::vector<uint64_t>& bits = r.InI(v) ? walked_i_ : walked_m_;
  const size_t i = (v - (r.InI(v) ? r.i_low : r.m_low)) / 4;
  return i / 64 < bits.size() && (bits[i / 64] >> (i % 64) & 1) != 0;
}

void Sharing::SetWalked(Addr v) {
  const SourceRanges& r = rules_.own();
  std::vector<uint64_t>& bits = r.InI(v) ? walked_i_ : walked_m_;
  const size_t i = (v - (r.InI(v) ? r.i_low : r.m_low)) / 4;
  if (i / 64 < bits.size()) bits[i / 64] |= uint64_t{1} << (i % 64);
}

// The rule of SegmentWordsLevel for one word w of a segment's run: the value whose level
// counts for w (0 when w is skipped: only own objects and code pointers into the source
// are followed). With -s a code pointer also stores 1 into its code segment, every time
// it is met.
Word Sharing::SegmentWordTarget(Word w, const Frame& f) {
  const Segment segment{f.object, f.object + 4 * LengthOf(f.length_word)};
  switch (rules_.Classify(w, f.role, segment)) {
    case ValueClass::kCodePointer: {
      Addr offset_word = 0;
      const Addr c = SourceCodeSegment(w, &offset_word);
      // A word past the segment gets no write, also when the segment ends its area.
      if (options_.s_flag && BeforeConstantCount(c, uint64_t{offset_word} + 8)) {
        StoreWord(CodePointerMarkWord(w, offset_word), 1);
      }
      return c;
    }
    case ValueClass::kOwnObject:
      return w;
    default:
      return 0;
  }
}

// Starts the next run of words of f's object; false when none is left.
bool Sharing::NextRun(Frame& f) {
  ScanRun run;
  if (!RunOf(reader_, f.object, f.length_word, f.run + 1u, ScanOrder::kLevels, &run)) {
    return false;
  }
  ++f.run;
  f.next = WordAddr(f.object, run.first);
  f.end = WordAddr(f.object, run.end);
  f.role = run.role;
  return true;
}

// Steps 1 to 6 of ObjectLevel up to the scan: either v's level is known at once (true,
// with *level set), or v's visit begins with a new frame on the walk (false).
bool Sharing::BeginVisit(Word v, Word* level) {
  *level = 0;
  switch (rules_.ClassifyObject(v)) {
    case ValueClass::kOwnObject:
      break;
    case ValueClass::kUnaligned:
      EndWithLayoutFault(LayoutFault::kLengthWordOutside, v, 0);
    case ValueClass::kBad:
      EndWithBadPointer(v);
    default:
      return true;  // passed over: no object of the source
  }
  const Word lw = SourceLengthWord(v);
  if (IsLevelMark(lw)) {
    *level = LevelOf(lw);
    return true;
  }
  if ((IsMutable(lw) || IsStackSegment(lw)) && Walked(v)) return true;  // level 0
  const SourceRanges& own = rules_.own();
  if (lw == 1 && own.ObjectFits(v, 1) && reader_.Readable(v, 4) && ObjectWord(v, 0) == 1) {
    return true;
  }
  // Nothing has forwarded yet, so a length word with bit 31 alone is no length word.
  if (IsForwarded(lw)) EndWithLayoutFault(LayoutFault::kStoredForward, v, lw);
  const LayoutFault fault = CheckLayout(reader_, own, v, lw);
  if (fault != LayoutFault::kNone) EndWithLayoutFault(fault, v, lw);
  // Every object is visited once: a claim of words already claimed is an object inside
  // another one.
  const Word n = LengthOf(lw);
  if (!extents_.Claim(v, n)) EndWithLayoutFault(LayoutFault::kOverlap, v, lw);

  ScanRun run{0, 0, Role::kWord, false};
  const bool scanned = RunOf(reader_, v, lw, 0, ScanOrder::kLevels, &run);
  if (scanned && run.role == Role::kWord) {
    for (Word i = 0; i < n && i < kPrefetchAhead; ++i) {
      if (IsObjectPointer(ObjectWord(v, i)) && own.Contains(ObjectWord(v, i))) {
        PrefetchWord(ObjectWord(v, i) - 4);
      }
    }
  }
  SetLengthWord(v, LEVEL_MARK);
  // With -s the first constant of a code segment becomes 1. A segment without constants
  // keeps its count: a 1 there would give it a constant it does not have.
  if (scanned && run.role == Role::kConstant && options_.s_flag && run.first != run.end) {
    SetObjectWord(v, run.first, 1);
  }
  // The frame is written in place, field by field.
  Append(walk_, Frame{});
  Frame& f = walk_.back();
  f.object = v;
  f.length_word = lw;
  f.level = 0;
  f.next = WordAddr(v, run.first);
  f.end = WordAddr(v, scanned ? run.end : run.first);
  f.run = 0;
  f.role = run.role;
  return false;
}

// Steps 7 and 8 of ObjectLevel, once the scan of f's object is done: its level.
Word Sharing::EndVisit(const Frame& f) {
  if (IsMutable(f.length_word) || IsStackSegment(f.length_word)) {
    SetLengthWord(f.object, f.length_word);
    SetWalked(f.object);
    return 0;
  }
  const Word level = f.level + 1;
  SetLengthWord(f.object, LevelMark(level));
  AddToBucket(static_cast<int32_t>(level), f.length_word, f.object);
  return level;
}

Word Sharing::RootLevel(Word v, Role role) {
  if (role == Role::kWord) return ObjectLevel(v);
  // A root code pointer is visited as the one word of a saved pc's run.
  const Frame pc{0, STACK_BIT, 0, 0, 0, 0, Role::kSavedPc};
  return ObjectLevel(SegmentWordTarget(v, pc));
}

Word Sharing::ObjectLevel(Word v) {
  Word level;
  if (BeginVisit(v, &level)) return level;
  const size_t base = walk_.size() - 1;  // the frame of v
  const SourceRanges& own = rules_.own();
  for (;;) {
    Frame& f = walk_.back();
    if (f.next == f.end) {
      if (NextRun(f)) continue;
      level = EndVisit(f);
      walk_.pop_back();
      if (walk_.size() == base) break;
      Frame& outer = walk_.back();
      outer.level = std::max(outer.level, level);
      continue;
    }
    const Word w = LoadWord(f.next);
    f.next += 4;
    Word target;
    if (f.role == Role::kWord) {
      if (f.end - f.next >= 4 * kPrefetchAhead) {
        const Word ahead = LoadWord(f.next + 4 * (kPrefetchAhead - 1));
        if (IsObjectPointer(ahead) && own.Contains(ahead)) PrefetchWord(ahead - 4);
      }
      target = w;
    } else {
      target = SegmentWordTarget(w, f);
    }
    Word known;
    if (BeginVisit(target, &known)) {
      Frame& same = walk_.back();  // no frame was pushed
      same.level = std::max(same.level, known);
    }
  }
  if (walk_.empty()) std::vector<Frame>().swap(walk_);
  return level;
}

LevelBucket* Sharing::FindBucket(int32_t level) {
  std::vector<LevelBucket*>& index = by_level_;  // index[i]: the bucket of level i + 1
  if (level >= 1 && static_cast<size_t>(level - 1) < index.size()) return index[level - 1];
  // The place in the list: after the bucket of the level just below when it is known,
  // else found by walking from the head past every smaller level.
  LevelBucket** link = &buckets_;
  if (level >= 2 && static_cast<size_t>(level - 2) < index.size()) {
    link = &index[level - 2]->next;
  } else {
    while (*link != nullptr && (*link)->level < level) link = &(*link)->next;
  }
  LevelBucket* b = *link;
  if (b == nullptr || b->level != level) {
    b = static_cast<LevelBucket*>(Malloc(sizeof(LevelBucket)));
    if (b == nullptr) {
      SystemErrorMessage(
          "malloc failed (already malloc'ed %d bytes, freed %d bytes, wanted %d more)", allocated_,
          freed_, kBucketBytes);
    }
    Account(allocated_, kBucketBytes);
    *b = LevelBucket{level, 0, 0, nullptr, *link};
    *link = b;
  }
  if (level >= 1 && static_cast<size_t>(level - 1) == index.size()) Append(index, b);
  return b;
}

// The first array of a bucket is counted as 15 entries but holds 3 at first, then 7,
// then 15 (the sizes that the host's malloc hands out without waste): most levels of a
// deep structure hold one object or a few, and need not get room for 15 each.
namespace {
constexpr int32_t kFirstHeld = 3;  // entries that the first array holds at the start
}  // namespace

// Room for more entries in b's first array, which holds count entries (3 or 7): a new
// array from the pass's allocator, the entries moved into it.
void Sharing::GrowFirstArray(LevelBucket* b) {
  const int32_t held = std::min(2 * b->count + 1, kFirstCapacity);
  void* p = Malloc(sizeof(BucketEntry) * static_cast<size_t>(held));
  if (p == nullptr) {
    SystemErrorMessage("Malloc failed (already malloc'ed %d bytes, freed %d bytes, wanted %d more)",
                       allocated_, freed_, kEntryBytes * held);
  }
  std::memcpy(p, b->entries, sizeof(BucketEntry) * static_cast<size_t>(b->count));
  Free(b->entries);
  b->entries = static_cast<BucketEntry*>(p);
}

void Sharing::AddToBucket(int32_t level, Word lw, Addr v) {
  LevelBucket* b = FindBucket(level);
  if (b->count == b->capacity) {
    if (b->capacity == 0) {
      b->entries = AllocEntries(kFirstCapacity, kFirstHeld);
      b->capacity = kFirstCapacity;
    } else {
      const int32_t c = b->capacity;
      BucketEntry* grown = AllocEntries(2 * c + 1);
      std::memcpy(grown, b->entries, sizeof(BucketEntry) * static_cast<size_t>(c));
      Free(b->entries);
      Account(freed_, int64_t{kEntryBytes} * c);
      b->entries = grown;
      b->capacity = 2 * c + 1;
    }
  } else if (b->capacity == kFirstCapacity && b->count >= kFirstHeld &&
             (b->count & (b->count + 1)) == 0) {
    GrowFirstArray(b);  // holds 3 or 7 entries, one less than a power of two
  }
  b->entries[b->count++] = BucketEntry{lw, v};
}

BucketEntry* Sharing::AllocEntries(int32_t n, int32_t held) {
  const int64_t bytes = int64_t{kEntryBytes} * n;
  const size_t host = sizeof(BucketEntry) * static_cast<size_t>(held > 0 ? held : n);
  void* p = bytes <= INT32_MAX ? Malloc(host) : nullptr;
  if (p == nullptr) {
    if (bytes > INT32_MAX) errno = ENOMEM;
    SystemErrorMessage("Malloc failed (already malloc'ed %d bytes, freed %d bytes, wanted %d more)",
                       allocated_, freed_,
                       static_cast<int32_t>(std::min<int64_t>(bytes, INT32_MAX)));
  }
  Account(allocated_, bytes);
  return static_cast<BucketEntry*>(p);
}

}  // namespace hs
