#include "collector/copy.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/messages.h"
#include "heap/bits.h"
#include "heap/extents.h"
#include "heap/lookahead.h"
#include "heap/rules.h"
#include "platform/workmem.h"
#include "store/store.h"

namespace hs {
namespace {

// What remains to scan of a copy. The copy is depth first: a frame is pushed when an
// object is copied and scanned at once; when one of its words leads to an object not
// yet copied, that object is copied, its frame pushed, and this frame resumes at its
// next word once that one is done. The order of allocation is the recursion's.
//
// The frame of the plain object being scanned is held outside the stack (ScanWords):
// it goes onto the stack only when a word leads to an object that is scanned first and
// words of its own are left, so that a list needs no deeper stack and a short object
// costs no push.
struct Frame {
  Addr old;        // the old object's word 0 (for the runs and a stack's interior pointers)
  Addr copy;       // the copy's word 0
  Word lw;         // the copy's length word
  Word seed;       // the next word to hand to the look ahead
  RunCursor scan;  // the words still to scan
};

// How many words ahead of the scan of a plain object the length words of the objects
// that its words lead to are asked for: the scan would otherwise wait for memory at
// nearly every word of a heap whose objects lie anywhere.
constexpr Word kAhead = 16;

// Frames the copy's stack holds before it takes room for all it can need (Push).
constexpr size_t kSmallStack = size_t{1} << 12;

// The look ahead's rules for a long chain (AskAhead, AskBelow).
constexpr size_t kResumeAhead = Lookahead::kResumeAhead;
constexpr uint32_t kLongDescent = Lookahead::kLongDescent;

// How far ahead of the copy's place in the order of the sharing pass's walk the objects
// there are asked for, how many of their words are looked at, how many objects a visit
// passes over there at most.
constexpr size_t kGuideAhead = 32;
constexpr Word kGuideWords = 8;
constexpr int kGuideSkips = 16;
constexpr size_t kGuideSearch = 8;  // and how far on it looks for the object placed

// How far below the allocation the i area is sealed for writing while the copy goes on:
// the objects of the last stretch are mostly still being scanned. A frame older than
// that, resumed, has its page written again by the commit.
constexpr uint64_t kSealLag = 256 * 1024;
// How much is sealed at a time: each seal may wake the thread that writes.
constexpr uint64_t kSealStep = 1024 * 1024;

// The allocation of the copies, by the callbacks of CopyGC.
struct CallbackAllocation {
  Allocator mutable_objects, immutable_objects;
  Addr Mutable(DatabaseHeader* target, int32_t n) { return mutable_objects(target, n); }
  Addr Immutable(DatabaseHeader* target, int32_t n) { return immutable_objects(target, n); }
};

// The allocation of a collection's copies, from the bottoms of the target's areas, inline:
// the copy allocates every object. counted hears the area (0: i, 1: m) and the words.
template <class Counted>
struct AreaAllocation {
  TargetAllocation areas;
  Counted counted;
  Addr Mutable(DatabaseHeader* target, int32_t n) {
    counted(1, n);
    return areas.AllocMutable(target, n);
  }
  Addr Immutable(DatabaseHeader* target, int32_t n) {
    counted(0, n);
    return areas.AllocImmutable(target, n);
  }
};

template <class Allocation>
class Copier {
 public:
  Copier(const HeapRules& rules, const IoRecord& target_io, const SpaceDescriptor& to_space,
         DatabaseHeader* target, Allocation alloc, const MergedObjects* merged, WriteBehind* behind)
      : rules_(rules),
        target_io_(IoArea::Of(target_io)),
        reader_(rules_.own(), true),
        whole_(reader_.Whole()),
        plain_with_length_word_(whole_ ? rules_.LengthWordTest()
                                       : HeapRules::PlainWithLengthWord{}),
        target_(target),
        alloc_(alloc),
        starts_(to_space.i_low, to_space.i_high, to_space.m_low, to_space.m_high),
        // A copy guided by the order of the sharing pass's walk needs no look ahead of
        // its own: its reads are asked for from that order.
        ahead_(rules_.own(), whole_ && (merged == nullptr || merged->order().empty()), &extents_),
        behind_(behind) {
    extents_.Reset(rules_.own());
    if (behind_ != nullptr) {
      sealed_low_ = behind_->bottom();
      NextSeal();
    }
    if (merged != nullptr && merged->size() != 0) {
      const SourceRanges& own = rules_.own();
      merged_ = AreaBits(own.i_low, own.i_high, own.m_low, own.m_high);
      merged->ForEach([this](Addr a) { merged_.Set(a); });
    }
    if (merged != nullptr && whole_) {
      guide_ = merged->order().data();
      guide_size_ = merged->order().size();
    }
  }

