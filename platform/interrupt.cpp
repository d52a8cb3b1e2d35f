#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/messages.h"

namespace hs {
namespace {

// The gate between the handler and the code that holds interrupts off. The handler
// runs holding it, and never gives it back.
std::mutex g_gate;
bool g_allowed = true;

void WaitForInterrupts(InterruptHandler handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    std::unique_lock<std::mutex> lock(g_gate);
    if (!g_allowed) continue;  // held off: the interrupt is dropped
    lock.release();
    // Not re-armed: a second interrupt during the handler's pause takes the default
    // action and ends the process at once.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    handler(signal);
  }
}

}  // namespace

void InstallInterruptHandler(InterruptHandler handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // Whatever disposition the program inherited, interrupts are now its own to take.
  ::signal(SIGINT, SIG_DFL);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread(WaitForInterrupts, handler).detach();
  } catch (const std::system_error& e) {
    // No room for the thread's stack, or no more threads allowed: a failing system call.
    errno = e.code().value();
    SystemErrorMessage("Unable to start the interrupt handler");
  }
}

void AllowInterrupts(int allow) {
  std::lock_guard<std::mutex> lock(g_gate);
  g_allowed = allow != 0;
}

HandlerHeldOff::HandlerHeldOff() {
  g_gate.lock();
}
HandlerHeldOff::~HandlerHeldOff() {
  g_gate.unlock();
}

}  // namespace hs
