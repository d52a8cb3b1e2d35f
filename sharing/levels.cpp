// The level walk and the buckets of the sharing pass.
//
// The walk is a depth-first recursion over the object graph whose depth follows the
// data (a list of n cells nests n visits). It runs on an explicit stack of frames, one
// per object under way, each resuming its object's scan at the next word, so the order
// of visits, and with it the levels on cycles, is that of the recursion exactly. A plain
// object whose last word is being visited needs nothing more than its level once that
// word's is known: its frame gives way to a tail record of two words, so that a long list
// costs little room while its visits are under way.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/messages.h"
#include "platform/sys.h"
#include "platform/workmem.h"
#include "sharing/pass.h"

namespace hs {

namespace {

// How many words ahead of the scan of a plain object the length words of the objects
// that its words lead to are fetched into the cache.
constexpr Word kPrefetchAhead = 16;
// The look ahead's rules for a long chain (BeginVisit, AskBelow), as the copy's.
constexpr size_t kResumeAhead = Lookahead::kResumeAhead;
constexpr uint32_t kLongDescent = Lookahead::kLongDescent;

constexpr size_t kFirstLevels = 5;  // the table of levels: 20 bytes at first, as a bucket
constexpr size_t kSmallArray = 1 << 16;
// How much of the tail visits' room is left behind before it is given back.
constexpr size_t kGiveBackStep = size_t{4} << 20;

}  // namespace

Sharing::Sharing(const IoRecord& io, const SpaceDescriptor* parents, const SpaceDescriptor& space,
                 const SharingOptions& options)
    : Sharing(HeapRules::Of(io, space, parents), options) {}

Sharing::Sharing(const HeapRules& rules, const SharingOptions& options)
    : rules_(rules),
      reader_(rules_.own(), true),
      options_(options),
      max_objects_(rules_.own().MostObjects()),
      walked_(rules_.own().i_low, rules_.own().i_high, rules_.own().m_low, rules_.own().m_high),
      ahead_(rules_.own(), reader_.Whole(), &extents_) {
  extents_.Reset(rules_.own());
}

Sharing::~Sharing() {
  Release(grouped_);
  Release(entries_);
  Release(counts_);
}

namespace {

// Room for bytes from the system-call table's malloc, into *block. A large array begins on
// a huge page: the head of a block from malloc lies inside a huge page that the block does
// not fill, and would be backed a small page at a time.
void* AllocateArray(size_t bytes, void** block) {
  if (bytes < kHugePage) return *block = g_sys.malloc(bytes);
  *block = g_sys.malloc(bytes + kHugePage);
  if (*block == nullptr) return nullptr;
  return reinterpret_cast<void*>(HugePageUp(reinterpret_cast<uintptr_t>(*block)));
}

}  // namespace

template <class T>
void Sharing::Grow(Array<T>& a, size_t first_capacity, bool levels) {
  size_t capacity = a.capacity == 0 ? first_capacity : 2 * a.capacity + 1;
  // Past a few thousand, the array takes room for as many as the source can hold at once:
  // memory that is never written costs nothing, and a copy of a large array would write
  // fresh memory twice over.
  if (capacity > kSmallArray && a.capacity < max_objects_)
    capacity = std::max(capacity, max_objects_);
  const uint64_t bytes = uint64_t{sizeof(T)} * capacity;
  void* block = nullptr;
  void* p = bytes <= INT32_MAX ? AllocateArray(static_cast<size_t>(bytes), &block) : nullptr;
  if (p == nullptr) {
    if (bytes > INT32_MAX) errno = ENOMEM;
    const auto wanted = static_cast<int32_t>(std::min<uint64_t>(bytes, INT32_MAX));
    if (levels) {
      SystemErrorMessage(
          "malloc failed (already malloc'ed %d bytes, freed %d bytes, wanted %d more)", allocated_,
          freed_, wanted);
    }
    SystemErrorMessage("Malloc failed (already malloc'ed %d bytes, freed %d bytes, wanted %d more)",
                       allocated_, freed_, wanted);
  }
  AdviseHugePages(p, static_cast<size_t>(bytes));
  if (a.size != 0) std::memcpy(p, a.data, sizeof(T) * a.size);
  g_sys.free(a.block);
  a.data = static_cast<T*>(p);
  a.block = block;
  a.capacity = capacity;
}

template <class T>
void Sharing::Release(Array<T>& a) {
  g_sys.free(a.block);
  a = Array<T>{};
}

template void Sharing::Grow(Array<BucketEntry>&, size_t, bool);
template void Sharing::Release(Array<BucketEntry>&);
template void Sharing::Release(Array<int32_t>&);

// Room in one of the walk's lists for as many items as the source has objects, so that
// it is not copied again as it grows.
template <class T>
void Sharing::Reserve(WorkList<T>& v) const {
  try {
    v.reserve(max_objects_);
    AdviseHugePages(v.data() + v.size(), sizeof(T) * (v.capacity() - v.size()));
  } catch (const std::bad_alloc&) {
    EndWithNoWorkRoom(v.size());
  }
}

MergedObjects Sharing::TakeMerged() {
  // An order recorded over an eighth of the walk or less (its look ahead ran a while
  // only, on a heap laid out mostly in visiting order) would have the copy look, at
  // every object of the rest, for one that comes much later: the copy goes without it,
  // with a look ahead of its own.
  if (order_.size() <= ahead_.visits() / 8) VisitOrder().swap(order_);
  return MergedObjects(std::move(merged_), std::move(order_));
}

// The order of the walk's visits is a guide for the copy, which does without: a list that
// cannot grow is given up, and the run goes on. Objects are recorded only where the walk
// jumps about the heap, mostly a whole scattered heap: at its first object the list takes
// room for as many as the source can hold, so that it is never copied; room that is never
// written costs nothing.
void Sharing::GrowOrder(Addr v) {
  if (order_.capacity() < max_objects_) {
    try {
      order_.reserve(max_objects_);
      AdviseHugePages(order_.data() + order_.size(),
                      sizeof(Addr) * (order_.capacity() - order_.size()));
      order_fill_.Start(order_.data(), sizeof(Addr) * order_.capacity(),
                        sizeof(Addr) * order_.size());
      Record(v);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  recording_ = false;
  VisitOrder().swap(order_);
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
// with *level set), or v's visit begins and *frame is the frame that scans it (false).
// The common case, a plain object on ranges mapped whole, is decided here; anything else
// goes through every test in BeginVisitSlow.
inline __attribute__((always_inline)) bool Sharing::BeginVisit(Word v, Word* level, Frame* frame) {
  const SourceRanges& own = rules_.own();
  if (!rules_.IsPlainOwnObjectWithLengthWord(v) || !reader_.Whole()) {
    return BeginVisitSlow(v, level, frame);
  }
  const Word lw = LengthWordOf(v);
  if (IsLevelMark(lw)) return KnownLevel(v, lw, level);
  *level = 0;
  const Word n = LengthOf(lw);
  // A plain object or raw data, mutable or not, not yet visited. The claim fails for an
  // object that does not fit in its range (the claims' ranges are the own), which the
  // general test then refuses.
  if (!IsPlainLengthWord(lw)) {
    if (IsRawLengthWord(lw)) {
      // Raw data not yet visited: nothing to scan, its visit ends here.
      if (IsMutable(lw) && walked_.Get(v)) return true;  // level 0
      if (!extents_.Claim(v, n)) return BeginVisitSlow(v, level, frame);
      Met(v);
      *level = EndVisit(v, lw, 0);
      return true;
    }
    return BeginVisitSlow(v, level, frame);
  }
  if (IsMutable(lw) && walked_.Get(v)) return true;  // level 0
  // One-word objects (a long list's cells) mostly fail on word 0, which is read before
  // the test that the object fits: it lies on a page of its range, mapped whole.
  if (lw == 1 && ObjectWord(v, 0) == 1 && own.ObjectFits(v, 1)) return true;
  if (!extents_.Claim(v, n)) return BeginVisitSlow(v, level, frame);
  if (ahead_.active()) {
    const Word most = descent_ > kLongDescent ? 1 : kPrefetchAhead;
    for (Word i = 0; i < n && i < most; ++i) FetchTarget(own, ObjectWord(v, i));
  }
  SetLengthWord(v, LEVEL_MARK);
  Met(v);
  frame->object = v;
  frame->length_word = lw;
  frame->level = 0;
  frame->next = v;
  frame->end = WordAddr(v, n);
  frame->tails = static_cast<uint32_t>(tails_.size());
  frame->seed = v;
  frame->run = 0;
  frame->role = Role::kWord;
  return false;
}

// BeginVisit, every test in its turn.
bool Sharing::BeginVisitSlow(Word v, Word* level, Frame* frame) {
  *level = 0;
  if (!rules_.IsPlainOwnObject(v)) {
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
  }
  const SourceRanges& own = rules_.own();
  // With both ranges mapped whole, an own object has a readable length word when that
  // word lies in them too.
  const bool whole = reader_.Whole();
  const Word lw = whole && own.Contains(v - 4) ? LengthWordOf(v) : SourceLengthWord(v);
  if (IsLevelMark(lw)) return KnownLevel(v, lw, level);
  if ((IsMutable(lw) || IsStackSegment(lw)) && walked_.Get(v)) return true;  // level 0
  if (lw == 1 && own.ObjectFits(v, 1) && reader_.Readable(v, 4) && ObjectWord(v, 0) == 1) {
    return true;
  }
  // Nothing has forwarded yet, so a length word with bit 31 alone is no length word.
  if (IsForwarded(lw)) EndWithLayoutFault(LayoutFault::kStoredForward, v, lw);
  const Word n = LengthOf(lw);
  // A plain object that fits in its range lies on readable memory when both ranges are
  // mapped whole, and has no layout of its own to check.
  if (!(whole && IsWordObject(lw) && own.ObjectFits(v, n))) {
    const LayoutFault fault = CheckLayout(reader_, own, v, lw);
    if (fault != LayoutFault::kNone) EndWithLayoutFault(fault, v, lw);
  }
  // Every object is visited once: a claim of words already claimed is an object inside
  // another one.
  if (!extents_.Claim(v, n)) EndWithLayoutFault(LayoutFault::kOverlap, v, lw);

  ScanRun run{0, n, Role::kWord, false};
  const bool scanned = IsWordObject(lw) || RunOf(reader_, v, lw, 0, ScanOrder::kLevels, &run);
  if (!scanned) {
    // Raw data has no words to visit: its visit ends here, as it would at once in a frame.
    Met(v);
    *level = EndVisit(v, lw, 0);
    return true;
  }
  if (run.role == Role::kWord) {
    for (Word i = 0; i < n && i < kPrefetchAhead; ++i) FetchTarget(own, ObjectWord(v, i));
  }
  SetLengthWord(v, LEVEL_MARK);
  // With -s the first constant of a code segment becomes 1. A segment without constants
  // keeps its count: a 1 there would give it a constant it does not have.
  if (run.role == Role::kConstant && options_.s_flag && run.first != run.end) {
    SetObjectWord(v, run.first, 1);
  }
  frame->object = v;
  frame->length_word = lw;
  frame->level = 0;
  frame->next = WordAddr(v, run.first);
  frame->end = WordAddr(v, run.end);
  frame->tails = static_cast<uint32_t>(tails_.size());
  frame->seed = frame->next;
  Met(v);
  frame->run = 0;
  frame->role = run.role;
  return false;
}

// The level of v, whose length word lw is a level mark: a visit of this pass under way
// (level 0) or ended. A mark of a level that the pass has not reached was not written by
// it but brought by the file, which the copy would refuse: the pass refuses it at once,
// before the level would make it ask for the room of a level that high.
bool Sharing::KnownLevel(Addr v, Word lw, Word* level) const {
  *level = LevelOf(lw);
  if (*level > counts_.size) EndWithLayoutFault(LayoutFault::kStoredMark, v, lw);
  return true;
}

// AddToBucket where neither array has to grow, as it is for nearly every object: nothing
// is allocated, so nothing can fail, and the accounting is the same.
inline __attribute__((always_inline)) void Sharing::AddEntry(int32_t level, Word lw, Addr v) {
  const size_t index = static_cast<size_t>(level - 1);
  if (index > counts_.size || index >= counts_.capacity || entries_.size == entries_.capacity) {
    AddToBucket(level, lw, v);
    return;
  }
  NoteLevel(index);
  if (index == counts_.size) {
    counts_.data[index] = 0;
    counts_.size = index + 1;
  }
  int32_t& count = counts_.data[index];
  if (count == 0) {
    Account(allocated_, kBucketBytes + int64_t{kEntryBytes} * kFirstCapacity);
  } else {
    AccountFullBucket(count);
  }
  ++count;
  StoreEntry(lw, v);
}

// The walk gives the levels in rising order until an entry comes below the one before.
inline void Sharing::NoteLevel(size_t index) {
  if (index < last_index_ && in_level_order_) {
    in_level_order_ = false;
    ShadowGrouped();
  }
  last_index_ = index;
}

// A bucket of count entries (15 or more) whose array is full: the accounting counts a new
// one of 2c + 1 entries, the old one freed.
inline void Sharing::AccountFullBucket(int32_t count) {
  if (count >= kFirstCapacity && (count & (count + 1)) == 0) {
    Account(allocated_, int64_t{kEntryBytes} * (2 * int64_t{count} + 1));
    Account(freed_, int64_t{kEntryBytes} * count);
  }
}

// The entry appended, within the room of the entries, and the memory ahead of it asked
// for.
inline void Sharing::StoreEntry(Word lw, Addr v) {
  entries_.data[entries_.size++] = BucketEntry{lw, v};
  entries_fill_.Written(sizeof(BucketEntry) * entries_.size);
  grouped_fill_.Written(sizeof(BucketEntry) * entries_.size);
}

// Steps 7 and 8 of ObjectLevel, once the scan of object, whose own length word is lw, is
// done and level is the highest level among what it refers to: its level.
inline __attribute__((always_inline)) Word Sharing::EndVisit(Addr object, Word lw, Word level) {
  if (IsMutable(lw) || IsStackSegment(lw)) {
    SetLengthWord(object, lw);
    walked_.Set(object);
    return 0;
  }
  SetLengthWord(object, LevelMark(level + 1));
  AddEntry(static_cast<int32_t>(level + 1), lw, object);
  return level + 1;
}

// A walk that comes back up a long chain resumes one frame after another, and each would
// wait for the objects that its words lead to (asked for when its object was visited,
// long since gone from the cache). The frames some way below the top have them asked for
// now, and those further below the words themselves.
void Sharing::AskBelow() const {
  const size_t n = walk_.size();
  const SourceRanges& own = rules_.own();
  if (n > kResumeAhead) {
    const Frame& g = walk_[n - 1 - kResumeAhead];
    if (g.role == Role::kWord) {
      for (Addr a = g.next; a < g.end && a < g.next + 4 * kPrefetchAhead; a += 4) {
        FetchTarget(own, LoadWord(a));
      }
    }
  }
  if (n > 2 * kResumeAhead) {
    const Frame& h = walk_[n - 1 - 2 * kResumeAhead];
    if (h.next < h.end) PrefetchWord(h.next);
  }
}

// The next word for the look ahead: from the innermost frames around the one at hand
// outward, the words of plain objects that each frame comes to later.
Word Sharing::NextSeed() {
  size_t k = walk_.size();
  for (int d = 0; d < 8 && k > 0; ++d) {
    Frame& f = walk_[--k];
    if (f.role != Role::kWord) continue;
    for (Addr a = std::max(f.seed, f.next); a < f.end; a += 4) {
      const Word w = LoadWord(a);
      if (ahead_.Candidate(w)) {
        f.seed = a + 4;
        return w;
      }
    }
    f.seed = f.end;
  }
  return 0;
}

Word Sharing::RootLevel(Word v, Role role) {
  if (role == Role::kWord) return ObjectLevel(v);
  // A root code pointer is visited as the one word of a saved pc's run.
  Frame pc{};
  pc.length_word = STACK_BIT;
  pc.role = Role::kSavedPc;
  return ObjectLevel(SegmentWordTarget(v, pc));
}

namespace {

// f = child, field by field: the child was written so by BeginVisit, and a copy of the
// whole would wait for those stores to retire, at every object the walk descends to.
template <class Frame>
inline void Take(Frame& f, const Frame& child) {
  f.object = child.object;
  f.length_word = child.length_word;
  f.level = child.level;
  f.next = child.next;
  f.end = child.end;
  f.tails = child.tails;
  f.seed = child.seed;
  f.run = child.run;
  f.role = child.role;
}

}  // namespace

Word Sharing::ObjectLevel(Word v) {
  Frame f;
  Word level;
  if (BeginVisit(v, &level, &f)) return level;
  // f, the innermost frame, is held here; the ones around it are on walk_, and between
  // them, the tail visits that began after each.
  const size_t base_frames = walk_.size();
  const size_t base_tails = tails_.size();
  const SourceRanges& own = rules_.own();
  for (;;) {
    Frame child;
    if (f.role == Role::kWord) {
      bool descend = false;
      while (f.next != f.end) {
        const Word w = LoadWord(f.next);
        f.next += 4;
        if (ahead_.active() && f.end - f.next >= 4 * kPrefetchAhead) {
          FetchTarget(own, LoadWord(f.next + 4 * (kPrefetchAhead - 1)));
        }
        if (rules_.IsPlainValue(w)) continue;  // no object: level 0
        Word known;
        if (BeginVisit(w, &known, &child)) {
          f.level = std::max(f.level, known);
          continue;
        }
        descend = true;
        break;
      }
      if (descend) {
        if (f.next == f.end) {
          // The last word: f gives way to a tail visit.
          Word lw = f.length_word;
          if (f.level != 0) {
            lw |= kHasLevel;
            Append(tail_levels_, f.level);
          }
          if (tails_.size() == kSmallArray) Reserve(tails_);
          Append(tails_, Tail{f.object, lw});
          child.tails = static_cast<uint32_t>(tails_.size());
        } else {
          if (walk_.size() == kSmallArray) Reserve(walk_);
          Append(walk_, f);
          ++descent_;
        }
        if (ahead_.active()) ahead_.Advance([this] { return NextSeed(); });
        Take(f, child);
        continue;
      }
    } else if (f.next != f.end) {
      const Word w = LoadWord(f.next);
      f.next += 4;
      Word known;
      if (BeginVisit(SegmentWordTarget(w, f), &known, &child)) {
        f.level = std::max(f.level, known);
      } else {
        if (walk_.size() == kSmallArray) Reserve(walk_);
        Append(walk_, f);
        Take(f, child);
      }
      continue;
    } else if (NextRun(f)) {
      continue;
    }
    // f is done, and with it the tail visits that began after the frame around it.
    level = EndVisit(f.object, f.length_word, f.level);
    const bool outer = walk_.size() > base_frames;
    const size_t stop = outer ? walk_.back().tails : base_tails;
    // The tails are taken by their index, the list cut once: EndVisit touches no list of
    // the walk. The list only grows until its tails end, so the room it has written
    // reaches its most here.
    size_t k = tails_.size();
    tails_touched_ = std::max(tails_touched_, sizeof(Tail) * k);
    while (k > stop) {
      const Tail t = tails_[--k];
      Word m = 0;
      if ((t.length_word & kHasLevel) != 0) {
        m = tail_levels_.back();
        tail_levels_.pop_back();
      }
      level = EndVisit(t.object, t.length_word & ~kHasLevel, std::max(m, level));
      if (sizeof(Tail) * k + kGiveBackStep <= tails_touched_) {
        tails_.resize(k);
        GiveBackTails();
      }
    }
    tails_.resize(k);
    if (walk_.size() == base_frames) break;
    f = walk_.back();
    walk_.pop_back();
    descent_ = 0;
    if (ahead_.active()) AskBelow();
    f.level = std::max(f.level, level);
  }
  if (walk_.empty()) {
    WorkList<Frame>().swap(walk_);
    WorkList<Tail>().swap(tails_);
    tails_touched_ = 0;
    WorkList<Word>().swap(tail_levels_);
  }
  return level;
}

// The room of the tail visits that a long descent has left behind goes back to the
// system as the walk comes up again: the entries that the walk appends meanwhile, one for
// each tail that ends, then take memory that the host still backs, not as much again of
// fresh memory (a list of 4 million cells: 32 MB of each).
void Sharing::GiveBackTails() {
  const size_t kept = sizeof(Tail) * tails_.size();
  // Only the room of the large list, past the first that it grows out of: that is memory
  // of its own, and all of it the list's.
  if (tails_.capacity() > kSmallArray) {
    GiveBack(reinterpret_cast<unsigned char*>(tails_.data()) + kept, tails_touched_ - kept);
  }
  tails_touched_ = kept;
}

// Once the levels come out of order, the merge will group the entries into a second array
// as large: its memory is asked for alongside theirs as the walk appends, so that the
// grouping, which writes it all over, finds it backed. An array that cannot be had here
// is left to the grouping, which ends the run with its message if it cannot have it either.
void Sharing::ShadowGrouped() {
  if (in_level_order_ || grouped_.data != nullptr || entries_.capacity <= kSmallArray) return;
  const size_t bytes = sizeof(BucketEntry) * entries_.capacity;
  void* block = nullptr;
  void* p = bytes <= INT32_MAX ? AllocateArray(bytes, &block) : nullptr;
  if (p == nullptr) return;
  AdviseHugePages(p, bytes);
  grouped_.data = static_cast<BucketEntry*>(p);
  grouped_.block = block;
  grouped_.capacity = entries_.capacity;
  grouped_fill_.Start(grouped_.data, bytes, 0);
  grouped_fill_.Written(sizeof(BucketEntry) * entries_.size);
}

void Sharing::AddToBucket(int32_t level, Word lw, Addr v) {
  const size_t index = static_cast<size_t>(level - 1);
  NoteLevel(index);
  if (index >= counts_.size) {
    while (index >= counts_.capacity) Grow(counts_, kFirstLevels, true);
    std::fill(counts_.data + counts_.size, counts_.data + index + 1, 0);
    counts_.size = index + 1;
  }
  int32_t& count = counts_.data[index];
  if (count == 0) Account(allocated_, kBucketBytes);
  if (entries_.size == entries_.capacity) {
    Grow(entries_, kFirstCapacity, false);
    entries_fill_.Start(entries_.data, sizeof(BucketEntry) * entries_.capacity,
                        sizeof(BucketEntry) * entries_.size);
  }
  if (count == 0) {
    Account(allocated_, int64_t{kEntryBytes} * kFirstCapacity);
  } else {
    AccountFullBucket(count);
  }
  ++count;
  StoreEntry(lw, v);
  ShadowGrouped();
}

std::vector<Sharing::BucketView> Sharing::Buckets() const {
  std::vector<BucketView> out;
  std::vector<size_t> at(counts_.size, 0);
  for (size_t l = 0; l < counts_.size; ++l) {
    if (counts_.data[l] == 0) continue;
    at[l] = out.size();
    const int32_t count = counts_.data[l];
    out.push_back(BucketView{static_cast<int32_t>(l + 1), count, CountedCapacity(count), {}});
  }
  for (size_t i = 0; i < entries_.size; ++i) {
    const BucketEntry& e = entries_.data[i];
    out[at[LevelOf(LengthWordOf(e.object)) - 1]].entries.push_back(e);
  }
  return out;
}

}  // namespace hs
