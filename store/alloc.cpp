// Allocation in the target's areas during the copy: objects back to back upward from
// each area's pointer, the area extended by whole pages of fresh zeroed memory.

#include <cstdint>

#include "base/messages.h"
#include "platform/primitives.h"
#include "platform/window.h"
#include "store/format.h"
#include "store/store.h"

namespace hs {

int32_t ExtendArea(DatabaseHeader* h, AreaDescriptor* area, int32_t shortfall) {
  const int64_t unit = PageSize(h);
  const int64_t bytes = (unit + 4 * int64_t{shortfall} - 1) / unit * unit;
  const uint64_t new_end = uint64_t{area->pointer} + static_cast<uint64_t>(bytes);
  if (new_end > area->top) FatalMessage("No more room for pages");
  if (MapZeroes(area->pointer, static_cast<int32_t>(bytes)) != 0) {
    SystemErrorMessage("Cannot map to address %p", area->pointer);
  }
  area->pointer = static_cast<Addr>(new_end);
  // The copy fills the area on upward: the memory after it is backed ahead of it.
  VmProvideAfter(area->pointer);
  return static_cast<int32_t>(bytes / 4);
}

Addr TargetAllocation::FreeWords::Extend(DatabaseHeader* h, AreaDescriptor* area, int32_t n) {
  const int32_t need = n + 1;
  const int32_t left = static_cast<int32_t>((end - next) / 4);
  const Addr start = area->pointer - 4 * static_cast<Word>(left);
  if (left < need) ExtendArea(h, area, need - left);
  next = start + 4 * static_cast<Word>(need);
  end = area->pointer;
  return start + 4;
}

}  // namespace hs
