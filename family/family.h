// hoardsift-family: collects a database together with the databases made against it (its
// family), so that all of them still open afterwards, each holding only what is reachable.
//
// A run: the family found (family/members.h); what each member must keep, bottom-up
// (family/liveness.h); where each result goes (family/placement.h); every member collected
// top-down into <file>~ (family/collect.h); then the journal of the renames, the renames
// and the journal's removal (family/journal.h). A dry run (-n) does all of it in memory
// up to the copies and writes nothing. A run that finds a journal finishes it instead.
#pragma once

#include "family/plan.h"

namespace hs::family {

// The whole program once its standard streams are open: the command line, the interrupt
// handler, the run; returns the exit status.
int Main(int argc, char** argv);

// Reads the command line into settings. Returns -1 when the run may go on, otherwise the
// exit status: 0 after --help or --version (printed on standard output), 2 for a wrong
// command line (the reason and the usage on the error stream).
int ParseCommandLine(int argc, char** argv, Settings* settings);

// The run of the settings; returns the exit status 0. Every failure ends the process
// through the library's message routines.
int RunFamily(const Settings& settings);

// The interrupt handler: before the journal is written, removes every file the run made
// (only while its name still leads to it) and ends with "Interrupted. Quitting."; from the
// journal to the end of the run, interrupts are held off. Never returns.
[[noreturn]] void OnInterrupt(int signal);

// Forgets the files that a run made, for a process that runs again.
void ResetRunState();

}  // namespace hs::family
