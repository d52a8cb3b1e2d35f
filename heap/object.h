// The objects of a database's areas.
//
// Value words:
//   0                    zero: no value
//   == the database nil  nil (tested before bit 0, so a nil of 1 is nil)
//   bit 0 set            short integer
//   low bits 10          code pointer (into a code segment, or 2 past an I/O entry)
//   low bits 00          object pointer (word 0 of an object, or an I/O entry)
//
// Every object is preceded by its length word:
//
//   31  30  29 28 27 26 25 24  23 ................ 0
//  +---+---+--+--+--+--+--+--+----------------------+
//  | F | M |  |  | S | E| C |  |   length in words    |
//  +---+---+--+--+--+--+--+--+----------------------+
//   F  forwarding pointer / level mark, never set in a length word
//   M  MUTABLE_BIT     S  STACK_BIT     E  ENTRY_WORD_BIT     C  CODE_BIT
//   bits 24, 28, 29: other kinds, with no meaning here
//
// With F set and M clear the word is a forwarding pointer (the new address >> 2 in the
// low 30 bits); with both set it is a level mark of the sharing pass.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "platform/window.h"
#include "store/format.h"

namespace hs {

constexpr Word LENGTH_MASK = 0x00FFFFFF;
constexpr Word KIND_MASK = 0x3F000000;
constexpr Word CODE_BIT = 0x02000000;
constexpr Word ENTRY_WORD_BIT = 0x04000000;
constexpr Word STACK_BIT = 0x08000000;
constexpr Word MUTABLE_BIT = 0x40000000;
constexpr Word FORWARD_BIT = 0x80000000;
constexpr Word LEVEL_MARK = 0xC0000000;
constexpr Word TOP_BITS = 0xC0000000;

constexpr Word SPARC_CODE_WORD = 0x9E13E002;  // first code word of SPARC machine code
constexpr Word MAX_INTERPRETED_CODE_WORD = 0x3FFFFF;

// An operation on a value word, and a callback that applies one to a database's root.
using WordOp = FunctionRef<Word(Word)>;
using RootCallback = FunctionRef<void(WordOp)>;

// The objects of a source that its sharing pass forwarded to a representative, by word 0:
// what the pass hands to the copy, which follows only such forwarding within the source.
class MergedObjects {
 public:
  MergedObjects() = default;
  explicit MergedObjects(std::vector<Addr> sorted) : objects_(std::move(sorted)) {}
  bool Contains(Addr object) const;
  size_t size() const { return objects_.size(); }

