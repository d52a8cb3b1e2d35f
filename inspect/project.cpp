#include "inspect/project.h"

#include <vector>

#include "base/messages.h"
#include "collector/copy.h"
#include "heap/object.h"
#include "image/file.h"
#include "platform/primitives.h"
#include "sharing/sharing.h"
#include "store/store.h"

namespace hs::inspect {

using namespace image;
Projection ProjectCollection(const std::string& path, bool share) {
  ResetWindow();
  DatabaseHeader* source = OpenMappedDatabase(path.c_str(), OPEN_GC_SOURCE);
  const SpaceDescriptor* parents = ParentChain(source);
  MergedObjects merged;
  if (share) {
    merged = SharingPass([&](WordOp op) { op(GetRoot(source)); }, GetIoRecord(source), parents,
                         GetSpace(source), false, false);
  }

  SpaceDescriptor layout;
  if (FindFreeSpace(GetSpace(source), &layout) == nullptr) {
    InternalErrorMessage("Not enough address spaces");
  }
  // The target as the collection would open it right after creating it: a new database
  // with the source's parent, its areas still empty.
  const DatabaseHeader* parent =
      source->parent_header != 0 ? HeaderAt(source->parent_header) : nullptr;
  DatabaseHeader* target = MemoryDatabase(&layout, parent != nullptr ? DatabasePath(parent) : "",
                                          parent != nullptr ? parent->created_date : 0);
  SpaceDescriptor to_space;
  MakeToSpace(&to_space, target);
  TargetAllocation alloc;
  std::vector<Addr> copies;  // word 0 of every copy, in the order made
  const auto note = [&copies](Addr copy) {
    copies.push_back(copy);
    return copy;
  };
  CopyGC([&](WordOp op) { SetRoot(target, op(GetRoot(source))); }, GetIoRecord(source),
         GetIoRecord(target), parents, GetSpace(source), &to_space, target,
         [&](DatabaseHeader* t, int32_t n) { return note(alloc.AllocMutable(t, n)); },
         [&](DatabaseHeader* t, int32_t n) { return note(alloc.AllocImmutable(t, n)); }, &merged);

  Projection p;
  p.base = layout.base;
  for (const Addr copy : copies) {
    const Word lw = LengthWordOf(copy);
    const int area = IsMutable(lw) ? kAreaM : kAreaI;
    ++p.objects[area];
    p.bytes[area] += 4 * (uint64_t{LengthOf(lw)} + 1);
  }
  const int32_t ps = PageSize(target);
  p.pages[kAreaI] = static_cast<int32_t>((target->i_area.pointer - target->i_area.bottom) / ps);
  p.pages[kAreaM] = static_cast<int32_t>((target->m_area.pointer - target->m_area.bottom) / ps);
  // The commit numbers every page in use after the pages the new file already has.
  p.file_pages = target->next_page + p.pages[kAreaI] + p.pages[kAreaM];
  p.file_bytes = static_cast<uint64_t>(ps) * static_cast<uint64_t>(p.file_pages);

  ResetWindow();
  return p;
}

}  // namespace hs::inspect
