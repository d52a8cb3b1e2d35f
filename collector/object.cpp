/*
 * Answers the collector's questions about source addresses: whether an object or its length word
 * lies readable inside one of the two areas, which words objects have claimed, and which code
 * segment a pc belongs to. From probes each area once, and the later checks probe memory again
 * only for an area that failed. Claims are kept in bitmaps of one bit a word, split into chunks
 * that exist only once something in them is claimed; Reset sizes these tables and so comes before
 * any claim.
 */
#include "collector/object.h"

#include <algorithm>
#include <bit>

namespace hs {

SourceRanges SourceRanges::From(const SpaceDescriptor& space) {
  SourceRanges r;
  r.i_low = space.i_low;
  r.i_high = space.i_high;
  r.m_low = space.m_low;
  r.m_high = space.m_high;
  // An empty area counts as whole without a probe, which also keeps the subtraction from wrapping.
  r.i_whole = r.i_low >= r.i_high || Accessible(r.i_low, r.i_high - r.i_low, true);
  r.m_whole = r.m_low >= r.m_high || Accessible(r.m_low, r.m_high - r.m_low, true);
  return r;
}

bool SourceRanges::ObjectFits(Addr obj, Word n) const {
  // Computed in 64 bits, so that a huge n cannot wrap round and pass the bound check.
  const uint64_t end = uint64_t{obj} + 4 * uint64_t{n};
  if (InI(obj)) {
    // The length word before obj must be inside too: with i_low 0x1000, obj 0x1000 is refused,
    // while 0x1004 with n 3 needs i_high to be at least 0x1010.
    return obj - i_low >= 4 && end <= i_high &&
           (i_whole || Accessible(obj - 4, end - obj + 4, true));
  }
  if (InM(obj)) {
    return obj - m_low >= 4 && end <= m_high &&
           (m_whole || Accessible(obj - 4, end - obj + 4, true));
  }
  return false;
}

bool SourceRanges::LengthWordReadable(Addr obj) const {
  if (obj % 4 != 0) return false;
  if (InI(obj)) return obj - i_low >= 4 && (i_whole || Accessible(obj - 4, 4, true));
  if (InM(obj)) return obj - m_low >= 4 && (m_whole || Accessible(obj - 4, 4, true));
  return false;
}

void ObjectExtents::Reset(const SourceRanges& r) {
  ranges_[0] = Range{r.i_low, r.i_high, {}};
  ranges_[1] = Range{r.m_low, r.m_high, {}};
  for (Range& range : ranges_) {
    const uint64_t words = range.high > range.low ? (uint64_t{range.high} - range.low) / 4 : 0;
    range.chunks.resize((words + kChunkWords - 1) / kChunkWords);
  }
}

// Callers pass the address of the length word, so an empty object whose obj equals high is still
// found.
const ObjectExtents::Range* ObjectExtents::RangeOf(Addr a) const {
  for (const Range& r : ranges_) {
    if (r.low <= a && a < r.high) return &r;
  }
  return nullptr;
}

bool ObjectExtents::Test(const Range& r, uint64_t word, bool starts) {
  const Chunk* c = r.chunks[word / kChunkWords].get();
  if (c == nullptr) return false;
  const uint64_t bit = word % kChunkWords;
  return ((starts ? c->starts : c->used)[bit / 64] >> (bit % 64) & 1) != 0;
}

bool ObjectExtents::Begins(Addr obj) const {
  const Range* r = RangeOf(obj - 4);
  return r != nullptr && Test(*r, (obj - 4 - r->low) / 4, true);
}

// Claims the length word and the n words after it, or nothing at all when one of them is taken.
// For obj at low + 4 and n 3, these are words 0 to 3.
bool ObjectExtents::Claim(Addr obj, Word n) {
  Range* r = RangeOf(obj - 4);
  if (r == nullptr) return false;
  const uint64_t first = (obj - 4 - r->low) / 4;
  const uint64_t end = first + 1 + n;
  if (end > r->chunks.size() * uint64_t{kChunkWords}) return false;
  // Two sweeps over the words, 64 at a time: the first finds any claimed before, the
  // second claims them.
  for (int sweep = 0; sweep < 2; ++sweep) {
    for (uint64_t w = first; w < end;) {
      std::unique_ptr<Chunk>& chunk = r->chunks[w / kChunkWords];
      const uint64_t bit = w % kChunkWords;
      // Stops at the next 64-bit boundary: words 60 to 69 go as 4 bits, then 6. A full 64 needs
      // its own mask, since shifting by 64 is undefined.
      const uint64_t count = std::min<uint64_t>({64 - bit % 64, end - w});
      const uint64_t mask = (count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1) << (bit % 64);
      if (sweep == 0) {
        if (chunk != nullptr && (chunk->used[bit / 64] & mask) != 0) return false;
      } else {
        if (chunk == nullptr) chunk = std::make_unique<Chunk>();
        chunk->used[bit / 64] |= mask;
      }
      w += count;
    }
  }
  std::unique_ptr<Chunk>& head = r->chunks[first / kChunkWords];
  const uint64_t bit = first % kChunkWords;
  head->starts[bit / 64] |= uint64_t{1} << (bit % 64);
  return true;
}

Addr ObjectExtents::End(Addr obj) const {
  const Range* r = RangeOf(obj - 4);
  if (r == nullptr) return obj;
  const uint64_t limit = r->chunks.size() * uint64_t{kChunkWords};
  // The first word, from word 0 on, that is not claimed or begins the next claim.
  uint64_t w = (obj - r->low) / 4;
  while (w < limit) {
    const Chunk* c = r->chunks[w / kChunkWords].get();
    if (c == nullptr) break;
    const uint64_t bit = w % kChunkWords;
    // With words 0 to 3 claimed and a new claim at 4, a scan from word 1 finds bit 3 set and ends
    // at word 4.
    const uint64_t stop = (~c->used[bit / 64] | c->starts[bit / 64]) >> (bit % 64);
    if (stop != 0) {
      w += static_cast<uint64_t>(std::countr_zero(stop));
      break;
    }
    w += 64 - bit % 64;
  }
  return static_cast<Addr>(r->low + 4 * std::min(w, limit));
}

// Scans upward from pc for a zero word; the word after it holds its own distance from the
// segment's start. With the zero at 0x2010 and 0x14 at 0x2014, the result is 0x2000. Returns 0
// when no marker is found or memory cannot be read.
Addr FindCodeSegment(Word pc, const SourceRanges& r, Addr* offset_word) {
  Addr limit;
  bool whole;
  if (r.InI(pc)) {
    limit = r.i_high;
    whole = r.i_whole;
  } else if (r.InM(pc)) {
    limit = r.m_high;
    whole = r.m_whole;
  } else {
    return 0;
  }
  Addr a = pc & ~Word{3};
  // The memory from a up to the marker's offset word must be mapped; when the range is
  // not wholly mapped it is checked page by page as the scan goes.
  uint64_t checked_to = whole ? limit : a;
  for (; uint64_t{a} + 8 <= limit; a += 4) {
    if (uint64_t{a} + 8 > checked_to) {
      const uint64_t page_end = (uint64_t{a} + 8 + kHostPage - 1) / kHostPage * kHostPage;
      checked_to = std::min<uint64_t>(page_end, limit);
      if (!Accessible(a, checked_to - a, false)) return 0;
    }
    if (LoadWord(a) == 0) {
      if (offset_word != nullptr) *offset_word = a + 4;
      return a + 4 - LoadWord(a + 4);
    }
  }
  return 0;
}

}  // namespace hs
