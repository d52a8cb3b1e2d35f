// The copying collector: copies everything reachable from the source's root into the
// target, depth first, leaving forwarding pointers in the source.
#pragma once

#include "heap/object.h"
#include "heap/rules.h"
#include "store/format.h"
#include "store/store.h"

namespace hs {

using Allocator = FunctionRef<Addr(DatabaseHeader* target, int32_t n)>;

// Copies everything reachable from the source's root: root is called with the copy
// operation (CopyObject: the word that replaces a value word of the source in the
// target). merged: what the sharing pass of this run forwarded, or null without one; a
// forwarding pointer within the source is followed only for those objects.
void CopyGC(RootCallback root, const IoRecord* source_io, const IoRecord* target_io,
            const SpaceDescriptor* parents, const SpaceDescriptor* from_space,
            const SpaceDescriptor* to_space, DatabaseHeader* target, Allocator alloc_mutable,
            Allocator alloc_immutable, const MergedObjects* merged = nullptr,
            WriteBehind* behind = nullptr);

// What a collection copies: everything reachable from the source's root into the new
// database target (its areas still empty), allocated from the bottoms of its areas;
// the root of the target is set to the root's copy. parents: the source's parent chain as
// mapped. counted, in the second form, hears the area (0: i, 1: m) and the words of each
// allocation. behind, if given, has the i area's pages written as the copy is done with
// them (the target's commit then takes it).
void CopyDatabase(DatabaseHeader* source, const SpaceDescriptor* parents, DatabaseHeader* target,
                  const MergedObjects* merged, WriteBehind* behind = nullptr);
void CopyDatabase(DatabaseHeader* source, const SpaceDescriptor* parents, DatabaseHeader* target,
                  const MergedObjects* merged, FunctionRef<void(int area, int32_t words)> counted);

// The same copy by the rules given (the source's own ranges, its parents, and the parents
// that the run has collected already, whose objects and code are moved to their copies),
// from any number of roots: roots is called with an operation that copies everything
// reachable from a value in its role and returns the value that replaces it.
void CopyGC(RootsCallback roots, const HeapRules& rules, const IoRecord* target_io,
            DatabaseHeader* target, Allocator alloc_mutable, Allocator alloc_immutable,
            const SpaceDescriptor* to_space, const MergedObjects* merged = nullptr,
            WriteBehind* behind = nullptr);

}  // namespace hs
