// The start of a run: the banner, the command line and the checks on the file names.
#pragma once

#include <sys/stat.h>

#include <string>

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

// Notes file, open, as the target file that the run created: from here on
// g_settings.target_name must lead to it and to no other. Its status is left in created;
// false, with errno, when it cannot be examined.
bool NoteTargetFile(int file, struct stat* created);

// What g_settings.target_name is now, itself and not what a link there leads to: 1 the
// file that the run created, 0 another file or a link, -1 nothing that can be examined
// (errno tells why).
int TargetNameState();

}  // namespace hs
