/*
 * Replaces old values by binary search in a sorted vector: Seal orders what Add appended, and Find
 * and Canonical rely on that order, so both need Seal first.
 */
#include "heap/moved.h"

#include <algorithm>

namespace hs {

void MovedTable::Seal() {
  // Equal replacements become neighbours, lowest old value first, so the loop below can hand that
  // value along the group: old 8 and 20, both now 100, each get first 8.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.now != b.now ? a.now < b.now : a.old < b.old;
  });
  for (size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i].now == entries_[i - 1].now) entries_[i].first = entries_[i - 1].first;
  }
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.old < b.old; });
  // Duplicates are neighbours after the sort by old, as unique requires; a pair added twice leaves
  // one entry.
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.old == b.old; }),
                 entries_.end());
}

const MovedTable::Entry* MovedTable::Lookup(Word old) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), old,
                                   [](const Entry& e, Word w) { return e.old < w; });
  return it != entries_.end() && it->old == old ? &*it : nullptr;
}

bool MovedTable::Find(Word old, Word* now) const {
  const Entry* e = Lookup(old);
  if (e == nullptr) return false;
  *now = e->now;
  return true;
}

Word MovedTable::Canonical(Word old) const {
  const Entry* e = Lookup(old);
  return e != nullptr ? e->first : old;
}

bool Moves::Overlap(const SourceRanges& own) const {
  const AddressRange i{own.i_low, own.i_high}, m{own.m_low, own.m_high};
  for (const auto& [ranges, table] : ancestors_) {
    const AddressRange ri{ranges.i_low, ranges.i_high}, rm{ranges.m_low, ranges.m_high};
    // An empty range overlaps nothing, so an unused area does not count.
    if (ri.Overlaps(i) || ri.Overlaps(m) || rm.Overlaps(i) || rm.Overlaps(m)) return true;
  }
  return false;
}

}  // namespace hs