 private:
  std::vector<Addr> objects_;  // ascending
};

// --- Value words ---
constexpr bool IsShortInteger(Word w) {
  return (w & 1) != 0;
}
constexpr bool IsCodePointer(Word w) {
  return (w & 3) == 2;
}
constexpr bool IsObjectPointer(Word w) {
  return (w & 3) == 0;
}

// --- Length words ---
constexpr Word LengthOf(Word lw) {
  return lw & LENGTH_MASK;
}
constexpr bool IsForwarded(Word lw) {
  return (lw & TOP_BITS) == FORWARD_BIT;
}
constexpr bool IsLevelMark(Word lw) {
  return (lw & TOP_BITS) == LEVEL_MARK;
}
constexpr Addr ForwardTarget(Word lw) {
  return lw << 2;
}
constexpr Word ForwardingPointer(Addr target) {
  return FORWARD_BIT | (target >> 2);
}
constexpr Word LevelOf(Word mark) {
  return mark & ~TOP_BITS;
}
constexpr Word LevelMark(Word level) {
  return LEVEL_MARK | level;
}

constexpr bool IsMutable(Word lw) {
  return (lw & MUTABLE_BIT) != 0;
}
// The kinds, in the order in which they are told apart.
constexpr bool IsStackSegment(Word lw) {
  return (lw & STACK_BIT) != 0;
}
constexpr bool IsCodeSegment(Word lw) {
  return !IsStackSegment(lw) && (lw & CODE_BIT) != 0;
}
constexpr bool IsWordObject(Word lw) {
  return (lw & KIND_MASK) == 0;
}
constexpr bool IsRawData(Word lw) {
  return !IsStackSegment(lw) && !IsCodeSegment(lw) && !IsWordObject(lw);
}
constexpr bool HasEntryWord(Word lw) {
  return IsCodeSegment(lw) && (lw & ENTRY_WORD_BIT) != 0;
}

// --- Objects in the window ---
// Word i of the object whose word 0 is at obj.
inline Addr WordAddr(Addr obj, Word i) {
  return obj + 4 * i;
}
inline Word LengthWordOf(Addr obj) {
  return LoadWord(obj - 4);
}
inline void SetLengthWord(Addr obj, Word lw) {
  StoreWord(obj - 4, lw);
}
inline Word ObjectWord(Addr obj, Word i) {
  return LoadWord(obj + 4 * i);
}
inline void SetObjectWord(Addr obj, Word i, Word w) {
  StoreWord(obj + 4 * i, w);
}

// Stack segment words.
constexpr Word kStackSavedPc = 1;
constexpr Word kStackSavedSp = 2;
constexpr Word kStackHandler = 3;
constexpr Word kStackRegisterCount = 4;
constexpr Word kStackFirstRegister = 5;

// The class of a code segment's first code word, for the statistics of the copy.
enum class CodeClass { kSparc, kInterpreted, kOther };
constexpr CodeClass ClassifyCode(Word first_code_word) {
  if (first_code_word == SPARC_CODE_WORD) return CodeClass::kSparc;
  if (first_code_word > MAX_INTERPRETED_CODE_WORD) return CodeClass::kOther;
  return CodeClass::kInterpreted;
}

// The number of entries of an I/O area from bottom up to top of spacing words each,
// (top - bottom) / (4 x spacing): none for an empty area or a spacing of 0.
constexpr uint64_t IoEntryCount(Addr bottom, Addr top, Word spacing) {
  return top > bottom && spacing != 0 ? (uint64_t{top} - bottom) / (4 * uint64_t{spacing}) : 0;
}
// Whether entry number k is one of an I/O area's entries: a reference to an entry past
// the last cannot be moved into that area.
constexpr bool IoEntryFits(Word k, Addr bottom, Addr top, Word spacing) {
  return k < IoEntryCount(bottom, top, spacing);
}
inline bool IoEntryFits(Word k, const IoRecord& io) {
  return IoEntryFits(k, io.io_bottom, io.io_top, io.io_spacing);
}

// The I/O area of a database and its entries.
struct IoArea {
  Word nil;
  Addr bottom;
  Addr top;
  Word spacing;  // words per entry
  bool Contains(Word w) const { return bottom <= w && w < top; }
  bool HasEntry(Word k) const { return IoEntryFits(k, bottom, top, spacing); }
};

// The source database's own ranges, as the copy and the sharing pass see them: which
// values are its objects, and whether an object lies wholly inside them. A database is
// untrusted input, so no length word or word is read before these checks say it lies
// in memory that was mapped.
struct SourceRanges {
  Addr i_low = 0, i_high = 0, m_low = 0, m_high = 0;
  bool i_whole = false, m_whole = false;  // the whole range is mapped read-write

  static SourceRanges From(const SpaceDescriptor& space);

  bool InI(Word w) const { return i_low <= w && w < i_high; }
  bool InM(Word w) const { return m_low <= w && w < m_high; }
  bool Contains(Word w) const { return InI(w) || InM(w); }

