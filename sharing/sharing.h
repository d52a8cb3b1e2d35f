// The sharing pass: merges identical immutable objects of the source, level by level
// from the leaves of the object graph upward, before the copy.
#pragma once

#include "heap/object.h"
#include "heap/rules.h"
#include "store/format.h"

namespace hs {

// io: the source's I/O record; parents: the chain of the source's parents (the next of
// its space descriptor, or null); space: the source's own space descriptor; s_flag: the
// -s option. Returns the objects that it forwarded to a representative.
MergedObjects SharingPass(RootCallback root, const IoRecord* io, const SpaceDescriptor* parents,
                          const SpaceDescriptor* space, bool s_flag, bool verbose);

// The same pass by the rules given (the source's own ranges, its parents, and the parents
// that the run has collected already), from any number of roots: roots is called with an
// operation that gives everything reachable from a value in its role its level.
MergedObjects SharingPass(RootsCallback roots, const HeapRules& rules, bool s_flag, bool verbose);

}  // namespace hs
