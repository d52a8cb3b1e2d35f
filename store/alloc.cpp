// Allocation in the target's areas during the copy: objects back to back upward from
// each area's pointer, the area extended by whole pages of fresh zeroed memory.

#include <cstdint>

#include "base/messages.h"
#include "platform/primitives.h"
#include "store/format.h"
#include "store/store.h"

namespace hs {

Addr TargetAllocation::AllocMutable(DatabaseHeader* target, int32_t n) {
  return AllocInArea(target, &target->m_area, &m_words_left_, n);
}

Addr TargetAllocation::AllocImmutable(DatabaseHeader* target, int32_t n) {
  return AllocInArea(target, &target->i_area, &i_words_left_, n);
}

// An object of n words takes n + 1, its length word first; the object begins at the
// first free word even when the words left do not hold it, the new pages following.
Addr AllocInArea(DatabaseHeader* h, AreaDescriptor* area, int32_t* words_left, int32_t n) {
  const int32_t need = n + 1;
  const Addr start = area->pointer - 4 * static_cast<Word>(*words_left);
  if (*words_left < need) *words_left += ExtendArea(h, area, need - *words_left);
  *words_left -= need;
  return start + 4;
}

int32_t ExtendArea(DatabaseHeader* h, AreaDescriptor* area, int32_t shortfall) {
  const int64_t unit = PageSize(h);
  const int64_t bytes = (unit + 4 * int64_t{shortfall} - 1) / unit * unit;
  const uint64_t new_end = uint64_t{area->pointer} + static_cast<uint64_t>(bytes);
  if (new_end > area->top) FatalMessage("No more room for pages");
  if (MapZeroes(area->pointer, static_cast<int32_t>(bytes)) != 0) {
    SystemErrorMessage("Cannot map to address %p", area->pointer);
  }
  area->pointer = static_cast<Addr>(new_end);
  return static_cast<int32_t>(bytes / 4);
}

}  // namespace hs
