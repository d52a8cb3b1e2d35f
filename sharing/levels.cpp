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
#include <new>

#include "base/messages.h"
#include "sharing/pass.h"

namespace hs {

namespace {
void* SystemMalloc(size_t n) {
  return std::malloc(n);
}
}  // namespace

SharingState g_sharing;
SharingMalloc g_sharing_malloc = SystemMalloc;

void BeginSharingState(const IoRecord* io, const SpaceDescriptor* parents,
                       const SpaceDescriptor* space, bool s_flag) {
  g_sharing.io = IoArea{io->nil, io->io_bottom, io->io_top, io->io_spacing};
  g_sharing.parents = parents;
  g_sharing.ranges = SourceRanges::From(*space);
  g_sharing.parents_overlap = g_sharing.ranges.OverlapsChain(parents);
  g_sharing.s_flag = s_flag;
  g_sharing.buckets = nullptr;
  g_sharing.by_level.clear();
  const auto bits = [](Addr low, Addr high) {
    return std::vector<uint64_t>(high > low ? (uint64_t{high} - low + 255) / 256 : 0, 0);
  };
  g_sharing.walked_i = bits(space->i_low, space->i_high);
  g_sharing.walked_m = bits(space->m_low, space->m_high);
  g_sharing.extents.Reset(g_sharing.ranges);
  g_sharing.merged.clear();
}

bool PassedOver(Word v) {
  if (IsShortInteger(v) || v == 0 || v == g_sharing.io.nil || g_sharing.io.Contains(v)) {
    return true;
  }
  // A value in the source's own ranges is none of a parent's, unless their ranges
  // overlap: then the chain is asked first.
  if (g_sharing.ranges.Contains(v) && !g_sharing.parents_overlap) return false;
  return InSpaces(g_sharing.parents, v);
}

Word SourceLengthWord(Word v) {
  if (!g_sharing.ranges.Contains(v) || v % 4 != 0) InternalErrorMessage("Bad pointer 0x%08x", v);
  if (!g_sharing.ranges.LengthWordReadable(v)) {
    InternalErrorMessage("Bad object 0x%08x: its length word is not in the database's memory", v);
  }
  return LengthWordOf(v);
}

namespace {

// The length in words of the source's object c as it stood before the pass marked it, and
// whether it is a code segment. Once its visit has hidden its length word the length comes
// from the words it claimed, and it counts as code (the copy tells its kind). 0 when no
// object that the pass knows of stands there.
Word SourceLength(Addr c, bool* code) {
  *code = false;
  if (!g_sharing.ranges.LengthWordReadable(c)) return 0;
  const Word lw = LengthWordOf(c);
  if (!IsLevelMark(lw) && !IsForwarded(lw)) {
    *code = IsCodeSegment(lw);
    return LengthOf(lw);
  }
  if (!g_sharing.extents.Begins(c)) return 0;
  *code = true;
  return (g_sharing.extents.End(c) - c) / 4;
}

}  // namespace

Addr SourceCodeSegment(Word pc, Addr* offset_word_out) {
  Addr offset_word = 0;
  const Addr c = FindCodeSegment(pc, g_sharing.ranges, &offset_word);
  if (c == 0) {
    InternalErrorMessage("Bad code pointer 0x%08x: its code has no end in the database", pc);
  }
  // The segment found must be a code segment that holds the pointer and the end marker
  // after it, as the copy requires: the merge moves such a pointer with its segment.
  bool code;
  const Word n = SourceLength(c, &code);
  if (!code || pc < c || uint64_t{offset_word} + 4 > uint64_t{c} + 4 * uint64_t{n}) {
    InternalErrorMessage("Bad code pointer 0x%08x: no code segment holds it", pc);
  }
  if (offset_word_out != nullptr) *offset_word_out = offset_word;
  return c;
}

Word ConstantCount(Addr v, Word n) {
  if (n == 0) InternalErrorMessage("Bad code segment 0x%08x: it has no constant count", v);
  const Word k = ObjectWord(v, n - 1);
  if (k > n - 1) {
    InternalErrorMessage("Bad code segment 0x%08x: constant count %u runs outside it", v, k);
  }
  return k;
}

namespace {

// --- The walk ---

// The runs of words that a visit scans in turn. A plain object has one run (its words),
// a code segment one (its constants), a stack segment five; raw data none.
enum class Part : uint32_t {
  kWords,
  kConstants,
  kSavedPc,
  kSavedSp,
  kHandler,
  kRegisters,
  kLiveStack,
  kDone,
};

struct Frame {
  Addr object;
  Word length_word;  // the object's own length word
  Word level;        // the highest level met so far among what it refers to
  Addr next;         // the next word of the current run
  Addr run_end;      // just past the current run's last word
  Part part;
};

std::vector<Frame> g_walk;  // the objects under way, the innermost last

// The bit of g_sharing.walked_i or walked_m for the object v of the source's ranges.
size_t WalkedBit(Addr v, std::vector<uint64_t>** bits) {
  const SourceRanges& r = g_sharing.ranges;
  *bits = r.InI(v) ? &g_sharing.walked_i : &g_sharing.walked_m;
  return (v - (r.InI(v) ? r.i_low : r.m_low)) / 4;
}

bool Walked(Addr v) {
  std::vector<uint64_t>* bits;
  const auto i = WalkedBit(v, &bits);
  return i / 64 < bits->size() && ((*bits)[i / 64] >> (i % 64) & 1) != 0;
}

void SetWalked(Addr v) {
  std::vector<uint64_t>* bits;
  const auto i = WalkedBit(v, &bits);
  if (i / 64 < bits->size()) (*bits)[i / 64] |= uint64_t{1} << (i % 64);
}

// A new frame on top of the walk, its fields to be set.
Frame& NewFrame() {
  Append(g_walk, Frame{});
  return g_walk.back();
}

// How many words ahead of the scan of a plain object the length words of the objects
// that its words lead to are fetched into the cache.
constexpr Word kPrefetchAhead = 8;

// Asks for the length word of the object that the word w leads to, if it is one of the
// source's.
inline void PrefetchTarget(Word w) {
  if (IsObjectPointer(w) && g_sharing.ranges.Contains(w)) PrefetchWord(w - 4);
}

Segment SegmentOf(const Frame& f) {
  return Segment{f.object, f.object + 4 * LengthOf(f.length_word), IsStackSegment(f.length_word)};
}

// The address of word 3 after the end marker of the code that pc leads into, whose
// offset word SourceCodeSegment(pc) has found: the word that -s overwrites for every code
// pointer met. It is checked here.
Addr CodePointerMarkWord(Word pc, Addr offset_word) {
  const uint64_t word = uint64_t{offset_word} + 8;
  const SourceRanges& r = g_sharing.ranges;
  const bool in_i = r.InI(pc);
  const uint64_t high = in_i ? r.i_high : r.m_high;
  const bool whole = in_i ? r.i_whole : r.m_whole;
  if (word + 4 > high || (!whole && !Accessible(static_cast<Addr>(word), 4, true))) {
    InternalErrorMessage("Bad code pointer 0x%08x: its code segment ends at the database's end",
                         pc);
  }
  return static_cast<Addr>(word);
}

// Whether the word at a lies in the code segment c before its constant count: the -s
// write for a code pointer three words past the end marker must not change the count or
// land beyond the segment, as it would in a segment without further words or constants.
bool BeforeConstantCount(Addr c, uint64_t a) {
  bool code;
  const Word n = SourceLength(c, &code);
  return n >= 1 && c <= a && a + 4 <= uint64_t{c} + 4 * (uint64_t{n} - 1);
}

// The rule of SegmentWordsLevel for one word w of a segment's run: the value whose
// level counts for w (0 when w is skipped). With -s a code pointer also stores 1 into
// its code segment, every time it is met.
Word SegmentWordTarget(Word w, const Segment& segment, bool code) {
  if (!g_sharing.ranges.Contains(w)) return 0;
  if (code || IsCodePointer(w)) {
    Addr offset_word = 0;
    const Addr c = SourceCodeSegment(w, &offset_word);
    // A word past the segment gets no write, also when the segment ends its area.
    if (g_sharing.s_flag && BeforeConstantCount(c, uint64_t{offset_word} + 8)) {
      StoreWord(CodePointerMarkWord(w, offset_word), 1);
    }
    return c;
  }
  if (IsShortInteger(w)) return 0;
  if (segment.HasInterior(w)) return 0;
  return w;
}

// Starts the next run of words of a stack segment's visit; false when none is left.
bool NextStackRun(Frame& f) {
  const Addr v = f.object;
  const Word n = LengthOf(f.length_word);
  switch (f.part) {
    case Part::kSavedPc:
      f.part = Part::kSavedSp;
      f.next = WordAddr(v, kStackSavedSp);
      f.run_end = f.next + 4;
      return true;
    case Part::kSavedSp:
      f.part = Part::kHandler;
      f.next = WordAddr(v, kStackHandler);
      f.run_end = f.next + 4;
      return true;
    case Part::kHandler: {
      const Word r = ObjectWord(v, kStackRegisterCount);
      if (r > n - kStackFirstRegister) {
        InternalErrorMessage("Bad stack segment 0x%08x: register count %u runs outside it", v, r);
      }
      f.part = Part::kRegisters;
      f.next = WordAddr(v, kStackFirstRegister);
      f.run_end = f.next + 4 * r;
      return true;
    }
    case Part::kRegisters: {
      const Word sp = ObjectWord(v, kStackSavedSp);
      if (sp < v || sp > WordAddr(v, n)) {
        InternalErrorMessage("Bad stack segment 0x%08x: saved sp 0x%08x lies outside it", v, sp);
      }
      f.part = Part::kLiveStack;
      f.next = WordAddr(v, (sp - v) / 4);
      f.run_end = WordAddr(v, n);
      return true;
    }
    default:
      f.part = Part::kDone;
      return false;
  }
}

// Steps 1 to 6 of ObjectLevel up to the scan: either v's level is known at once (true,
// with *level set), or v's visit begins with a new frame on the walk (false).
bool BeginVisit(Word v, Word* level) {
  *level = 0;
  if (PassedOver(v)) return true;
  const Word lw = SourceLengthWord(v);
  if (IsLevelMark(lw)) {
    *level = LevelOf(lw);
    return true;
  }
  if ((IsMutable(lw) || IsStackSegment(lw)) && Walked(v)) return true;  // level 0
  const Word n = LengthOf(lw);
  const SourceRanges& r = g_sharing.ranges;
  if (lw == 1 && r.ObjectFits(v, 1) && ObjectWord(v, 0) == 1) return true;
  // Nothing has forwarded yet, so a length word with bit 31 alone is no length word.
  if (IsForwarded(lw)) {
    InternalErrorMessage("Bad object 0x%08x: length word 0x%08x has its top bit set", v, lw);
  }
  if (!r.ObjectFits(v, n)) {
    InternalErrorMessage("Bad object 0x%08x: length word 0x%08x runs outside its area", v, lw);
  }
  // A mutable object or a stack segment is visited each time it is reached; any other
  // claim of words already claimed is an object inside another one.
  if (!g_sharing.extents.Begins(v) && !g_sharing.extents.Claim(v, n)) {
    InternalErrorMessage("Bad object 0x%08x: it overlaps another object", v);
  }

  Part part = Part::kDone;
  Addr next = v, run_end = v;
  if (IsStackSegment(lw)) {
    if (n < kStackFirstRegister) {
      InternalErrorMessage("Bad stack segment 0x%08x: length %u leaves no room for its state", v,
                           n);
    }
    part = Part::kSavedPc;
    next = WordAddr(v, kStackSavedPc);
    run_end = next + 4;
  } else if (IsCodeSegment(lw)) {
    const Word k = ConstantCount(v, n);
    part = Part::kConstants;
    next = WordAddr(v, n - 1 - k);
    run_end = WordAddr(v, n - 1);
  } else if (IsWordObject(lw)) {
    part = Part::kWords;
    run_end = WordAddr(v, n);
    for (Word i = 0; i < n && i < kPrefetchAhead; ++i) PrefetchTarget(ObjectWord(v, i));
  }
  SetLengthWord(v, LEVEL_MARK);
  // With -s the first constant of a code segment becomes 1. A segment without constants
  // keeps its count: a 1 there would give it a constant it does not have.
  if (part == Part::kConstants && g_sharing.s_flag && next != run_end) StoreWord(next, 1);
  // The frame is written in place, field by field.
  Frame& f = NewFrame();
  f.object = v;
  f.length_word = lw;
  f.level = 0;
  f.next = next;
  f.run_end = run_end;
  f.part = part;
  return false;
}

// Steps 7 and 8 of ObjectLevel, once the scan of f's object is done: its level.
Word EndVisit(const Frame& f) {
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

}  // namespace

Word ObjectLevel(Word v) {
  Word level;
  if (BeginVisit(v, &level)) return level;
  const size_t base = g_walk.size() - 1;  // the frame of v
  for (;;) {
    Frame& f = g_walk.back();
    if (f.next == f.run_end) {
      if (IsStackSegment(f.length_word) && NextStackRun(f)) continue;
      level = EndVisit(f);
      g_walk.pop_back();
      if (g_walk.size() == base) break;
      Frame& outer = g_walk.back();
      outer.level = std::max(outer.level, level);
      continue;
    }
    const Word w = LoadWord(f.next);
    f.next += 4;
    Word target;
    if (f.part == Part::kWords) {
      if (f.run_end - f.next >= 4 * kPrefetchAhead) {
        PrefetchTarget(LoadWord(f.next + 4 * (kPrefetchAhead - 1)));
      }
      target = w;
    } else {
      target = SegmentWordTarget(w, SegmentOf(f), f.part == Part::kSavedPc);
    }
    Word known;
    if (BeginVisit(target, &known)) {
      Frame& same = g_walk.back();  // no frame was pushed
      same.level = std::max(same.level, known);
    }
  }
  if (g_walk.empty()) std::vector<Frame>().swap(g_walk);
  return level;
}

void DiscardSharingState() {
  while (LevelBucket* b = g_sharing.buckets) {
    g_sharing.buckets = b->next;
    std::free(b->entries);
    std::free(b);
  }
  std::vector<LevelBucket*>().swap(g_sharing.by_level);
  std::vector<Frame>().swap(g_walk);
  g_sharing.extents = {};
  std::vector<Addr>().swap(g_sharing.merged);
  g_sharing.allocated = 0;
  g_sharing.freed = 0;
}

LevelBucket* FindBucket(int32_t level) {
  std::vector<LevelBucket*>& index = g_sharing.by_level;  // index[i]: the bucket of level i + 1
  if (level >= 1 && static_cast<size_t>(level - 1) < index.size()) return index[level - 1];
  // The place in the list: after the bucket of the level just below when it is known,
  // else found by walking from the head past every smaller level.
  LevelBucket** link = &g_sharing.buckets;
  if (level >= 2 && static_cast<size_t>(level - 2) < index.size()) {
    link = &index[level - 2]->next;
  } else {
    while (*link != nullptr && (*link)->level < level) link = &(*link)->next;
  }
  LevelBucket* b = *link;
  if (b == nullptr || b->level != level) {
    b = static_cast<LevelBucket*>(g_sharing_malloc(sizeof(LevelBucket)));
    if (b == nullptr) {
      SystemErrorMessage(
          "malloc failed (already malloc'ed %d bytes, freed %d bytes, wanted %d more)",
          g_sharing.allocated, g_sharing.freed, kBucketBytes);
    }
    Account(g_sharing.allocated, kBucketBytes);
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

// Room for more entries in b's first array, which holds count entries (3 or 7).
void GrowFirstArray(LevelBucket* b) {
  const int32_t held = std::min(2 * b->count + 1, kFirstCapacity);
  void* p = std::realloc(b->entries, sizeof(BucketEntry) * static_cast<size_t>(held));
  if (p == nullptr) {
    SystemErrorMessage("Malloc failed (already malloc'ed %d bytes, freed %d bytes, wanted %d more)",
                       g_sharing.allocated, g_sharing.freed, kEntryBytes * held);
  }
  b->entries = static_cast<BucketEntry*>(p);
}

}  // namespace

void AddToBucket(int32_t level, Word lw, Addr v) {
  LevelBucket* b = FindBucket(level);
  if (b->count == b->capacity) {
    if (b->capacity == 0) {
      b->entries = AllocEntries(kFirstCapacity, kFirstHeld);
      b->capacity = kFirstCapacity;
    } else {
      const int32_t c = b->capacity;
      BucketEntry* grown = AllocEntries(2 * c + 1);
      std::memcpy(grown, b->entries, sizeof(BucketEntry) * static_cast<size_t>(c));
      std::free(b->entries);
      Account(g_sharing.freed, int64_t{kEntryBytes} * c);
      b->entries = grown;
      b->capacity = 2 * c + 1;
    }
  } else if (b->capacity == kFirstCapacity && b->count >= kFirstHeld &&
             (b->count & (b->count + 1)) == 0) {
    GrowFirstArray(b);  // holds 3 or 7 entries, one less than a power of two
  }
  b->entries[b->count++] = BucketEntry{lw, v};
}

BucketEntry* AllocEntries(int32_t n, int32_t held) {
  const int64_t bytes = int64_t{kEntryBytes} * n;
  const size_t host = sizeof(BucketEntry) * static_cast<size_t>(held > 0 ? held : n);
  void* p = bytes <= INT32_MAX ? g_sharing_malloc(host) : nullptr;
  if (p == nullptr) {
    if (bytes > INT32_MAX) errno = ENOMEM;
    SystemErrorMessage("Malloc failed (already malloc'ed %d bytes, freed %d bytes, wanted %d more)",
                       g_sharing.allocated, g_sharing.freed,
                       static_cast<int32_t>(std::min<int64_t>(bytes, INT32_MAX)));
  }
  Account(g_sharing.allocated, bytes);
  return static_cast<BucketEntry*>(p);
}

}  // namespace hs
