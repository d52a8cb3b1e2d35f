// The rules by which every pass reads a database's objects: what a word is by the role
// it plays, which runs of an object's words are values and in which order they are
// visited, which layouts are sound, and where the code segment of a code pointer lies.
// The copy, the sharing pass and the inspector all read objects by these rules; each
// reads the words through a reader of its own (the address window, or a file's image),
// so that no word is read before the reader says it can be.
//
// A reader provides:
//   bool Readable(Addr a, uint64_t bytes)  every byte of [a, a + bytes) can be read
//   Word Load(Addr a)                      the word at a, once Readable said so
//   const unsigned char* Span(Addr a, uint64_t bytes, uint64_t* got)
//                                          a host pointer to the readable bytes from a,
//                                          *got of them (up to bytes), or null
#pragma once

#include <cstdint>

#include "heap/moved.h"
#include "heap/object.h"
#include "heap/ranges.h"
#include "platform/window.h"

namespace hs {

// --- Values ---

// The role a word plays in its object, which decides how its value is read.
enum class Role : uint8_t {
  kWord,       // a plain object's word, and the root
  kConstant,   // a code segment's constant: short integers and code pointers come first
  kStackWord,  // a stack segment's saved sp, handler, register or live-stack word: as a
               // constant, and a pointer into the segment itself is an interior pointer
  kSavedPc,    // a stack segment's saved pc: always a code pointer
};

// An operation on a root's value word, taken in the role that it plays (Role::kWord for a
// value read as an object, such as a database's root word; Role::kSavedPc for a code
// pointer), and a callback that applies one to the roots of a database.
using RootOp = FunctionRef<Word(Word, Role)>;
using RootsCallback = FunctionRef<void(RootOp)>;

// What a value word is.
enum class ValueClass : uint8_t {
  kZero,
  kNil,           // the database's nil
  kShortInteger,  // bit 0 set
  kIoObject,      // an object pointer into the I/O area
  kIoReturn,      // a code pointer into the I/O area (a return address)
  kParentObject,  // an object of a parent database: never entered, kept as it is
  kMovedObject,   // an object of a parent collected earlier in the same run: never
                  // entered, moved to its copy (Moves)
  kOwnObject,     // an object pointer into the database's own ranges
  kUnaligned,     // a value in the own ranges that an object pointer cannot be
  kCodePointer,   // a code pointer into the own ranges
  kMovedCode,     // a code pointer into a parent collected earlier in the same run:
                  // moved to the same place in the copy of its code segment
  kOtherCode,     // a code pointer to anywhere else: kept as it is
  kInterior,      // a stack segment's pointer to one of its own words
  kBad,           // an object pointer that leads outside the database, its parents and
                  // the I/O area
};

// A stack segment, for the interior pointers of its words: from its word 0 up to and
// including the address just past its last word, which the saved sp of an empty live
// stack holds.
struct Segment {
  Addr start = 0;
  Addr end = 0;
  bool HasInterior(Word w) const { return start <= w && w <= end; }
};

// The values of one database: its nil and I/O area, its own ranges and its parents'. Of
// its parents, those that the same run has collected already (moves, when given) have
// their objects and code moved; the others are kept as they are.
class HeapRules {
 public:
  HeapRules() = default;
  HeapRules(const IoArea& io, const SourceRanges& own, ParentRanges parents,
            const Moves* moves = nullptr)
      : io_(io),
        own_(own),
        parents_(std::move(parents)),
        moves_(moves != nullptr && !moves->empty() ? moves : nullptr),
        overlap_(parents_.Overlap(own_) || (moves_ != nullptr && moves_->Overlap(own_))),
        plain_own_(!overlap_ && !own_.Contains(0) && !own_.Contains(io_.nil) &&
                   !AddressRange{io_.bottom, io_.top}.Overlaps({own_.i_low, own_.i_high}) &&
                   !AddressRange{io_.bottom, io_.top}.Overlaps({own_.m_low, own_.m_high})),
        i_first_(own_.i_low + 4),
        i_span_(plain_own_ ? SpanPastLengthWord(own_.i_low, own_.i_high) : 0),
        m_first_(own_.m_low + 4),
        m_span_(plain_own_ ? SpanPastLengthWord(own_.m_low, own_.m_high) : 0) {}
  // The rules of an opened database: its I/O record, its own descriptor and the chain of
  // its parents' descriptors (or null).
  static HeapRules Of(const IoRecord& io, const SpaceDescriptor& space,
                      const SpaceDescriptor* parents) {
    return HeapRules(IoArea::Of(io), SourceRanges::From(space), ParentRanges::FromChain(parents));
  }