  // The word that replaces the root value old, taken in its role, in the target, with
  // everything reachable from it copied; for Role::kWord this is CopyObject.
  Word CopyRoot(Word old, Role role) {
    const size_t depth = stack_.size();
    const Word result = Replace(old, rules_.Classify(old, role), nullptr);
    Run(depth);
    return result;
  }

  void PrintCounts() const {
    Progress("Code segments: SPARC=%i, interpretted=%i, other=%i\n", sparc_, interpreted_, other_);
  }

 private:
  const SourceRanges& from() const { return rules_.own(); }

  // Pushes f. Past a few thousand frames the stack takes room for as many as the source
  // can hold objects: a stack that doubles copies itself into fresh memory every time, a
  // small page at a time, and room that is never written costs nothing.
  void Push(const Frame& f) {
    if (stack_.size() == stack_.capacity() && stack_.size() >= kSmallStack) GrowStack();
    stack_.push_back(f);
  }
  [[gnu::noinline]] void GrowStack() {
    const size_t most = static_cast<size_t>(from().MostObjects());
    stack_.reserve(std::max<size_t>(most, 2 * stack_.capacity()));
    AdviseHugePages(stack_.data() + stack_.size(),
                    sizeof(Frame) * (stack_.capacity() - stack_.size()));
  }

  bool Merged(Addr object) const { return merged_.Holds(object) && merged_.Get(object); }

  bool IsCopy(Addr a) const { return a % 4 == 0 && starts_.Get(a); }

  // Scans the frames above depth until none is left.
  void Run(size_t depth) {
    while (stack_.size() > depth) {
      if (stack_.back().scan.role == Role::kWord) {
        const Frame f = stack_.back();
        stack_.pop_back();
        ScanWords(f, depth);
      } else {
        Step();
      }
    }
  }

  // The replacement of the value w of class c; frame is the object that holds it (null
  // for the root). An object not yet copied is copied and its frame pushed.
  Word Replace(Word w, ValueClass c, const Frame* frame) {
    switch (c) {
      case ValueClass::kZero:
        return 0;
      case ValueClass::kNil:
        return target_io_.nil;
      case ValueClass::kShortInteger:
      case ValueClass::kParentObject:
      case ValueClass::kOtherCode:
        return w;
      case ValueClass::kIoObject:
        return MapIoObject(w);
      case ValueClass::kIoReturn:
        return MapIoReturn(w);
      case ValueClass::kOwnObject: {
        Frame child;
        const Addr copy = ResolveObject(w, &child);
        if (child.copy != 0) Push(child);
        return copy;
      }
      case ValueClass::kUnaligned:
        EndWithLayoutFault(LayoutFault::kLengthWordOutside, w, 0);
      case ValueClass::kCodePointer:
        return ResolveCodePointer(w);
      case ValueClass::kInterior:
        return w - frame->old + frame->copy;
      case ValueClass::kMovedObject:
      case ValueClass::kMovedCode:
        return Moved(w, c);
      case ValueClass::kBad:
        break;
    }
    EndWithBadPointer(w);
  }

  // The value that replaces w, which leads into a parent that the run has collected
  // already: the collection of that parent knew of every value that its descendants hold.
  Word Moved(Word w, ValueClass c) {
    Word now;
    if (rules_.moves()->Find(w, &now)) return now;
    if (c == ValueClass::kMovedCode) EndWithBadCodePointer(w);
    EndWithBadPointer(w);
  }

