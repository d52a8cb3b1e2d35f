#include "collector/copy.h"

#include <cstring>
#include <optional>
#include <vector>

#include "base/messages.h"
#include "heap/object.h"

namespace hs {
namespace {

// How a word of a copy is replaced.
enum class WordRule : uint8_t {
  kObject,       // CopyObject: words of plain objects
  kConstant,     // CopyWord: constants of code segments
  kStackWord,    // CopyStackWord: saved sp, handler, registers and live stack
  kCodePointer,  // CopyCodePointer: the saved pc
};

// What remains to scan of a copy. The copy is depth first: a frame is pushed when an
// object is copied and scanned at once; when one of its words leads to an object not
// yet copied, that object is copied, its frame pushed, and this frame resumes at its
// next word once that one is done. The order of allocation is the recursion's.
enum class Stage : uint32_t {
  kWords,      // plain object: words next .. end-1, upward
  kConstants,  // code segment: constants next .. stop, downward (next counts down)
  kSavedPc,    // stack segment: word 1, then the stages below in turn
  kSavedSp,
  kHandler,
  kRegisters,  // words next .. end-1
  kLiveStack,  // words next .. end-1
};

struct Frame {
  Addr old_start;  // the old object's word 0 (stack segments: for interior pointers)
  Addr copy;       // the copy's word 0
  Word next;       // next word to scan
  Word end;        // end of the current run of words (exclusive; kConstants: stop + 1)
  Stage stage;
  Word length;  // the object's length in words
};

struct CopyContext {
  IoArea source_io;
  IoArea target_io;
  const SpaceDescriptor* parents;
  SourceRanges from;
  DatabaseHeader* target;
  std::optional<Allocator> alloc_mutable;
  std::optional<Allocator> alloc_immutable;
  int32_t sparc, interpreted, other;
  // The copies made by this run: one bit per word of each area of the to-space, and one
  // for the area's end (the word 0 of an object of length 0 that fills the area), set at
  // the word 0 of every copy, so that a forwarding pointer met in the source is trusted
  // only when it leads to one of them.
  Addr to_i_low, to_i_high, to_m_low, to_m_high;
  std::vector<uint64_t> copy_starts_i, copy_starts_m;
  ObjectExtents extents;  // the source objects copied, to find objects that overlap
  std::vector<Frame> stack;
  std::vector<Addr> chain;      // merged objects on the way to the one copied
  uint64_t max_chain;           // bound on a chain of forwarding pointers within the source
  bool parents_overlap;         // SourceRanges::OverlapsChain of the from-space and the parents
  const MergedObjects* merged;  // what the sharing pass forwarded, or null
};

CopyContext g_copy;

bool MergedBySharing(Addr object) {
  return g_copy.merged != nullptr && g_copy.merged->Contains(object);
}

std::vector<uint64_t>* CopyStartBits(Addr a, Addr* low) {
  if (g_copy.to_i_low <= a && a <= g_copy.to_i_high) {
    *low = g_copy.to_i_low;
    return &g_copy.copy_starts_i;
  }
  if (g_copy.to_m_low <= a && a <= g_copy.to_m_high) {
    *low = g_copy.to_m_low;
    return &g_copy.copy_starts_m;
  }
  return nullptr;
}

void NoteCopy(Addr copy) {
  Addr low;
  std::vector<uint64_t>* bits = CopyStartBits(copy, &low);
  if (bits == nullptr) return;
  const Word index = (copy - low) / 4;
  (*bits)[index / 64] |= uint64_t{1} << (index % 64);
}

bool IsCopy(Addr a) {
  Addr low;
  if (a % 4 != 0) return false;
  std::vector<uint64_t>* bits = CopyStartBits(a, &low);
  if (bits == nullptr) return false;
  const Word index = (a - low) / 4;
  return ((*bits)[index / 64] >> (index % 64) & 1) != 0;
}

// The entry number of an address of the source's I/O area, and the entry's start.
Word IoNumber(Addr a, Addr* entry) {
  const Word entry_bytes = 4 * g_copy.source_io.spacing;
  const Word k = entry_bytes != 0 ? (a - g_copy.source_io.bottom) / entry_bytes : 0;
  *entry = g_copy.source_io.bottom + entry_bytes * k;
  return k;
}

Addr TargetEntry(Word k) {
  return g_copy.target_io.bottom + 4 * g_copy.target_io.spacing * k;
}

Word MapIoObject(Addr a) {
  Addr entry;
  const Word k = IoNumber(a, &entry);
  // An entry past the target's last has no place there.
  if (a != entry || !g_copy.target_io.HasEntry(k)) {
    InternalErrorMessage("CopyObject: bad I/O value; old=0x%8x, io_number=%i, old_io_address=0x%8x",
                         a, k, entry);
  }
  const Addr mapped = TargetEntry(k);
  if (mapped != a) {
    Progress("mapping I/O address %p to %p (RTS call 0x%02x)\n", entry, mapped, k);
  }
  return mapped;
}

Word MapIoReturn(Addr a) {
  Addr entry;
  const Word k = IoNumber(a, &entry);
  if (a != entry + 2 || !g_copy.target_io.HasEntry(k)) {
    InternalErrorMessage(
        "CopyCodePointer: bad I/O value; oldpc=%p, old_io_address=%p, io_number=0x%02x", a, entry,
        k);
  }
  const Addr mapped = TargetEntry(k) + 2;
  if (mapped != a) {
    Progress("mapping I/O return address %p to %p (RTS call 0x%02x)\n", a, mapped, k);
  }
  return mapped;
}

void CountCode(Addr copy, Word lw) {
  switch (ClassifyCode(ObjectWord(copy, HasEntryWord(lw) ? 1 : 0))) {
    case CodeClass::kSparc:
      ++g_copy.sparc;
      break;
    case CodeClass::kInterpreted:
      ++g_copy.interpreted;
      break;
    case CodeClass::kOther:
      ++g_copy.other;
      break;
  }
}

// Checks the layout of an object about to be copied; a layout that would make the scan
// read or write outside the object ends the run.
void CheckLayout(Addr old, Word lw, Word n) {
  if (!g_copy.from.ObjectFits(old, n)) {
    InternalErrorMessage("Bad object 0x%08x: its length runs outside its area", old);
  }
  if (IsStackSegment(lw)) {
    if (n < kStackFirstRegister) {
      InternalErrorMessage("Bad stack segment 0x%08x: too short for its fixed words", old);
    }
    const Word r = ObjectWord(old, kStackRegisterCount);
    const Word sp = ObjectWord(old, kStackSavedSp);
    const uint64_t registers_end = uint64_t{old} + 4 * (uint64_t{kStackFirstRegister} + r);
    if (r > n - kStackFirstRegister || sp % 4 != 0 || sp < registers_end ||
        sp > uint64_t{old} + 4 * uint64_t{n}) {
      InternalErrorMessage(
          "Bad stack segment 0x%08x: its saved sp or register count lies outside it", old);
    }
  } else if (IsCodeSegment(lw)) {
    if (n < (HasEntryWord(lw) ? 2u : 1u) || ObjectWord(old, n - 1) > n - 1) {
      InternalErrorMessage("Bad code segment 0x%08x: its constant count lies outside it", old);
    }
  }
}

// How many words ahead of the scan of a plain object the length words of the objects
// that its words lead to are fetched into the cache: the scan would otherwise wait for
// memory at nearly every word.
constexpr Word kPrefetchAhead = 8;

// Asks for the length word of the object that the value w leads to, if it is one in the
// from-space.
inline void PrefetchTarget(Word w) {
  if (IsObjectPointer(w) && g_copy.from.Contains(w)) PrefetchWord(w - 4);
}

// The n words of old into copy: short objects, the most common, word by word.
inline void CopyWords(Addr copy, Addr old, Word n) {
  if (n <= 4) {
    for (Word i = 0; i < n; ++i) SetObjectWord(copy, i, ObjectWord(old, i));
  } else {
    std::memcpy(HostPtr(copy), HostPtr(old), 4 * size_t{n});
  }
}

// Copies the unforwarded object old, whose length word is lw, and pushes the frame that
// scans the copy. Returns the copy.
Addr CopyNew(Addr old, Word lw) {
  if (IsLevelMark(lw)) {
    InternalErrorMessage("Bad length word 0x%08x of object 0x%08x", lw, old);
  }
  const Word n = LengthOf(lw);
  CheckLayout(old, lw, n);
  // The forwarding pointer written below must not land among another object's words.
  if (!g_copy.extents.Claim(old, n)) {
    InternalErrorMessage("Bad object 0x%08x: it overlaps another object", old);
  }
  const Word new_lw = IsStackSegment(lw) ? lw & ~MUTABLE_BIT : lw;
  const Addr copy = IsMutable(new_lw)
                        ? (*g_copy.alloc_mutable)(g_copy.target, static_cast<int32_t>(n))
                        : (*g_copy.alloc_immutable)(g_copy.target, static_cast<int32_t>(n));
  CopyWords(copy, old, n);
  SetLengthWord(copy, new_lw);
  SetLengthWord(old, ForwardingPointer(copy));
  NoteCopy(copy);

  Stage stage = Stage::kWords;
  Word next = 0, end = n;
  if (IsWordObject(new_lw)) {
    if (n == 0) return copy;  // nothing to scan
    for (Word i = 0; i < n && i < kPrefetchAhead; ++i) PrefetchTarget(ObjectWord(copy, i));
  } else if (IsStackSegment(new_lw)) {
    stage = Stage::kSavedPc;
  } else if (IsCodeSegment(new_lw)) {
    CountCode(copy, new_lw);
    const Word k = ObjectWord(copy, n - 1);
    stage = Stage::kConstants;
    next = n - 1;     // one past the constant just before the count; counts down
    end = n - 1 - k;  // the first constant
  } else {
    return copy;  // raw data: nothing to scan
  }
  // The frame is written in place, field by field.
  Frame& f = g_copy.stack.emplace_back();
  f.old_start = old;
  f.copy = copy;
  f.next = next;
  f.end = end;
  f.stage = stage;
  f.length = n;
  return copy;
}

// CopyObject without the scan: the replacement of old, copying old (and pushing its
// frame) when it has no copy yet.
Word ResolveObject(Word old) {
  if (old == 0) return 0;
  if (old == g_copy.source_io.nil) return g_copy.target_io.nil;
  if (IsShortInteger(old)) return old;
  if (g_copy.source_io.Contains(old)) return MapIoObject(old);
  const bool in_from = g_copy.from.Contains(old);
  if ((!in_from || g_copy.parents_overlap) && InSpaces(g_copy.parents, old)) return old;
  if (!in_from) InternalErrorMessage("Bad pointer 0x%08x", old);
  if (!g_copy.from.LengthWordReadable(old)) {
    InternalErrorMessage("Bad object 0x%08x: its length runs outside its area", old);
  }
  // Most words lead to an object not yet copied or to a copy.
  const Word lw = LengthWordOf(old);
  if (!IsForwarded(lw)) return CopyNew(old, lw);
  if (!g_copy.from.Contains(ForwardTarget(lw))) {
    // A forwarding pointer to a copy is this copy's own, or the sharing pass's: one that
    // the file brought is neither.
    if (!IsCopy(ForwardTarget(lw)) || !(g_copy.extents.Begins(old) || MergedBySharing(old))) {
      InternalErrorMessage("Bad forwarding pointer in object 0x%08x", old);
    }
    return ForwardTarget(lw);
  }
  // An object merged by the sharing pass forwards to its representative in the source;
  // follow such forwarding to the object that is copied, and let every object on the
  // way forward to that copy.
  Addr object = old;
  g_copy.chain.clear();
  for (uint64_t steps = 0;; ++steps) {
    if (!g_copy.from.LengthWordReadable(object)) {
      InternalErrorMessage("Bad object 0x%08x: its length runs outside its area", object);
    }
    const Word word = LengthWordOf(object);
    Addr copy;
    if (!IsForwarded(word)) {
      copy = CopyNew(object, word);
    } else {
      // A forwarding pointer is the sharing pass's (to a representative in the source)
      // or this copy's own (to a copy): one that the file brought is neither.
      copy = ForwardTarget(word);
      if (g_copy.from.Contains(copy)) {
        if (!MergedBySharing(object) || steps > g_copy.max_chain) {
          InternalErrorMessage("Bad forwarding pointer in object 0x%08x", object);
        }
        g_copy.chain.push_back(object);
        object = copy;
        continue;
      }
      if (!(g_copy.extents.Begins(object) || MergedBySharing(object)) || !IsCopy(copy)) {
        InternalErrorMessage("Bad forwarding pointer in object 0x%08x", object);
      }
    }
    for (Addr merged : g_copy.chain) SetLengthWord(merged, ForwardingPointer(copy));
    return copy;
  }
}

Word ResolveCodePointer(Word pc) {
  if (g_copy.from.Contains(pc)) {
    Addr offset_word = 0;
    const Addr s = FindCodeSegment(pc, g_copy.from, &offset_word);
    if (s == 0 || s % 4 != 0 || !g_copy.from.Contains(s)) {
      InternalErrorMessage("Bad code pointer 0x%08x: no code segment holds it", pc);
    }
    const Addr c = ResolveObject(s);
    // The object found must be a code segment: its copy carries its length word.
    if (!IsCopy(c) || !IsCodeSegment(LengthWordOf(c))) {
      InternalErrorMessage("Bad code pointer 0x%08x: no code segment holds it", pc);
    }
    // The copy's length is that of the segment; the pointer and the segment's end
    // marker must lie inside it, or the moved pointer would lead outside the copy.
    const uint64_t size = 4 * uint64_t{LengthOf(LengthWordOf(c))};
    if (pc - s >= size || offset_word - s >= size) {
      InternalErrorMessage("Bad code pointer 0x%08x: no code segment holds it", pc);
    }
    return pc + (c - s);
  }
  if (g_copy.source_io.Contains(pc)) return MapIoReturn(pc);
  return pc;
}

Word ResolveConstant(Word w) {
  if (IsShortInteger(w)) return w;
  if (IsCodePointer(w)) return ResolveCodePointer(w);
  return ResolveObject(w);
}

Word ResolveStackWord(Word w, Addr old_start, Addr old_end, Addr copy) {
  if (IsShortInteger(w)) return w;
  if (IsCodePointer(w)) return ResolveCodePointer(w);
  // Interior pointers, including the address just past the last word, which the saved
  // sp of an empty live stack holds: no object pointer can equal it.
  if (old_start <= w && w <= old_end) return w - old_start + copy;
  return ResolveObject(w);
}

// Scans the top frame by one word (or finishes it). A word that leads to an object not
// yet copied pushes that object's frame, which then runs before this one resumes.
void Step() {
  Frame& f = g_copy.stack.back();
  const Addr old_end = f.old_start + 4 * f.length;
  switch (f.stage) {
    case Stage::kWords: {
      // The words in turn, until one leads to an object not yet copied: that object's
      // frame then runs first.
      const Addr copy = f.copy;
      const Word end = f.end;
      const size_t depth = g_copy.stack.size();
      for (Word i = f.next; i < end; ++i) {
        if (i + kPrefetchAhead < end) PrefetchTarget(ObjectWord(copy, i + kPrefetchAhead));
        // Nothing is left of this frame after its last word: drop it before that word's
        // object is scanned, so that a long list needs no deeper stack.
        if (i + 1 == end) {
          g_copy.stack.pop_back();
          SetObjectWord(copy, i, ResolveObject(ObjectWord(copy, i)));
          return;
        }
        SetObjectWord(copy, i, ResolveObject(ObjectWord(copy, i)));
        if (g_copy.stack.size() != depth) {
          g_copy.stack[depth - 1].next = i + 1;  // the frame may have moved
          return;
        }
      }
      g_copy.stack.pop_back();
      return;
    }
    case Stage::kConstants: {
      if (f.next == f.end) {
        const Word lw = LengthWordOf(f.copy);
        if (HasEntryWord(lw)) SetObjectWord(f.copy, 0, WordAddr(f.copy, 1));
        g_copy.stack.pop_back();
        return;
      }
      const Word i = --f.next;
      const Addr copy = f.copy;
      SetObjectWord(copy, i, ResolveConstant(ObjectWord(copy, i)));
      return;
    }
    case Stage::kSavedPc: {
      f.stage = Stage::kSavedSp;
      const Addr copy = f.copy;
      SetObjectWord(copy, kStackSavedPc, ResolveCodePointer(ObjectWord(copy, kStackSavedPc)));
      return;
    }
    case Stage::kSavedSp: {
      // The saved sp lies inside the segment (checked before the copy): it moves with
      // it, and the live stack runs from there to the end.
      const Word sp = ObjectWord(f.copy, kStackSavedSp);
      SetObjectWord(f.copy, kStackSavedSp, sp - f.old_start + f.copy);
      f.stage = Stage::kHandler;
      return;
    }
    case Stage::kHandler: {
      f.stage = Stage::kRegisters;
      f.next = kStackFirstRegister;
      f.end = kStackFirstRegister + ObjectWord(f.copy, kStackRegisterCount);
      const Addr copy = f.copy, old = f.old_start;
      SetObjectWord(copy, kStackHandler,
                    ResolveStackWord(ObjectWord(copy, kStackHandler), old, old_end, copy));
      return;
    }
    case Stage::kRegisters:
    case Stage::kLiveStack: {
      if (f.next == f.end) {
        if (f.stage == Stage::kLiveStack) {
          g_copy.stack.pop_back();
          return;
        }
        f.stage = Stage::kLiveStack;
        f.next = (ObjectWord(f.copy, kStackSavedSp) - f.copy) / 4;
        f.end = f.length;
        return;
      }
      const Word i = f.next++;
      const Addr copy = f.copy, old = f.old_start;
      if (f.stage == Stage::kLiveStack && f.next == f.end) g_copy.stack.pop_back();
      SetObjectWord(copy, i, ResolveStackWord(ObjectWord(copy, i), old, old_end, copy));
      return;
    }
  }
}

void Drain(size_t depth) {
  while (g_copy.stack.size() > depth) Step();
}

std::vector<uint64_t> BitsFor(Addr low, Addr high) {
  const uint64_t words = high >= low ? (uint64_t{high} - low) / 4 + 1 : 0;
  return std::vector<uint64_t>((words + 63) / 64, 0);
}

}  // namespace

Word CopyObject(Word old) {
  const size_t depth = g_copy.stack.size();
  const Word result = ResolveObject(old);
  Drain(depth);
  return result;
}

void CopyGC(RootCallback root, const IoRecord* source_io, const IoRecord* target_io,
            const SpaceDescriptor* parents, const SpaceDescriptor* from_space,
            const SpaceDescriptor* to_space, DatabaseHeader* target, Allocator alloc_mutable,
            Allocator alloc_immutable, const MergedObjects* merged) {
  g_copy.source_io =
      IoArea{source_io->nil, source_io->io_bottom, source_io->io_top, source_io->io_spacing};
  g_copy.target_io =
      IoArea{target_io->nil, target_io->io_bottom, target_io->io_top, target_io->io_spacing};
  g_copy.parents = parents;
  g_copy.from = SourceRanges::From(*from_space);
  g_copy.target = target;
  g_copy.alloc_mutable = alloc_mutable;
  g_copy.alloc_immutable = alloc_immutable;
  g_copy.merged = merged;
  g_copy.sparc = g_copy.interpreted = g_copy.other = 0;
  if (from_space == to_space) {
    InternalErrorMessage("CopyGC: from-space and to-space must differ");
  }
  g_copy.to_i_low = to_space->i_low;
  g_copy.to_i_high = to_space->i_high;
  g_copy.to_m_low = to_space->m_low;
  g_copy.to_m_high = to_space->m_high;
  g_copy.extents.Reset(g_copy.from);
  g_copy.copy_starts_i = BitsFor(to_space->i_low, to_space->i_high);
  g_copy.copy_starts_m = BitsFor(to_space->m_low, to_space->m_high);
  g_copy.max_chain = (uint64_t{from_space->i_high - from_space->i_low} +
                      (from_space->m_high - from_space->m_low)) /
                     4;
  g_copy.parents_overlap = g_copy.from.OverlapsChain(parents);
  g_copy.stack.clear();
  root(CopyObject);
  Progress("Code segments: SPARC=%i, interpretted=%i, other=%i\n", g_copy.sparc, g_copy.interpreted,
           g_copy.other);
  g_copy.extents = {};
  g_copy.copy_starts_i = {};
  g_copy.copy_starts_m = {};
  g_copy.stack = {};
  g_copy.chain = {};
}

}  // namespace hs
