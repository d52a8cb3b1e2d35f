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

// While one lives, the handler cannot begin: an interrupt that arrives meanwhile is
// handled once it is gone (it is not dropped). Made once the handler has begun, it waits
// for it, which ends the process. For work on another thread that must not go on once
// the handler may have removed the target or left it as it found it.
class HandlerHeldOff {
 public:
  HandlerHeldOff();
  ~HandlerHeldOff();
  HandlerHeldOff(const HandlerHeldOff&) = delete;
  HandlerHeldOff& operator=(const HandlerHeldOff&) = delete;
};

}  // namespace hs
