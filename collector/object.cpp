#include "collector/object.h"

#include <algorithm>

namespace hs {

SourceRanges SourceRanges::From(const SpaceDescriptor& space) {
  SourceRanges r;
  r.i_low = space.i_low;
  r.i_high = space.i_high;
  r.m_low = space.m_low;
  r.m_high = space.m_high;
  r.i_whole = r.i_low >= r.i_high || Accessible(r.i_low, r.i_high - r.i_low, true);
  r.m_whole = r.m_low >= r.m_high || Accessible(r.m_low, r.m_high - r.m_low, true);
  return r;
}

bool SourceRanges::ObjectFits(Addr obj, Word n) const {
  const uint64_t end = uint64_t{obj} + 4 * uint64_t{n};
  if (InI(obj)) {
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