  // The copy of the own object old, made now if it has none yet; then *child is the
  // frame that scans it (child->copy is 0 when nothing is to be scanned).
  Addr ResolveObject(Addr old, Frame* child) {
    child->copy = 0;
    // With both ranges mapped whole, an aligned value in them has a readable length word
    // when that word lies in them too.
    if (!(whole_ && from().Contains(old - 4)) && !LengthWordReadable(reader_, from(), old)) {
      EndWithLayoutFault(LayoutFault::kLengthWordOutside, old, 0);
    }
    // The claims at old are read whether it is copied now or forwarded already: asked
    // for with its length word, the two misses overlap (on a heap laid out in visiting
    // order neither misses).
    if (ahead_.active()) extents_.Prefetch(old);
    // Most words lead to an object not yet copied or to a copy.
    const Word lw = LengthWordOf(old);
    if (!IsForwarded(lw)) return CopyNew(old, lw, child);
    return Forwarded(old, lw, child);
  }

  // The copy that the forwarded object old stands for. A forwarding pointer is this
  // copy's own (to old's copy) or the sharing pass's (to the representative that old was
  // merged into, in the source); one that the file brought is neither. A representative
  // keeps its own length word until it is copied, so the sharing pass's forwarding is a
  // single hop: a representative that forwards within the source again is a fault. A
  // representative copied now gives its frame in *child.
  Addr Forwarded(Addr old, Word lw, Frame* child) {
    const Addr f = ForwardTarget(lw);
    if (!from().Contains(f)) {
      // A claim that begins at old was made with the copy of old, whose forwarding pointer
      // nothing can have changed since: that leads to a copy, and the copies' starts (a
      // table as large as the result, met anywhere) need not be read. A merged object's
      // forwarding pointer leads to a copy when this copy wrote it.
      if (!extents_.Begins(old) && !(Merged(old) && IsCopy(f))) {
        EndWithLayoutFault(LayoutFault::kStoredForward, old, lw);
      }
      return f;
    }
    if (!Merged(old)) EndWithLayoutFault(LayoutFault::kStoredForward, old, lw);
    if (!LengthWordReadable(reader_, from(), f)) {
      EndWithLayoutFault(LayoutFault::kLengthWordOutside, f, 0);
    }
    const Word rep = LengthWordOf(f);
    Addr copy;
    if (!IsForwarded(rep)) {
      copy = CopyNew(f, rep, child);
    } else {
      copy = ForwardTarget(rep);
      if (from().Contains(copy) || !IsCopy(copy) || !extents_.Begins(f)) {
        EndWithLayoutFault(LayoutFault::kStoredForward, f, rep);
      }
    }
    SetLengthWord(old, ForwardingPointer(copy));
    return copy;
  }

  // The code pointer that replaces pc, which leads into the own ranges: the same place in
  // the copy of its code segment.
  Word ResolveCodePointer(Word pc) {
    Addr offset_word = 0;
    const Addr s = FindCodeSegment(reader_, from(), pc, &offset_word);
    if (!PlausibleSegment(from(), s)) EndWithBadCodePointer(pc);
    const Addr c = Replace(s, rules_.ClassifyObject(s), nullptr);
    // The object found must be a code segment (its copy carries its length word) that
    // holds the pointer and the end marker after it.
    if (!IsCopy(c) || !CodeSegmentHolds(s, LengthWordOf(c), pc, offset_word)) {
      EndWithBadCodePointer(pc);
    }
    return pc + (c - s);
  }

  Word MapIoObject(Addr a) {
    const Word k = rules_.io().EntryNumber(a);
    const Addr entry = rules_.io().EntryStart(k);
    // An entry past the target's last has no place there.
    if (a != entry || !target_io_.HasEntry(k)) {
      InternalErrorMessage(
          "CopyObject: bad I/O value; old=0x%8x, io_number=%i, old_io_address=0x%8x", a, k, entry);
    }
    const Addr mapped = target_io_.EntryStart(k);
    if (mapped != a) {
      Progress("mapping I/O address %p to %p (RTS call 0x%02x)\n", entry, mapped, k);
    }
    return mapped;
  }

