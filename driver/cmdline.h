// The start of a run: the banner, the command line and the checks on the file names.
#pragma once

#include <sys/stat.h>

namespace hs {

// The whole program: the interrupt handler, the start of the run, the collection run.
int Main(int argc, char** argv);

// Everything of the start after the interrupt handler: the banner, the arguments into
// g_settings, and the checks that dbase exists and target_name does not. Returns only
// when the collection run may begin.
void StartRun(int argc, char** argv);

// What ends the program when an exception is not caught: host memory that runs out (the
// copy's work stack, say, on a machine without memory to spare) ends the run as a failing
// system call does, "Out of memory" with the error line of ENOMEM; anything else aborts.
[[noreturn]] void OnTerminate();

// The interrupt handler: removes the half-made target while there is one, then ends the
// run with "Interrupted. Quitting.". Never returns.
[[noreturn]] void OnInterrupt(int signal);

// stat(), tried again while it is interrupted.
int StatRetry(const char* path, struct stat* buffer);

}  // namespace hs
