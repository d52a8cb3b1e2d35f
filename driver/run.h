// The collection run: from the opened source to the collected database under its name.
#pragma once

#include "store/format.h"

namespace hs {

// Runs the collection of g_settings.dbase; returns the exit status 0 when all is done.
int CollectionRun();

}  // namespace hs