  // Whether the object whose word 0 is at obj (one of these ranges), of n words, lies
  // with its length word inside the range that holds the length word, in mapped
  // read-write memory. An object of length 0 that ends a range has its word 0 at the
  // range's end, which may be the start of the other range.
  bool ObjectFits(Addr obj, Word n) const {
    const Addr lw = obj - 4;
    const uint64_t end = uint64_t{obj} + 4 * uint64_t{n};
    if (InI(lw)) return end <= i_high && (i_whole || Accessible(lw, end - lw, true));
    if (InM(lw)) return end <= m_high && (m_whole || Accessible(lw, end - lw, true));
    return false;
  }
  // Whether the length word of obj (one of these ranges) can be read: obj is
  // word-aligned and its length word lies in one of the ranges, in mapped memory.
  bool LengthWordReadable(Addr obj) const {
    const Addr lw = obj - 4;
    if (obj % 4 != 0 || !Contains(obj)) return false;
    if (InI(lw)) return i_whole || Accessible(lw, 4, true);
    if (InM(lw)) return m_whole || Accessible(lw, 4, true);
    return false;
  }
  // Whether a range of the chain of descriptors from first (a parent chain) overlaps one
  // of these. Databases lie apart; only a strange file makes this true, and only then
  // must a value in these ranges be looked up in the chain before it is taken for one
  // of their objects.
  bool OverlapsChain(const SpaceDescriptor* first) const;
};

// The places of the source's objects met so far: the words each one occupies, its length
// word included, and where each begins. Objects of a database lie back to back; a pointer
// into the middle of another object would have the copy and the sharing pass write a
// forwarding pointer or a mark over that object's words, so such a pointer is found by
// the claim of the object it names overlapping one claimed before.
class ObjectExtents {
 public:
  ObjectExtents() = default;
  ObjectExtents(ObjectExtents&&) = default;
  ObjectExtents& operator=(ObjectExtents&&) = default;
  // Forgets every claim; objects are claimed inside r's two ranges.
  void Reset(const SourceRanges& r);
  // Whether a claim begins with the length word of the object whose word 0 is obj.
  bool Begins(Addr obj) const;
  // Claims [obj - 4, obj + 4n) for the object whose word 0 is obj, which lies with its
  // length word inside one of the ranges. False, claiming nothing, when a word of it is
  // claimed already.
  bool Claim(Addr obj, Word n) {
    Range* r = RangeOf(obj - 4);
    if (r == nullptr || r->groups == nullptr) return false;
    const uint64_t first = (obj - 4 - r->low) / 4;
    const uint64_t end = first + 1 + n;
    if (end > r->words) return false;
    Group& g = r->groups[first / 64];
    if ((end - 1) / 64 != first / 64) return ClaimAcross(*r, first, end);
    // Most objects lie within one group of 64 words: one test and one store.
    const uint64_t m = ((end - first == 64 ? 0 : uint64_t{1} << (end - first)) - 1) << (first % 64);
    if ((g.used & m) != 0) return false;
    g.used |= m;
    g.starts |= uint64_t{1} << (first % 64);
    return true;
  }
  // For a claim that begins at obj: the address just past its last word.
  Addr End(Addr obj) const;

 private:
  // 64 words of a range: which are claimed, and which begin a claim (a length word).
  struct Group {
    uint64_t used;
    uint64_t starts;
  };
  struct FreeGroups {
    void operator()(Group* g) const { std::free(g); }
  };
  struct Range {
    Addr low = 0, high = 0;
    uint64_t words = 0;
    // Zeroed memory from calloc: pages of a large range that no claim touches are never
    // made resident.
    std::unique_ptr<Group[], FreeGroups> groups;
  };
  const Range* RangeOf(Addr a) const {
    for (const Range& r : ranges_) {
      if (a - r.low < r.high - r.low) return &r;
    }
    return nullptr;
  }
  Range* RangeOf(Addr a) { return const_cast<Range*>(std::as_const(*this).RangeOf(a)); }
  // A claim of words [first, end) of r that spans several groups.
  static bool ClaimAcross(Range& r, uint64_t first, uint64_t end);
  Range ranges_[2];
};

// The word 0 of the code segment whose code holds the code pointer pc (which lies in
// one of r's ranges): the scan for the end marker runs upward from pc's word, and the
// offset word after the marker gives the segment's start. 0 when no end marker and
// offset word lie inside pc's range, in mapped memory. offset_word, when given, receives
// the address of the offset word.
Addr FindCodeSegment(Word pc, const SourceRanges& r, Addr* offset_word = nullptr);

}  // namespace hs