  Word MapIoReturn(Addr a) {
    const Word k = rules_.io().EntryNumber(a);
    const Addr entry = rules_.io().EntryStart(k);
    if (a != entry + 2 || !target_io_.HasEntry(k)) {
      InternalErrorMessage(
          "CopyCodePointer: bad I/O value; oldpc=%p, old_io_address=%p, io_number=0x%02x", a, entry,
          k);
    }
    const Addr mapped = target_io_.EntryStart(k) + 2;
    if (mapped != a) {
      Progress("mapping I/O return address %p to %p (RTS call 0x%02x)\n", a, mapped, k);
    }
    return mapped;
  }

  void CountCode(Addr copy, Word lw) {
    switch (ClassifyCode(ObjectWord(copy, HasEntryWord(lw) ? 1 : 0))) {
      case CodeClass::kSparc:
        ++sparc_;
        break;
      case CodeClass::kInterpreted:
        ++interpreted_;
        break;
      case CodeClass::kOther:
        ++other_;
        break;
    }
  }

  // Asks for the length word of the object that the value w leads to, if it is one in the
  // from-space.
  void PrefetchTarget(Word w) const {
    if (IsObjectPointer(w) && from().Contains(w)) {
      PrefetchWord(w - 4);
      extents_.Prefetch(w);
    }
  }

  Addr AllocImmutable(Word n) {
    const Addr copy = alloc_.Immutable(target_, static_cast<int32_t>(n));
    if (copy >= seal_at_) {
      behind_->Seal(static_cast<Addr>(std::max<uint64_t>(copy - 4, kSealLag) - kSealLag));
      NextSeal();
    }
    return copy;
  }

  // The next allocation that can seal another page of the i area.
  void NextSeal() {
    sealed_span_ = behind_->sealed() - sealed_low_;
    const uint64_t at =
        uint64_t{behind_->sealed()} +
        std::max<uint64_t>(kSealStep, static_cast<uint64_t>(behind_->page_bytes())) + kSealLag + 4;
    seal_at_ = static_cast<Addr>(std::min<uint64_t>(at, UINT32_MAX));
  }

  // Sets word i of the copy at copy; a word of a sealed page has the page written again.
  void StoreWord(Addr copy, Word i, Word v) {
    const Addr a = WordAddr(copy, i);
    if (a - sealed_low_ < sealed_span_) behind_->Reopen(a);
    SetObjectWord(copy, i, v);
  }

  // The n words of old into copy: short objects, the most common, word by word.
  static void CopyWords(Addr copy, Addr old, Word n) {
    if (n <= 4) {
      for (Word i = 0; i < n; ++i) SetObjectWord(copy, i, ObjectWord(old, i));
    } else {
      std::memcpy(HostPtr(copy), HostPtr(old), 4 * size_t{n});
    }
  }

  // The copy of the object old of n words, claimed, whose copy has the length word lw:
  // allocated and filled, and old forwarded to it.
  [[gnu::always_inline]] Addr Place(Addr old, Word lw, Word n) {
    const Addr copy =
        IsMutable(lw) ? alloc_.Mutable(target_, static_cast<int32_t>(n)) : AllocImmutable(n);
    CopyWords(copy, old, n);
    SetLengthWord(copy, lw);
    SetLengthWord(old, ForwardingPointer(copy));
    starts_.Set(copy);  // a copy outside the to-space has no bit
    ahead_.Visit(old);
    if (guide_size_ != 0) [[unlikely]]
      Guide(old);
    return copy;
  }

