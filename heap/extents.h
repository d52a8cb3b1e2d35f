// The words that the objects met so far occupy in a database's own ranges: how the passes
// find an object that overlaps another.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/prefetch.h"
#include "heap/ranges.h"

namespace hs {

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
  // Claims [obj - 4, obj + 4n) for the object whose word 0 is obj. False, claiming
  // nothing, when the object does not lie with its length word in one of the ranges and
  // end there (as ObjectFits tests: a caller need not test that first), or when a word of
  // it is claimed already.
  bool Claim(Addr obj, Word n) {
    for (Range& r : ranges_) {
      const Word at = obj - r.past;  // the length word's offset in r
      if (at >= r.span) continue;
      // An object that ends in its range has at least its length word there: the range
      // has words, and its groups.
      if (uint64_t{at} + 4 + 4 * uint64_t{n} > r.span) return false;
      const uint64_t first = at / 4;
      const uint64_t count = uint64_t{n} + 1;  // 1 or more
      const uint64_t bit = first % 64;
      if (bit + count > 64) return ClaimAcross(r, first, first + count);
      // Most objects lie within one group of 64 words: one test and one store.
      Group& g = r.groups[first / 64];
      const uint64_t m = kLowBits[count] << bit;
      if ((g.used & m) != 0) return false;
      g.used |= m;
      g.starts |= uint64_t{1} << bit;
      return true;
    }
    return false;
  }
  // For a claim that begins at obj: the address just past its last word.
  Addr End(Addr obj) const;
  // Asks for the memory of the claims at obj's length word, for a Claim or Begins soon.
  void Prefetch(Addr obj) const {
    const Range* r = RangeOf(obj - 4);
    if (r != nullptr && r->groups != nullptr && (obj - 4 - r->low) / 4 < r->words) {
      PrefetchLine(&r->groups[(obj - 4 - r->low) / 256]);
    }
  }

 private:
  // The masks of the lowest 0 to 64 bits.
  static constexpr auto kLowBits = [] {
    std::array<uint64_t, 65> m{};
    for (size_t c = 1; c <= 64; ++c) m[c] = ~uint64_t{0} >> (64 - c);
    return m;
  }();
  // 64 words of a range: which are claimed, and which begin a claim (a length word).
  struct Group {
    uint64_t used;
    uint64_t starts;
  };
  struct FreeGroups {
    void operator()(Group* g) const { std::free(g); }
  };
  struct Range {
    Addr low = 0;
    Addr past = 0;  // low + 4: a length word's offset in the range is obj - past
    Word span = 0;  // the range's bytes
    uint64_t words = 0;
    // Zeroed memory from calloc, backed for writing at once: a claim reads a group
    // before it writes it.
    std::unique_ptr<Group[], FreeGroups> groups;
  };
  const Range* RangeOf(Addr a) const {
    for (const Range& r : ranges_) {
      if (a - r.low < r.span) return &r;
    }
    return nullptr;
  }
  Range* RangeOf(Addr a) { return const_cast<Range*>(std::as_const(*this).RangeOf(a)); }
  // A claim of words [first, end) of r that spans several groups.
  static bool ClaimAcross(Range& r, uint64_t first, uint64_t end);
  Range ranges_[2];
};

}  // namespace hs
