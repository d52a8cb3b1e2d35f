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
  Projection p;
  static_assert(kAreaI == 0 && kAreaM == 1);  // the areas as CopyDatabase counts them
  CopyDatabase(source, parents, target, &merged, [&](int area, int32_t n) { p.Count(area, n); });
  p.Measure(target);

  ResetWindow();
  return p;
}

}  // namespace hs::inspect