  // The copy has placed old: the guide's place moves past it, and past the objects before
  // it there that are copied or merged already (met by another way); an object that the
  // guide does not hold near its place (a representative copied where the object merged
  // into it was met, an object that the walk did not visit) leaves it where it is. The
  // length words and claims of the objects kGuideAhead further on are asked for, and the
  // objects that the words of those kGuideAhead / 2 further on lead to, whose own words
  // have arrived by then. Out of line: the copy's loop stays as small without a guide.
  [[gnu::noinline]] void Guide(Addr old) {
    size_t at = guide_at_;
    for (int k = 0; k < kGuideSkips && at < guide_size_; ++k) {
      const Addr e = guide_[at];
      if (e == old) {
        ++at;
        break;
      }
      if (from().Contains(e - 4) && !IsForwarded(LengthWordOf(e))) {
        // Not copied yet: old may stand a little further on, the walk having met first
        // objects that the copy meets later.
        for (size_t j = at + 1; j <= at + kGuideSearch && j < guide_size_; ++j) {
          if (guide_[j] == old) {
            at = j + 1;
            break;
          }
        }
        break;
      }
      ++at;
    }
    guide_at_ = at;
    for (const size_t end = std::min(guide_size_, at + kGuideAhead); guide_asked_ < end;) {
      const Addr e = guide_[guide_asked_++];
      if (!from().Contains(e - 4)) continue;
      PrefetchWord(e - 4);
      extents_.Prefetch(e);
    }
    for (const size_t end = std::min(guide_size_, at + kGuideAhead / 2); guide_read_ < end;) {
      const Addr e = guide_[guide_read_++];
      if (!from().Contains(e - 4)) continue;
      const Word lw = LengthWordOf(e);
      if (!IsPlainLengthWord(lw) || !from().ObjectFits(e, LengthOf(lw))) continue;
      const Word n = std::min<Word>(LengthOf(lw), kGuideWords);
      for (Word i = 0; i < n; ++i) PrefetchTarget(ObjectWord(e, i));
    }
  }

  // Asks for the length words that the first words of a new plain copy lead to (only the
  // first word's in a long descent; none while the walk follows a note of the look ahead,
  // which asks for the objects noted some way ahead of it already).
  void AskAhead(Addr copy, Word n) const {
    if (ahead_.active() && !ahead_.following()) AskAheadOf(copy, n);
  }
  // Out of line: inline, its loop had the scan's state spilled around it.
  [[gnu::noinline]] void AskAheadOf(Addr copy, Word n) const {
    const Word most = descent_ > kLongDescent ? 1 : kAhead;
    for (Word i = 0; i < n && i < most; ++i) PrefetchTarget(ObjectWord(copy, i));
  }

  // Copies the unforwarded object old, whose length word is lw, and gives the frame that
  // scans the copy in *child (child->copy stays 0 when nothing is to be scanned). Returns
  // the copy.
  Addr CopyNew(Addr old, Word lw, Frame* child) {
    if (IsLevelMark(lw)) EndWithLayoutFault(LayoutFault::kStoredMark, old, lw);
    const Word n = LengthOf(lw);
    // A plain object or raw data that fits in its range lies on readable memory when both
    // ranges are mapped whole, and has no layout of its own to check.
    if (!(whole_ && !IsStackSegment(lw) && !IsCodeSegment(lw) && from().ObjectFits(old, n))) {
      const LayoutFault fault = CheckLayout(reader_, from(), old, lw);
      if (fault != LayoutFault::kNone) EndWithLayoutFault(fault, old, lw);
    }
    // The forwarding pointer written below must not land among another object's words.
    if (!extents_.Claim(old, n)) EndWithLayoutFault(LayoutFault::kOverlap, old, lw);
    // Every stack segment goes to the i area, without MUTABLE_BIT.
    const Word new_lw = IsStackSegment(lw) ? lw & ~MUTABLE_BIT : lw;
    const Addr copy = Place(old, new_lw, n);
    if (IsWordObject(new_lw)) {
      if (n == 0) return copy;  // nothing to scan
      AskAhead(copy, n);
      *child = Frame{old, copy, new_lw, 0, RunCursor{0, n, 0, Role::kWord, false}};
      return copy;
    }
    if (IsRawData(new_lw)) return copy;  // nothing to scan
    RunCursor scan;
    if (!scan.Start(reader_, old, new_lw, 0, ScanOrder::kCopy)) return copy;
    if (IsCodeSegment(new_lw)) CountCode(copy, new_lw);
    *child = Frame{old, copy, new_lw, scan.lo, scan};
    return copy;
  }

