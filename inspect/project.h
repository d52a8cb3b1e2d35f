// What a collection would make of a database, worked out by the collector itself in
// memory: the source opened as the collection opens it (copy-on-write, its file closed
// at once), with sharing the sharing pass over it, and the copy into a target that lives
// only in memory, laid out as a new database's file would be, in the range the
// collection would choose. Nothing is written to any file.
#pragma once

#include <string>

#include "store/store.h"

namespace hs::inspect {

// The copies of the result and the file its commit would write.
using Projection = ResultFigures;

// The collection of the database at path, with or without the sharing pass. A failure
// of the collection ends the command with the collector's message.
Projection ProjectCollection(const std::string& path, bool share);

}  // namespace hs::inspect