  const IoArea& io() const { return io_; }
  const SourceRanges& own() const { return own_; }
  const ParentRanges& parents() const { return parents_; }
  // The collected parents, or null.
  const Moves* moves() const { return moves_; }

  bool InParents(Word w) const { return parents_.Contains(w); }

  // Whether ClassifyObject(w) is kOwnObject, found by one test of w's range: true only
  // when neither zero, nil, the I/O area nor a parent's range lies in the own ranges, so
  // that an aligned value in them is an own object. False says nothing: ask
  // ClassifyObject.
  bool IsPlainOwnObject(Word w) const { return plain_own_ && w % 4 == 0 && own_.Contains(w); }
  // IsPlainOwnObject(w) with w's length word in the same own range, by one test of each
  // range. False says nothing (nor is an object at the start of a range whose length word
  // ends the other range found here).
  bool IsPlainOwnObjectWithLengthWord(Word w) const { return LengthWordTest()(w); }
  // IsPlainOwnObjectWithLengthWord as a value of its own, for a loop to keep beside its
  // other state; one made empty is never true.
  struct PlainWithLengthWord {
    Addr i_first = 0;
    Word i_span = 0;
    Addr m_first = 0;
    Word m_span = 0;
    bool operator()(Word w) const {
      return w % 4 == 0 && (w - i_first < i_span || w - m_first < m_span);
    }
  };
  PlainWithLengthWord LengthWordTest() const {
    return PlainWithLengthWord{i_first_, i_span_, m_first_, m_span_};
  }
  // Whether ClassifyObject(w) is kZero or kShortInteger, a value that every pass leaves as
  // it is, found by one test: zero, or a short integer that is not nil.
  bool IsPlainValue(Word w) const { return w == 0 || (IsShortInteger(w) && w != io_.nil); }

  // A value read as an object (a plain object's word, the root), tested in this order:
  // zero, nil, short integer, the I/O area, a parent's object (a collected one's first),
  // an own object.
  ValueClass ClassifyObject(Word w) const {
    if (w == 0) return ValueClass::kZero;
    if (w == io_.nil) return ValueClass::kNil;
    if (IsShortInteger(w)) return ValueClass::kShortInteger;
    if (io_.Contains(w)) return ValueClass::kIoObject;
    // A value in the own ranges is none of a parent's, unless their ranges overlap.
    const bool own = own_.Contains(w);
    if (!own || overlap_) {
      if (moves_ != nullptr && moves_->Holds(w)) return ValueClass::kMovedObject;
      if (InParents(w)) return ValueClass::kParentObject;
    }
    if (!own) return ValueClass::kBad;
    return w % 4 == 0 ? ValueClass::kOwnObject : ValueClass::kUnaligned;
  }
  // A value read as a code pointer (a saved pc, or a word whose low bits are 10).
  ValueClass ClassifyCode(Word pc) const {
    if (own_.Contains(pc)) return ValueClass::kCodePointer;
    if (io_.Contains(pc)) return ValueClass::kIoReturn;
    if (moves_ != nullptr && moves_->Holds(pc)) return ValueClass::kMovedCode;
    return ValueClass::kOtherCode;
  }
  // A value by the role of its word; segment is the stack segment that holds a
  // kStackWord.
  ValueClass Classify(Word w, Role role, const Segment& segment = {}) const {
    switch (role) {
      case Role::kWord:
        return ClassifyObject(w);
      case Role::kSavedPc:
        return ClassifyCode(w);
      case Role::kConstant:
      case Role::kStackWord:
        if (IsShortInteger(w)) return ValueClass::kShortInteger;
        if (IsCodePointer(w)) return ClassifyCode(w);
        if (role == Role::kStackWord && segment.HasInterior(w)) return ValueClass::kInterior;
        return ClassifyObject(w);
    }
    return ValueClass::kBad;
  }

