#include "heap/object.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/messages.h"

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

bool MergedObjects::Contains(Addr object) const {
  return std::binary_search(objects_.begin(), objects_.end(), object);
}

bool SourceRanges::OverlapsChain(const SpaceDescriptor* first) const {
  const auto overlaps = [this](Addr low, Addr high) {
    return low < high && ((low < i_high && i_low < high) || (low < m_high && m_low < high));
  };
  for (const SpaceDescriptor* d = first; d != nullptr;
       d = d->next != 0 ? SpaceAtAddress(d->next) : nullptr) {
    if (overlaps(d->i_low, d->i_high) || overlaps(d->m_low, d->m_high)) return true;
  }
  return false;
}

namespace {

// The index of the first zero among the n words from p on, or n. Eight words are tested
// at a time with vector compares: code segments can be long, and every code pointer into
// one scans it to its end.
size_t FirstZeroWord(const unsigned char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i + 16));
    const __m128i z = _mm_or_si128(_mm_cmpeq_epi32(a, zero), _mm_cmpeq_epi32(b, zero));
    if (_mm_movemask_epi8(z) != 0) break;
  }
#endif
  for (; i < n; ++i) {
    Word w;
    std::memcpy(&w, p + 4 * i, sizeof w);
    if (w == 0) return i;
  }
  return n;
}

}  // namespace

void ObjectExtents::Reset(const SourceRanges& r) {
  ranges_[0] = Range{r.i_low, r.i_high, 0, nullptr};
  ranges_[1] = Range{r.m_low, r.m_high, 0, nullptr};
  for (Range& range : ranges_) {
    range.words = range.high > range.low ? (uint64_t{range.high} - range.low) / 4 : 0;
    const size_t groups = static_cast<size_t>((range.words + 63) / 64);
    if (groups == 0) continue;
    range.groups.reset(static_cast<Group*>(std::calloc(groups, sizeof(Group))));
    if (range.groups == nullptr) {
      SystemErrorMessage("No memory to follow the objects of the database (%u words)",
                         static_cast<uint32_t>(range.words));
    }
  }
}

bool ObjectExtents::Begins(Addr obj) const {
  const Range* r = RangeOf(obj - 4);
  if (r == nullptr || r->groups == nullptr) return false;
  const uint64_t w = (obj - 4 - r->low) / 4;
  return (r->groups[w / 64].starts >> (w % 64) & 1) != 0;
}

bool ObjectExtents::ClaimAcross(Range& r, uint64_t first, uint64_t end) {
  Group* g = r.groups.get();
  auto mask = [](uint64_t from, uint64_t to) {  // bits [from, to) of one group, to <= 64
    const uint64_t count = to - from;
    return (count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1) << from;
  };
  const uint64_t head = first / 64, last = (end - 1) / 64;
  const uint64_t head_mask = mask(first % 64, 64), last_mask = mask(0, (end - 1) % 64 + 1);
  if ((g[head].used & head_mask) != 0 || (g[last].used & last_mask) != 0) return false;
  for (uint64_t i = head + 1; i < last; ++i) {
    if (g[i].used != 0) return false;
  }
  g[head].used |= head_mask;
  for (uint64_t i = head + 1; i < last; ++i) g[i].used = ~uint64_t{0};
  g[last].used |= last_mask;
  g[head].starts |= uint64_t{1} << (first % 64);
  return true;
}

Addr ObjectExtents::End(Addr obj) const {
  const Range* r = RangeOf(obj - 4);
  if (r == nullptr || r->groups == nullptr) return obj;
  // The first word, from word 0 on, that is not claimed or begins the next claim.
  uint64_t w = (obj - r->low) / 4;
  while (w < r->words) {
    const Group& g = r->groups[w / 64];
    const uint64_t stop = (~g.used | g.starts) >> (w % 64);
    if (stop != 0) {
      w += static_cast<uint64_t>(std::countr_zero(stop));
      break;
    }
    w += 64 - w % 64;
  }
  return static_cast<Addr>(r->low + 4 * std::min(w, r->words));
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
  while (uint64_t{a} + 8 <= limit) {
    if (uint64_t{a} + 8 > checked_to) {
      const uint64_t page_end = (uint64_t{a} + 8 + kHostPage - 1) / kHostPage * kHostPage;
      checked_to = std::min<uint64_t>(page_end, limit);
      if (!Accessible(a, checked_to - a, false)) return 0;
    }
    // A marker at m needs its offset word at m + 4 inside the checked memory.
    const size_t words = static_cast<size_t>((checked_to - 4 - a) / 4);
    const size_t zero = FirstZeroWord(static_cast<const unsigned char*>(HostPtr(a)), words);
    if (zero < words) {
      const Addr marker = a + 4 * static_cast<Addr>(zero);
      if (offset_word != nullptr) *offset_word = marker + 4;
      return marker + 4 - LoadWord(marker + 4);
    }
    a += 4 * static_cast<Addr>(words);
  }
  return 0;
}

}  // namespace hs
