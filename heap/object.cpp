/*
 * Tests membership by binary search, which relies on objects_ ascending by address.
 */
#include "heap/object.h"

#include <algorithm>

namespace hs {

bool MergedObjects::Contains(Addr object) const {
  return std::binary_search(objects_.begin(), objects_.end(), object);
}

}  // namespace hs