 private:
  IoArea io_{};
  SourceRanges own_;
  ParentRanges parents_;
  const Moves* moves_ = nullptr;
  bool overlap_ = false;
  bool plain_own_ = false;  // see IsPlainOwnObject
  // The words of each own range that follow a word of it, [first, first + span): see
  // IsPlainOwnObjectWithLengthWord.
  Addr i_first_ = 0;
  Word i_span_ = 0;
  Addr m_first_ = 0;
  Word m_span_ = 0;
  static Word SpanPastLengthWord(Addr low, Addr high) {
    const Word bytes = RangeBytes(low, high);
    return bytes > 4 ? bytes - 4 : 0;
  }
};

// --- The layout of an object ---

// What is wrong with an object's layout, in the order in which it is tested.
enum class LayoutFault : uint8_t {
  kNone,
  kLengthWordOutside,  // its length word lies outside the database's memory
  kStoredForward,      // its length word is a forwarding pointer that no pass wrote
  kStoredMark,         // its length word is a level mark
  kLengthOutside,      // it runs past the end of its area's used part
  kUnreadable,         // its words lie on memory that the database does not hold
  kStackTooShort,      // a stack segment without room for its fixed words
  kStackRegisters,     // a stack segment whose register count runs outside it
  kStackPointer,       // a stack segment whose saved sp is unaligned, lies among its
                       // registers or past its end
  kCodeConstants,      // a code segment whose constant count (or entry word) lies outside it
  kOverlap,            // an object whose words overlap another object's
};

// Whether the length word of obj can be read: obj is word-aligned, and it and its length
// word lie in the own ranges, in readable memory.
template <class Reader>
bool LengthWordReadable(const Reader& reader, const SourceRanges& own, Addr obj) {
  return own.HoldsLengthWordOf(obj) && reader.Readable(obj - 4, 4);
}

// The checks made of an object before its words are scanned, given its own length word
// lw (not a forwarding pointer or level mark): the object lies in its area, on readable
// memory, and a code or stack segment's layout lies inside it, so that no scan reads or
// writes outside the object. Whether it overlaps another object is for the caller's
// extents.
template <class Reader>
LayoutFault CheckLayout(const Reader& reader, const SourceRanges& own, Addr obj, Word lw) {
  const Word n = LengthOf(lw);
  if (!own.ObjectFits(obj, n)) return LayoutFault::kLengthOutside;
  if (!reader.Readable(obj - 4, 4 + 4 * uint64_t{n})) return LayoutFault::kUnreadable;
  if (IsStackSegment(lw)) {
    if (n < kStackFirstRegister) return LayoutFault::kStackTooShort;
    const Word r = reader.Load(WordAddr(obj, kStackRegisterCount));
    if (r > n - kStackFirstRegister) return LayoutFault::kStackRegisters;
    const Word sp = reader.Load(WordAddr(obj, kStackSavedSp));
    const uint64_t registers_end = uint64_t{obj} + 4 * (uint64_t{kStackFirstRegister} + r);
    if (sp % 4 != 0 || sp < registers_end || sp > uint64_t{obj} + 4 * uint64_t{n}) {
      return LayoutFault::kStackPointer;
    }
  } else if (IsCodeSegment(lw)) {
    if (n < (HasEntryWord(lw) ? 2u : 1u) || reader.Load(WordAddr(obj, n - 1)) > n - 1) {
      return LayoutFault::kCodeConstants;
    }
  }
  return LayoutFault::kNone;
}

// Ends the run through the internal-error message of a layout fault of the object obj
// whose length word is lw.
[[noreturn]] void EndWithLayoutFault(LayoutFault fault, Addr obj, Word lw);
// Ends the run for a value that leads nowhere: "Bad pointer".
[[noreturn]] void EndWithBadPointer(Word w);
// Ends the run for a code pointer into the database that no code segment holds.
[[noreturn]] void EndWithBadCodePointer(Word pc);

// --- The runs of value words of an object ---

// A run of an object's value words, [first, end), all of one role. A pass visits the
// words of a run upward, or downward where the run says so.
struct ScanRun {
  Word first;
  Word end;
  Role role;
  bool downward;
};

// The order in which a pass visits an object's words: the copy takes a code segment's
// constants from the last down to the first; the level walk of the sharing pass takes
// them in address order. Everything else is visited in the same order by both.
enum class ScanOrder : uint8_t { kCopy, kLevels };

// The index-th run of value words of the object obj, whose layout is sound and whose
// own length word is lw; false past the last run. In order:
//   plain object    its words 0 .. n-1
//   code segment    its constants n-1-k .. n-2 (k the constant count, word n-1)
//   stack segment   the saved pc (word 1), the saved sp (word 2), the handler (word 3),
//                   the r registers (words 5 .. 4+r, r being word 4), the live stack
//                   (from the saved sp's word to n-1)
//   raw data        none
// The words the runs depend on (the constant count, the register count, the saved sp)
// are read from obj as it stands; no pass changes them before it asks for the run.
template <class Reader>
bool RunOf(const Reader& reader, Addr obj, Word lw, unsigned index, ScanOrder order, ScanRun* run) {
  const Word n = LengthOf(lw);
  if (IsStackSegment(lw)) {
    switch (index) {
      case 0:
        *run = ScanRun{kStackSavedPc, kStackSavedPc + 1, Role::kSavedPc, false};
        return true;
      case 1:
      case 2:
        *run = ScanRun{kStackSavedSp + index - 1, kStackSavedSp + index, Role::kStackWord, false};
        return true;
      case 3:
        *run = ScanRun{kStackFirstRegister,
                       kStackFirstRegister + reader.Load(WordAddr(obj, kStackRegisterCount)),
                       Role::kStackWord, false};
        return true;
      case 4:
        *run = ScanRun{(reader.Load(WordAddr(obj, kStackSavedSp)) - obj) / 4, n, Role::kStackWord,
                       false};
        return true;
      default:
        return false;
    }
  }
  if (index != 0) return false;
  if (IsCodeSegment(lw)) {
    *run = ScanRun{n - 1 - reader.Load(WordAddr(obj, n - 1)), n - 1, Role::kConstant,
                   order == ScanOrder::kCopy};
    return true;
  }
  if (IsWordObject(lw)) {
    *run = ScanRun{0, n, Role::kWord, false};
    return true;
  }
  return false;  // raw data
}

// Where a scan stands in an object's runs of value words: the run under way (its index,
// its role) and the words of it still to visit, [lo, hi), taken upward from lo, or
// downward from hi for a downward run.
struct RunCursor {
  Word lo = 0;
  Word hi = 0;
  uint8_t run = 0;
  Role role = Role::kWord;
  bool downward = false;

