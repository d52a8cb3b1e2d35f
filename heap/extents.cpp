/*
 * Records which words of the source's two areas are claimed and where claims begin, as two bits
 * per word in groups of 64 words. Until Reset has sized the groups no claim succeeds. Claim
 * settles an object within one group itself and passes longer spans to ClaimAcross; Begins and End
 * read the bits back.
 */
#include "heap/extents.h"

#include "platform/workmem.h"

#include <algorithm>
#include <bit>

#include "base/messages.h"

namespace hs {

void ObjectExtents::Reset(const SourceRanges& r) {
  ranges_[0] = Range{r.i_low, r.i_low + 4, RangeBytes(r.i_low, r.i_high), 0, nullptr};
  ranges_[1] = Range{r.m_low, r.m_low + 4, RangeBytes(r.m_low, r.m_high), 0, nullptr};
  for (Range& range : ranges_) {
    range.words = range.span / 4;
    const size_t groups = static_cast<size_t>((range.words + 63) / 64);
    if (groups == 0) continue;
    range.groups.reset(static_cast<Group*>(std::calloc(groups, sizeof(Group))));
    if (range.groups == nullptr) {
      SystemErrorMessage("No memory to follow the objects of the database (%u words)",
                         static_cast<uint32_t>(range.words));
    }
    // A claim reads its words' group before it writes it.
    BackForWriting(range.groups.get(), groups * sizeof(Group));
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
    // A shift by 64 is undefined, so a whole group gets its mask separately.
    return (count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1) << from;
  };
  // The span must cross a group boundary, since head_mask runs to the end of its group. Words 60
  // to 129 (end 130) take bits 60 to 63 of group 0, all of group 1 and bits 0 and 1 of group 2.
  // All groups are tested before one is written, so a refusal changes nothing.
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
    // The shift drops the words before w and brings in zeros, so 0 means the claim fills the rest
    // of this group. For a claim of words 3 to 6, w starts at 4 and the lowest set bit is 3,
    // giving 7.
    const uint64_t stop = (~g.used | g.starts) >> (w % 64);
    if (stop != 0) {
      w += static_cast<uint64_t>(std::countr_zero(stop));
      break;
    }
    w += 64 - w % 64;
  }
  return static_cast<Addr>(r->low + 4 * std::min(w, r->words));
}

}  // namespace hs
