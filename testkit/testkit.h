// The test kit: an independent writer, reader and graph checker of database files.
//   testkit/format.h   the header record, layouts, file images (byte exact)
//   testkit/objects.h  length words, kinds, value words, I/O entries
//   testkit/builder.h  DbBuilder: valid databases, written like committed ones
//   testkit/reader.h   DbImage, ReadDatabase, ReadChain, CheckCommitted
//   testkit/graph.h    CompareGraphs, Reachable, CheckCopyOrder, CheckNoDuplicates
//   testkit/shapes.h   deterministic generators of databases
#pragma once

#include "testkit/builder.h"
#include "testkit/format.h"
#include "testkit/graph.h"
#include "testkit/objects.h"
#include "testkit/reader.h"
#include "testkit/shapes.h"