  // Starts the index-th run of obj (see RunOf); false when it has none.
  template <class Reader>
  bool Start(const Reader& reader, Addr obj, Word lw, unsigned index, ScanOrder order) {
    ScanRun r;
    if (!RunOf(reader, obj, lw, index, order, &r)) return false;
    *this = RunCursor{r.first, r.end, static_cast<uint8_t>(index), r.role, r.downward};
    return true;
  }
  // Moves on to the run after this one; false past the last.
  template <class Reader>
  bool Next(const Reader& reader, Addr obj, Word lw, ScanOrder order) {
    return Start(reader, obj, lw, run + 1u, order);
  }
  bool Done() const { return lo == hi; }
  // The index of the next word to visit, taken from the run.
  Word Take() { return downward ? --hi : lo++; }
};

// Whether word i of a code segment is its entry word, which a copy sets to the address
// of its own word 1.
constexpr bool IsEntryWord(Word lw, Word i) {
  return HasEntryWord(lw) && i == 0;
}

// --- Code segments ---

// The index of the first zero among the n words from p on, or n.
size_t FirstZeroWord(const unsigned char* p, size_t n);

// The word 0 of the code segment whose code holds the code pointer pc (in the own
// ranges): from pc's word upward to the first zero word, the end marker, whose next
// word, the offset word, holds the distance back to the segment's word 0. 0 when no end
// marker and offset word lie in pc's range in readable memory. offset_word, when given,
// receives the offset word's address.
template <class Reader>
Addr FindCodeSegment(const Reader& reader, const SourceRanges& own, Word pc,
                     Addr* offset_word = nullptr) {
  if (!own.Contains(pc)) return 0;
  const uint64_t limit = own.HighOf(pc);
  uint64_t a = pc & ~Word{3};
  while (a + 8 <= limit) {
    uint64_t got = 0;
    const unsigned char* p = reader.Span(static_cast<Addr>(a), limit - a, &got);
    Addr marker = 0;
    if (p != nullptr && got >= 8) {
      // A marker among these words has its offset word inside them too.
      const size_t words = static_cast<size_t>((got - 4) / 4);
      const size_t zero = FirstZeroWord(p, words);
      if (zero == words) {
        a += 4 * words;
        continue;
      }
      marker = static_cast<Addr>(a + 4 * zero);
    } else {
      // Fewer than two words at once (a word across pages of a file): one at a time.
      if (!reader.Readable(static_cast<Addr>(a), 8)) return 0;
      if (reader.Load(static_cast<Addr>(a)) != 0) {
        a += 4;
        continue;
      }
      marker = static_cast<Addr>(a);
    }
    if (offset_word != nullptr) *offset_word = marker + 4;
    return marker + 4 - reader.Load(marker + 4);
  }
  return 0;
}

// Whether a segment found for a code pointer can be an object of the own ranges.
inline bool PlausibleSegment(const SourceRanges& own, Addr segment) {
  return segment != 0 && segment % 4 == 0 && own.Contains(segment);
}

// Whether an object of n words at segment holds the code pointer pc and the offset word
// after its end marker.
constexpr bool SegmentSpans(Addr segment, Word n, Word pc, Addr offset_word) {
  const uint64_t size = 4 * uint64_t{n};
  return Word{pc - segment} < size && Word{offset_word - segment} < size;
}

// Whether the object segment, whose own length word is lw, is a code segment that holds
// the code pointer pc and the offset word after its end marker: only then does the moved
// pointer lead into the copy of the segment.
constexpr bool CodeSegmentHolds(Addr segment, Word lw, Word pc, Addr offset_word) {
  return IsCodeSegment(lw) && SegmentSpans(segment, LengthOf(lw), pc, offset_word);
}

// --- Reading the window ---

// The own ranges of a database mapped in the address window; with write, only memory
// that can also be written counts as readable (the passes write marks and forwarding
// pointers into the source's copy-on-write views).
class WindowReader {
 public:
  WindowReader() = default;
  WindowReader(const SourceRanges& own, bool write);

  bool Readable(Addr a, uint64_t bytes) const {
    const uint64_t end = uint64_t{a} + bytes;
    if (i_whole_ && own_.i_low <= a && end <= own_.i_high) return true;
    if (m_whole_ && own_.m_low <= a && end <= own_.m_high) return true;
    return Accessible(a, bytes, write_);
  }
  Word Load(Addr a) const { return LoadWord(a); }
  const unsigned char* Span(Addr a, uint64_t bytes, uint64_t* got) const;
  // Whether both ranges are mapped whole (no page of them needs a test of its own).
  bool Whole() const { return i_whole_ && m_whole_; }

 private:
  SourceRanges own_;
  bool write_ = false;
  bool i_whole_ = false, m_whole_ = false;  // the whole range is mapped
};

}  // namespace hs
