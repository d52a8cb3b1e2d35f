// The collection run: from the opened source to the collected database under its name.
#pragma once

#include "store/format.h"

namespace hs {

// The chain of an opened database's parents: the descriptor that its own one links to,
// or null.
const SpaceDescriptor* ParentChain(DatabaseHeader* h);

// Runs the collection of g_settings.dbase; returns the exit status 0 when all is done.
int CollectionRun();

}  // namespace hs