  // The words of the plain object of f, held outside the stack, in turn. A word that
  // leads to an object not yet copied copies it; a plain one is scanned at once (f goes
  // onto the stack first if words of its own are left), any other is left on the stack
  // for Run. Returns when no plain object is left to scan above depth.
  //
  // The frame at hand is held in locals, not in a Frame: a frame written field by field
  // and read back whole (or the other way round) waits for its stores to retire at every
  // object.
  void ScanWords(const Frame& start, size_t depth) {
    Addr old, copy;
    Word lw, seed, lo, hi;
    const auto take = [&](const Frame& f) {
      old = f.old;
      copy = f.copy;
      lw = f.lw;
      seed = f.seed;
      lo = f.scan.lo;
      hi = f.scan.hi;
    };
    take(start);
    const auto push = [&] {
      ++descent_;
      Push(Frame{old, copy, lw, seed, RunCursor{lo, hi, 0, Role::kWord, false}});
    };
    // Held in registers: whether the look ahead runs changes only with a copy (a visit).
    bool active = ahead_.active();
    for (;;) {
      while (lo < hi) {
        const Word i = lo++;
        if (active && i + kAhead < hi) PrefetchTarget(ObjectWord(copy, i + kAhead));
        const Word w = ObjectWord(copy, i);
        // Most words of all lead to a plain object or raw data not yet copied, whose
        // length word lies in its range mapped whole and whose words fit in that range: it
        // is copied here, as CopyNew would, and a plain one scanned at once, without a
        // frame. Any other own object (a forwarded one, one whose words another claim
        // holds, a fault) takes the way of every value below. (The claim fails for an
        // object that does not fit: the claims' ranges are the own.)
        if (plain_with_length_word_(w)) {
          if (active) extents_.Prefetch(w);
          const Word wlw = LengthWordOf(w);
          const Word n = LengthOf(wlw);
          if ((IsPlainLengthWord(wlw) || IsRawLengthWord(wlw)) && extents_.Claim(w, n)) {
            const Addr c = Place(w, wlw, n);
            active = ahead_.active();
            StoreWord(copy, i, c);
            if (n == 0 || !IsWordObject(wlw)) continue;
            AskAhead(c, n);
            if (lo < hi) push();
            if (active) ahead_.Advance([this] { return NextSeed(); });
            old = w;
            copy = c;
            lw = wlw;
            seed = 0;
            lo = 0;
            hi = n;
            continue;
          }
        } else if (!rules_.IsPlainOwnObject(w)) {
          if (rules_.IsPlainValue(w)) continue;  // its copy holds it already
          const size_t before = stack_.size();
          StoreWord(copy, i, Replace(w, rules_.ClassifyObject(w), nullptr));
          active = ahead_.active();
          if (stack_.size() == before) continue;
          // A frame was pushed: it runs before the rest of f.
          if (lo < hi) {
            push();
            std::swap(stack_.back(), stack_[stack_.size() - 2]);
          }
          return;
        }
        Frame child;
        StoreWord(copy, i, ResolveObject(w, &child));
        active = ahead_.active();
        if (child.copy == 0) continue;
        if (lo < hi) push();
        if (active) ahead_.Advance([this] { return NextSeed(); });
        if (child.scan.role != Role::kWord) {
          Push(child);
          return;
        }
        take(child);
      }
      if (stack_.size() == depth || stack_.back().scan.role != Role::kWord) return;
      take(stack_.back());
      stack_.pop_back();
      descent_ = 0;
      if (active) AskBelow();
    }
  }

