/*
 * Gathers the address ranges of a database's parents from their descriptor chain and tests them
 * against its own ranges.
 */
#include "heap/ranges.h"

namespace hs {

ParentRanges ParentRanges::FromChain(const SpaceDescriptor* first) {
  std::vector<AddressRange> ranges;
  // A next of 0 ends the chain; a null first gives an empty list, which contains and overlaps
  // nothing.
  for (const SpaceDescriptor* d = first; d != nullptr;
       d = d->next != 0 ? SpaceAtAddress(d->next) : nullptr) {
    ranges.push_back(AddressRange{d->i_low, d->i_high});
    ranges.push_back(AddressRange{d->m_low, d->m_high});
  }
  return ParentRanges(std::move(ranges));
}

bool ParentRanges::Overlap(const SourceRanges& own) const {
  const AddressRange i{own.i_low, own.i_high}, m{own.m_low, own.m_high};
  for (const AddressRange& r : ranges_) {
    if (r.Overlaps(i) || r.Overlaps(m)) return true;
  }
  return false;
}

}  // namespace hs
