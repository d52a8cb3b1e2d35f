// The test kit: an independent writer, reader and graph checker of database files.
//   testkit/format.h   the header record, layouts, file images (byte exact)
//   testkit/objects.h  length words, kinds, value words, I/O entries
//   testkit/builder.h  DbBuilder: valid databases, written like committed ones
//   testkit/reader.h   DbImage, ReadDatabase, ReadChain, CheckCommitted, FamilyImages,
//                      ReadFamily
//   testkit/graph.h    CompareGraphs, Reachable, CheckCopyOrder, CheckNoDuplicates,
//                      CompareFamily, FamilyReachable
//   testkit/shapes.h   deterministic generators of databases
//   testkit/family.h   families: a database and those made against it, MakeFamily,
//                      WriteFamily
//   testkit/model.h    collections done by hand, of one database or of a family
#pragma once

#include "testkit/builder.h"
#include "testkit/family.h"
#include "testkit/format.h"
#include "testkit/graph.h"
#include "testkit/model.h"
#include "testkit/objects.h"
#include "testkit/reader.h"
#include "testkit/shapes.h"
