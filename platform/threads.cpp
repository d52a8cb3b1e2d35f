/*
 * Counts usable processors, starts helper threads and reads a thread's processor time, keeping no
 * state between calls.
 */
#include "platform/threads.h"

#include <sched.h>
#include <signal.h>
#include <time.h>

namespace hs {

bool SeveralProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts, not the machine: a process pinned to one processor gets false.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  return CPU_COUNT(&set) > 1;
}

bool StartQuietThread(void* (*main)(void*), void* arg, bool detached, pthread_t* thread) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 64 * 1024);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Signals are the run's own: the thread takes none.
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so blocking comes before pthread_create; the
  // caller's mask returns even when that fails.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const bool started = pthread_create(thread, &attr, main, arg) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return started;
}

int64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace hs
