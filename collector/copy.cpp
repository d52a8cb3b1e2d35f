#include "collector/copy.h"

#include <cstring>
#include <vector>

#include "base/messages.h"
#include "heap/extents.h"
#include "heap/rules.h"

namespace hs {
namespace {

// What remains to scan of a copy. The copy is depth first: a frame is pushed when an
// object is copied and scanned at once; when one of its words leads to an object not
// yet copied, that object is copied, its frame pushed, and this frame resumes at its
// next word once that one is done. The order of allocation is the recursion's.
struct Frame {
  Addr old;     // the old object's word 0 (for the runs and a stack's interior pointers)
  Addr copy;    // the copy's word 0
  Word lw;      // the copy's length word
  Word lo;      // the words of the current run still to scan: [lo, hi), taken upward
  Word hi;      //   from lo, or downward from hi for a downward run
  uint8_t run;  // index of the current run (RunOf)
  Role role;
  bool downward;
};

// How many words ahead of the scan of a plain object the length words of the objects
// that its words lead to are fetched into the cache: the scan would otherwise wait for
// memory at nearly every word.
constexpr Word kPrefetchAhead = 8;

// One bit per word of an area of the to-space, and one for the area's end (the word 0 of
// an object of length 0 that fills the area), set at the word 0 of every copy, so that a
// forwarding pointer met in the source is trusted only when it leads to one of them.
class CopyStarts {
 public:
  CopyStarts(Addr low, Addr high)
      : low_(low), high_(high), bits_(high >= low ? ((uint64_t{high} - low) / 4 + 64) / 64 : 0) {}
  bool Holds(Addr a) const { return low_ <= a && a <= high_; }
  void Set(Addr a) {
    const Word i = (a - low_) / 4;
    bits_[i / 64] |= uint64_t{1} << (i % 64);
  }
  bool Get(Addr a) const {
    const Word i = (a - low_) / 4;
    return (bits_[i / 64] >> (i % 64) & 1) != 0;
  }

 private:
  Addr low_, high_;
  std::vector<uint64_t> bits_;
};

class Copier {
 public:
  Copier(const HeapRules& rules, const IoRecord& target_io, const SpaceDescriptor& to_space,
         DatabaseHeader* target, Allocator alloc_mutable, Allocator alloc_immutable,
         const MergedObjects* merged)
      : rules_(rules),
        target_io_(IoArea::Of(target_io)),
        reader_(rules_.own(), true),
        target_(target),
        alloc_mutable_(alloc_mutable),
        alloc_immutable_(alloc_immutable),
        merged_(merged),
        starts_i_(to_space.i_low, to_space.i_high),
        starts_m_(to_space.m_low, to_space.m_high) {
    extents_.Reset(rules_.own());
  }

  // The word that replaces the root value old, taken in its role, in the target, with
  // everything reachable from it copied; for Role::kWord this is CopyObject.
  Word CopyRoot(Word old, Role role) {
    const size_t depth = stack_.size();
    const Word result = Replace(old, rules_.Classify(old, role), nullptr);
    while (stack_.size() > depth) Step();
    return result;
  }

  void PrintCounts() const {
    Progress("Code segments: SPARC=%i, interpretted=%i, other=%i\n", sparc_, interpreted_, other_);
  }

 private:
  const SourceRanges& from() const { return rules_.own(); }

  bool Merged(Addr object) const { return merged_ != nullptr && merged_->Contains(object); }

