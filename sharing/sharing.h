// The sharing pass: merges identical immutable objects of the source, level by level
// from the leaves of the object graph upward, before the copy.
#pragma once

#include "store/format.h"

namespace hs {

// An operation on a value word, and a callback that applies one to the source's root.
using WordOp = Word (*)(Word);
using RootCallback = void (*)(WordOp op);

// io: the source's I/O record; parents: the chain of the source's parents (the next of
// its space descriptor, or null); space: the source's own space descriptor.
void SharingPass(RootCallback root, const IoRecord* io, const SpaceDescriptor* parents,
                 const SpaceDescriptor* space, bool verbose);

// Whether the sharing pass of this run forwarded the object whose word 0 is at object to
// a representative: the copy follows only such forwarding pointers within the source.
bool MergedBySharing(Addr object);

}  // namespace hs
