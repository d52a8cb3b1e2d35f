#include "inspect/project.h"

#include <vector>

#include "collector/copy.h"
#include "collector/object.h"
#include "driver/messages.h"
#include "inspect/dbfile.h"
#include "sharing/sharing.h"
#include "store/primitives.h"
#include "store/store.h"

namespace hs::inspect {
namespace {

DatabaseHeader* g_source = nullptr;
DatabaseHeader* g_target = nullptr;
std::vector<Addr> g_copies;  // word 0 of every copy, in the order made

void ShareRoot(WordOp op) {
  op(GetRoot(g_source));
}

void CopyRoot(WordOp op) {
  SetRoot(g_target, op(GetRoot(g_source)));
}

Addr NoteMutable(DatabaseHeader* target, int32_t n) {
  const Addr a = AllocMutable(target, n);
  g_copies.push_back(a);
  return a;
}

Addr NoteImmutable(DatabaseHeader* target, int32_t n) {
  const Addr a = AllocImmutable(target, n);
  g_copies.push_back(a);
  return a;
}

// The target as the collection would open it right after creating it: the header of a
// new database with the source's parent, and the memory of its header region and page
// tables, all below its m area; its areas are still empty.
DatabaseHeader* MemoryTarget(const SpaceDescriptor& layout, DatabaseHeader* source) {
  const int32_t fixed = static_cast<int32_t>(layout.m_low - layout.base);
  if (MapZeroes(layout.base, fixed) != 0) {
    SystemErrorMessage("Cannot map to address %p", layout.base);
  }
  const DatabaseHeader* parent =
      source->parent_header != 0 ? HeaderAt(source->parent_header) : nullptr;
  DatabaseHeader* target = HeaderAt(layout.base);
  NewHeaderImage(target, &layout, parent != nullptr ? DatabasePath(parent) : "",
                 parent != nullptr ? parent->created_date : 0);
  return target;
}

}  // namespace

Projection ProjectCollection(const std::string& path, bool share) {
  ResetWindow();
  g_source = OpenMappedDatabase(path.c_str(), OPEN_GC_SOURCE);
  const Addr next = GetSpace(g_source)->next;
  const SpaceDescriptor* parents = next != 0 ? SpaceAtAddress(next) : nullptr;
  if (share) SharingPass(ShareRoot, GetIoRecord(g_source), parents, GetSpace(g_source), false);

  SpaceDescriptor layout;
  if (FindFreeSpace(GetSpace(g_source), &layout) == nullptr) {
    InternalErrorMessage("Not enough address spaces");
  }
  g_target = MemoryTarget(layout, g_source);
  SpaceDescriptor to_space;
  MakeToSpace(&to_space, g_target);
  ResetAllocation();
  g_copies.clear();
  CopyGC(CopyRoot, GetIoRecord(g_source), GetIoRecord(g_target), parents, GetSpace(g_source),
         &to_space, g_target, NoteMutable, NoteImmutable);

  Projection p;
  p.base = layout.base;
  for (const Addr copy : g_copies) {
    const Word lw = LengthWordOf(copy);
    const int area = IsMutable(lw) ? kAreaM : kAreaI;
    ++p.objects[area];
    p.bytes[area] += 4 * (uint64_t{LengthOf(lw)} + 1);
  }
  const int32_t ps = PageSize(g_target);
  p.pages[kAreaI] = static_cast<int32_t>((g_target->i_area.pointer - g_target->i_area.bottom) / ps);
  p.pages[kAreaM] = static_cast<int32_t>((g_target->m_area.pointer - g_target->m_area.bottom) / ps);
  // The commit numbers every page in use after the pages the new file already has.
  p.file_pages = g_target->next_page + p.pages[kAreaI] + p.pages[kAreaM];
  p.file_bytes = static_cast<uint64_t>(ps) * static_cast<uint64_t>(p.file_pages);

  std::vector<Addr>().swap(g_copies);
  g_source = g_target = nullptr;
  ResetWindow();
  return p;
}

}  // namespace hs::inspect