  CopyStarts* StartsOf(Addr a) {
    if (starts_i_.Holds(a)) return &starts_i_;
    if (starts_m_.Holds(a)) return &starts_m_;
    return nullptr;
  }
  bool IsCopy(Addr a) {
    const CopyStarts* s = a % 4 == 0 ? StartsOf(a) : nullptr;
    return s != nullptr && s->Get(a);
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
      case ValueClass::kOwnObject:
        return ResolveObject(w);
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

  // The copy of the own object old, made now if it has none yet.
  Addr ResolveObject(Addr old) {
    if (!LengthWordReadable(reader_, from(), old)) {
      EndWithLayoutFault(LayoutFault::kLengthWordOutside, old, 0);
    }
    // Most words lead to an object not yet copied or to a copy.
    const Word lw = LengthWordOf(old);
    if (!IsForwarded(lw)) return CopyNew(old, lw);
    return Forwarded(old, lw);
  }

  // The copy that the forwarded object old stands for. A forwarding pointer is this
  // copy's own (to old's copy) or the sharing pass's (to the representative that old was
  // merged into, in the source); one that the file brought is neither. A representative
  // keeps its own length word until it is copied, so the sharing pass's forwarding is a
  // single hop: a representative that forwards within the source again is a fault.
  Addr Forwarded(Addr old, Word lw) {
    const Addr f = ForwardTarget(lw);
    if (!from().Contains(f)) {
      if (!IsCopy(f) || !(extents_.Begins(old) || Merged(old))) {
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
      copy = CopyNew(f, rep);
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
    if (IsObjectPointer(w) && from().Contains(w)) PrefetchWord(w - 4);
  }

  // The n words of old into copy: short objects, the most common, word by word.
  static void CopyWords(Addr copy, Addr old, Word n) {
    if (n <= 4) {
      for (Word i = 0; i < n; ++i) SetObjectWord(copy, i, ObjectWord(old, i));
    } else {
      std::memcpy(HostPtr(copy), HostPtr(old), 4 * size_t{n});
    }
  }

  // Copies the unforwarded object old, whose length word is lw, and pushes the frame that
  // scans the copy. Returns the copy.
  Addr CopyNew(Addr old, Word lw) {
    if (IsLevelMark(lw)) EndWithLayoutFault(LayoutFault::kStoredMark, old, lw);
    const LayoutFault fault = CheckLayout(reader_, from(), old, lw);
    if (fault != LayoutFault::kNone) EndWithLayoutFault(fault, old, lw);
    const Word n = LengthOf(lw);
    // The forwarding pointer written below must not land among another object's words.
    if (!extents_.Claim(old, n)) EndWithLayoutFault(LayoutFault::kOverlap, old, lw);
    // Every stack segment goes to the i area, without MUTABLE_BIT.
    const Word new_lw = IsStackSegment(lw) ? lw & ~MUTABLE_BIT : lw;
    const Addr copy = IsMutable(new_lw) ? alloc_mutable_(target_, static_cast<int32_t>(n))
                                        : alloc_immutable_(target_, static_cast<int32_t>(n));
    CopyWords(copy, old, n);
    SetLengthWord(copy, new_lw);
    SetLengthWord(old, ForwardingPointer(copy));
    if (CopyStarts* s = StartsOf(copy)) s->Set(copy);

    ScanRun run;
    if (!RunOf(reader_, old, new_lw, 0, ScanOrder::kCopy, &run)) return copy;  // raw data
    if (IsCodeSegment(new_lw)) CountCode(copy, new_lw);
    if (run.role == Role::kWord) {
      if (n == 0) return copy;  // nothing to scan
      for (Word i = 0; i < n && i < kPrefetchAhead; ++i) PrefetchTarget(ObjectWord(copy, i));
    }
    // The frame is written in place, field by field.
    Frame& f = stack_.emplace_back();
    f.old = old;
    f.copy = copy;
    f.lw = new_lw;
    f.lo = run.first;
    f.hi = run.end;
    f.run = 0;
    f.role = run.role;
    f.downward = run.downward;
    return copy;
  }

  // Whether the current run of f is the last of its object, and nothing remains to do
  // after its last word: the frame can then go before that word's object is scanned, so
  // that a long list needs no deeper stack. (A code segment sets its entry word last.)
  static bool LastRun(const Frame& f) {
    return f.role == Role::kWord || (IsStackSegment(f.lw) && f.run == 4);
  }

  // The words of a plain object in turn, until one leads to an object not yet copied:
  // that object's frame then runs first.
  void StepWords(Frame& f) {
    const Addr copy = f.copy;
    const Word end = f.hi;
    const size_t depth = stack_.size();
    for (Word i = f.lo; i < end; ++i) {
      if (i + kPrefetchAhead < end) PrefetchTarget(ObjectWord(copy, i + kPrefetchAhead));
      if (i + 1 == end) {
        stack_.pop_back();
        SetObjectWord(copy, i, ResolveObject0(ObjectWord(copy, i)));
        return;
      }
      SetObjectWord(copy, i, ResolveObject0(ObjectWord(copy, i)));
      if (stack_.size() != depth) {
        stack_[depth - 1].lo = i + 1;  // the frame may have moved
        return;
      }
    }
    stack_.pop_back();
  }

  Word ResolveObject0(Word w) { return Replace(w, rules_.ClassifyObject(w), nullptr); }

  // The frame's object is scanned: a code segment's copy gets its entry word.
  void Finish(Frame& f) {
    if (HasEntryWord(f.lw)) SetObjectWord(f.copy, 0, WordAddr(f.copy, 1));
    stack_.pop_back();
  }

  // Scans the top frame by one word (or finishes a run). A word that leads to an object
  // not yet copied pushes that object's frame, which then runs before this one resumes.
  void Step() {
    Frame& f = stack_.back();
    if (f.role == Role::kWord) return StepWords(f);
    if (f.lo == f.hi) {
      ScanRun run;
      if (!RunOf(reader_, f.old, f.lw, f.run + 1u, ScanOrder::kCopy, &run)) return Finish(f);
      ++f.run;
      f.lo = run.first;
      f.hi = run.end;
      f.role = run.role;
      f.downward = run.downward;
      return;
    }
    const Word i = f.downward ? --f.hi : f.lo++;
    const Frame frame = f;  // the stack may move or lose this frame below
    if (f.lo == f.hi && LastRun(f)) stack_.pop_back();
    const Segment segment{frame.old, frame.old + 4 * LengthOf(frame.lw)};
    const Word w = ObjectWord(frame.copy, i);
    SetObjectWord(frame.copy, i, Replace(w, rules_.Classify(w, frame.role, segment), &frame));
  }

  const HeapRules rules_;
  const IoArea target_io_;
  const WindowReader reader_;
  DatabaseHeader* target_;
  Allocator alloc_mutable_;
  Allocator alloc_immutable_;
  const MergedObjects* merged_;
  int32_t sparc_ = 0, interpreted_ = 0, other_ = 0;
  CopyStarts starts_i_, starts_m_;  // the copies made by this run
  ObjectExtents extents_;           // the source objects copied, to find objects that overlap
  std::vector<Frame> stack_;
};

}  // namespace

void CopyGC(RootCallback root, const IoRecord* source_io, const IoRecord* target_io,
            const SpaceDescriptor* parents, const SpaceDescriptor* from_space,
            const SpaceDescriptor* to_space, DatabaseHeader* target, Allocator alloc_mutable,
            Allocator alloc_immutable, const MergedObjects* merged) {
  if (from_space == to_space) {
    InternalErrorMessage("CopyGC: from-space and to-space must differ");
  }
  CopyGC([&root](RootOp op) { root([&op](Word old) { return op(old, Role::kWord); }); },
         HeapRules::Of(*source_io, *from_space, parents), target_io, target, alloc_mutable,
         alloc_immutable, to_space, merged);
}

void CopyGC(RootsCallback roots, const HeapRules& rules, const IoRecord* target_io,
            DatabaseHeader* target, Allocator alloc_mutable, Allocator alloc_immutable,
            const SpaceDescriptor* to_space, const MergedObjects* merged) {
  Copier copier(rules, *target_io, *to_space, target, alloc_mutable, alloc_immutable, merged);
  roots([&copier](Word old, Role role) { return copier.CopyRoot(old, role); });
  copier.PrintCounts();
}

}  // namespace hs
