// The interrupt (SIGINT) and holding it off.
#pragma once

namespace hs {

using InterruptHandler = void (*)(int signal);

// Puts handler in place for SIGINT: the signal is blocked in the calling thread (and so
// in every thread it starts later) and a thread of its own waits for it, so that the
// handler can print, remove a file, pause and exit safely. The handler is not re-armed: a
// second interrupt while it runs takes the default action and ends the process. When the
// thread cannot be started, the run ends with "Unable to start the interrupt handler", a
// system-error message.
void InstallInterruptHandler(InterruptHandler handler);

// 0 holds interrupts off: an interrupt that arrives meanwhile is dropped, and the
// handler cannot run until interrupts are allowed again. Any other value lets them in.
// Once the handler has begun, holding interrupts off waits for it (it ends the process).
void AllowInterrupts(int allow);

}  // namespace hs