  // A walk that comes back up a long chain resumes one frame after another, and each
  // would wait for the objects that its words lead to (asked for when its object was
  // copied, long since gone from the cache). The frames some way below the top have them
  // asked for now, and those further below the words themselves, so that both have
  // arrived when the walk resumes them.
  void AskBelow() const {
    const size_t n = stack_.size();
    if (n > kResumeAhead) {
      const Frame& g = stack_[n - 1 - kResumeAhead];
      if (g.scan.role == Role::kWord) {
        for (Word i = g.scan.lo; i < g.scan.hi && i < g.scan.lo + kAhead; ++i) {
          PrefetchTarget(ObjectWord(g.copy, i));
        }
      }
    }
    if (n > 2 * kResumeAhead) {
      const Frame& h = stack_[n - 1 - 2 * kResumeAhead];
      if (h.scan.lo < h.scan.hi) PrefetchWord(WordAddr(h.copy, h.scan.lo));
    }
  }

  // The next word for the look ahead: from the top frames down, the words of plain
  // objects that each frame comes to later.
  Word NextSeed() {
    size_t k = stack_.size();
    for (int d = 0; d < 8 && k > 0; ++d) {
      Frame& f = stack_[--k];
      if (f.scan.role != Role::kWord) continue;
      for (Word s = std::max(f.seed, f.scan.lo); s < f.scan.hi; ++s) {
        const Word w = ObjectWord(f.copy, s);
        if (ahead_.Candidate(w)) {
          f.seed = s + 1;
          return w;
        }
      }
      f.seed = f.scan.hi;
    }
    return 0;
  }

  // Whether the current run of f is the last of its object, and nothing remains to do
  // after its last word: the frame can then go before that word's object is scanned, so
  // that a long list needs no deeper stack. (A code segment sets its entry word last.)
  static bool LastRun(const Frame& f) {
    return f.scan.role == Role::kWord || (IsStackSegment(f.lw) && f.scan.run == 4);
  }

  // The frame's object is scanned: a code segment's copy gets its entry word.
  void Finish(Frame& f) {
    if (HasEntryWord(f.lw)) StoreWord(f.copy, 0, WordAddr(f.copy, 1));
    stack_.pop_back();
  }

  // Scans the top frame, of a code or stack segment, by one word (or finishes a run). A
  // word that leads to an object not yet copied pushes that object's frame, which then
  // runs before this one resumes.
  void Step() {
    Frame& f = stack_.back();
    if (f.scan.Done()) {
      if (!f.scan.Next(reader_, f.old, f.lw, ScanOrder::kCopy)) return Finish(f);
      return;
    }
    const Word i = f.scan.Take();
    const Frame frame = f;  // the stack may move or lose this frame below
    if (f.scan.Done() && LastRun(f)) stack_.pop_back();
    const Segment segment{frame.old, frame.old + 4 * LengthOf(frame.lw)};
    const Word w = ObjectWord(frame.copy, i);
    StoreWord(frame.copy, i, Replace(w, rules_.Classify(w, frame.scan.role, segment), &frame));
  }

