// Finding the family: the top member and its ancestors, and every database in the folders
// given whose parent chain leads to the top, each with its parent; what the run refuses.
#pragma once

#include "family/plan.h"

namespace hs::family {

// The family of settings.dbase in settings.folders, in the run's order. Ends the run with
// a message naming the file for the top member or an ancestor that cannot be used, for a
// file in the folders that begins with the database magic but cannot be read, for one
// whose parent cannot be found, and for a descendant whose chain passes through a database
// outside the folders. A member that does not open now (a creation time on its way to the
// top that is not the one recorded) is named in a note and left out, with its descendants.
Family FindFamily(const Settings& settings);

}  // namespace hs::family
