// The address ranges that give a database's words their meaning: its I/O area and its
// entries, its own two ranges (the used parts of its areas) and the ranges of its
// parents.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/window.h"
#include "store/format.h"

namespace hs {

// The I/O area of a database and its entries: entry k starts at bottom + 4 × spacing × k.
// An object pointer refers to an entry by its start, a code pointer (a return address)
// by its start plus 2.
struct IoArea {
  Word nil;
  Addr bottom;
  Addr top;
  Word spacing;  // words per entry

  static IoArea Of(const IoRecord& io) {
    return IoArea{io.nil, io.io_bottom, io.io_top, io.io_spacing};
  }

  bool Contains(Word w) const { return bottom <= w && w < top; }
  // The number of the entry that holds the address a of the area; with a spacing of 0
  // every address is entry 0.
  Word EntryNumber(Addr a) const {
    const Word entry_bytes = 4 * spacing;
    return entry_bytes != 0 ? (a - bottom) / entry_bytes : 0;
  }
  Addr EntryStart(Word k) const { return bottom + 4 * spacing * k; }
  // The number of entries, (top - bottom) / (4 x spacing): none for an empty area or a
  // spacing of 0.
  uint64_t EntryCount() const {
    return top > bottom && spacing != 0 ? (uint64_t{top} - bottom) / (4 * uint64_t{spacing}) : 0;
  }
  // Whether entry number k is one of the area's entries: a reference to an entry past the
  // last cannot be moved into the area.
  bool HasEntry(Word k) const { return k < EntryCount(); }
};

// A half-open range of addresses, [low, high).
struct AddressRange {
  Addr low = 0, high = 0;
  bool Contains(Word w) const { return low <= w && w < high; }
  bool Overlaps(const AddressRange& o) const {
    return low < high && o.low < o.high && low < o.high && o.low < high;
  }
};

// The bytes of [low, high): none when high is not above low.
constexpr Word RangeBytes(Addr low, Addr high) {
  return high > low ? high - low : 0;
}

// A database's own ranges: the used parts [bottom, pointer) of its i and m areas. An
// address belongs to the database when it lies in one of them.
struct SourceRanges {
  Addr i_low = 0, i_high = 0, m_low = 0, m_high = 0;

  static SourceRanges From(const SpaceDescriptor& space) {
    return SourceRanges{space.i_low, space.i_high, space.m_low, space.m_high};
  }

  bool InI(Word w) const { return i_low <= w && w < i_high; }
  bool InM(Word w) const { return m_low <= w && w < m_high; }
  bool Contains(Word w) const { return InI(w) || InM(w); }
  // The end of the range that holds a (one of these ranges).
  Addr HighOf(Addr a) const { return InI(a) ? i_high : m_high; }
  // The most objects that the ranges can hold at once: one a word, and one of length 0
  // at a range's end.
  uint64_t MostObjects() const {
    return (uint64_t{RangeBytes(i_low, i_high)} + RangeBytes(m_low, m_high)) / 4 + 1;
  }

  // Whether the object whose word 0 is at obj, of n words, lies with its length word
  // inside the range that holds the length word. An object of length 0 that ends a
  // range has its word 0 at the range's end, which may be the start of the other range.
  bool ObjectFits(Addr obj, Word n) const {
    const Addr lw = obj - 4;
    const uint64_t end = uint64_t{obj} + 4 * uint64_t{n};
    if (InI(lw)) return end <= i_high;
    if (InM(lw)) return end <= m_high;
    return false;
  }
  // Whether obj can be an object of these ranges: word-aligned, with word 0 and its
  // length word inside them.
  bool HoldsLengthWordOf(Addr obj) const {
    return obj % 4 == 0 && Contains(obj) && Contains(obj - 4);
  }
};

// The areas of a database's parents, from its parent up: the objects that are never
// entered, whose addresses every child keeps.
class ParentRanges {
 public:
  ParentRanges() = default;
  explicit ParentRanges(std::vector<AddressRange> ranges) : ranges_(std::move(ranges)) {}
  // The chain of descriptors from first (the next of a database's own descriptor).
  static ParentRanges FromChain(const SpaceDescriptor* first);

  bool Contains(Word w) const {
    for (const AddressRange& r : ranges_) {
      if (r.Contains(w)) return true;
    }
    return false;
  }
  // Whether one of them overlaps the database's own ranges: databases lie apart, and only
  // a strange file makes this true; only then must a value in the own ranges be looked up
  // here before it is taken for an own object.
  bool Overlap(const SourceRanges& own) const;
  const std::vector<AddressRange>& ranges() const { return ranges_; }

 private:
  std::vector<AddressRange> ranges_;
};

}  // namespace hs