  const HeapRules rules_;
  const IoArea target_io_;
  const WindowReader reader_;
  const bool whole_;  // both own ranges are mapped whole
  // IsPlainOwnObjectWithLengthWord while both own ranges are mapped whole, else never true
  const HeapRules::PlainWithLengthWord plain_with_length_word_;
  DatabaseHeader* target_;
  Allocation alloc_;
  AreaBits merged_;  // the objects that the sharing pass forwarded
  int32_t sparc_ = 0, interpreted_ = 0, other_ = 0;
  // The word 0 of every copy that this run made, and the ends of the areas (the word 0 of
  // an object of length 0 that fills an area), so that a forwarding pointer met in the
  // source is trusted only when it leads to one of them.
  AreaBits starts_;
  ObjectExtents extents_;  // the source objects copied, to find objects that overlap
  std::vector<Frame, HugePageAllocator<Frame>> stack_;
  Lookahead ahead_;
  const Addr* guide_ = nullptr;  // the order of the sharing pass's walk, or null
  size_t guide_size_ = 0;
  size_t guide_at_ = 0;        // the copy's place in it
  size_t guide_asked_ = 0;     // the objects before this one are asked for
  size_t guide_read_ = 0;      // and what the words of those before this one lead to
  uint32_t descent_ = 0;       // frames pushed by ScanWords since it last resumed one
  WriteBehind* behind_;        // or null
  Addr seal_at_ = UINT32_MAX;  // an allocation in the i area at or above this seals more
  Addr sealed_low_ = 0;        // [sealed_low_, + sealed_span_) of the i area is sealed
  Addr sealed_span_ = 0;
};

// Copies everything reachable from the roots with the allocation given.
template <class Allocation>
void CopyRoots(RootsCallback roots, const HeapRules& rules, const IoRecord* target_io,
               DatabaseHeader* target, Allocation alloc, const SpaceDescriptor* to_space,
               const MergedObjects* merged, WriteBehind* behind) {
  Copier<Allocation> copier(rules, *target_io, *to_space, target, alloc, merged, behind);
  roots([&copier](Word old, Role role) { return copier.CopyRoot(old, role); });
  copier.PrintCounts();
}

// The copy from one root by the source's own rules.
template <class Allocation>
void CopyFromRoot(RootCallback root, const IoRecord* source_io, const IoRecord* target_io,
                  const SpaceDescriptor* parents, const SpaceDescriptor* from_space,
                  const SpaceDescriptor* to_space, DatabaseHeader* target, Allocation alloc,
                  const MergedObjects* merged, WriteBehind* behind) {
  if (from_space == to_space) {
    InternalErrorMessage("CopyGC: from-space and to-space must differ");
  }
  CopyRoots([&root](RootOp op) { root([&op](Word old) { return op(old, Role::kWord); }); },
            HeapRules::Of(*source_io, *from_space, parents), target_io, target, alloc, to_space,
            merged, behind);
}

template <class Counted>
void CopyDatabaseCounted(DatabaseHeader* source, const SpaceDescriptor* parents,
                         DatabaseHeader* target, const MergedObjects* merged, Counted counted,
                         WriteBehind* behind = nullptr) {
  SpaceDescriptor to_space;
  MakeToSpace(&to_space, target);
  CopyFromRoot([&](WordOp op) { SetRoot(target, op(GetRoot(source))); }, GetIoRecord(source),
               GetIoRecord(target), parents, GetSpace(source), &to_space, target,
               AreaAllocation<Counted>{TargetAllocation{}, counted}, merged, behind);
}

}  // namespace

void CopyGC(RootCallback root, const IoRecord* source_io, const IoRecord* target_io,
            const SpaceDescriptor* parents, const SpaceDescriptor* from_space,
            const SpaceDescriptor* to_space, DatabaseHeader* target, Allocator alloc_mutable,
            Allocator alloc_immutable, const MergedObjects* merged, WriteBehind* behind) {
  CopyFromRoot(root, source_io, target_io, parents, from_space, to_space, target,
               CallbackAllocation{alloc_mutable, alloc_immutable}, merged, behind);
}

void CopyDatabase(DatabaseHeader* source, const SpaceDescriptor* parents, DatabaseHeader* target,
                  const MergedObjects* merged, WriteBehind* behind) {
  CopyDatabaseCounted(
      source, parents, target, merged, [](int, int32_t) {}, behind);
}

void CopyDatabase(DatabaseHeader* source, const SpaceDescriptor* parents, DatabaseHeader* target,
                  const MergedObjects* merged, FunctionRef<void(int area, int32_t words)> counted) {
  CopyDatabaseCounted(source, parents, target, merged, counted);
}

void CopyGC(RootsCallback roots, const HeapRules& rules, const IoRecord* target_io,
            DatabaseHeader* target, Allocator alloc_mutable, Allocator alloc_immutable,
            const SpaceDescriptor* to_space, const MergedObjects* merged, WriteBehind* behind) {
  CopyRoots(roots, rules, target_io, target, CallbackAllocation{alloc_mutable, alloc_immutable},
            to_space, merged, behind);
}

}  // namespace hs
