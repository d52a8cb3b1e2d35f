// The interrupt (SIGINT) and holding it off.
#pragma once

namespace hs {

// Puts the interrupt handler in place: SIGINT is blocked in the calling thread (and so
// in every thread it starts later) and a thread of its own waits for it, so that the
// handler can print, remove a file, pause and exit safely. The first action of main.
void InstallInterruptHandler();

// The handler: removes the half-made target while there is one, then ends the run
// with "Interrupted. Quitting.". Never returns.
[[noreturn]] void OnInterrupt(int signal);

// 0 holds interrupts off: an interrupt that arrives meanwhile is dropped, and the
// handler cannot run until interrupts are allowed again. Any other value lets them in.
// Once the handler has begun, holding interrupts off waits for it (it ends the process).
void AllowInterrupts(int allow);

}  // namespace hs
