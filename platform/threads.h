// The run's helper threads: started only where a second processor can run them, and
// taking none of the run's signals.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace hs {

// Whether a second processor can run a thread beside the run.
bool SeveralProcessors();

// Starts main(arg) on a thread of its own with a small stack and every signal blocked;
// detached, or joinable through *thread. False when it cannot start.
bool StartQuietThread(void* (*main)(void*), void* arg, bool detached, pthread_t* thread);

// The processor time that the calling thread has taken so far, in ns: time that it waits
// descheduled does not count.
int64_t ThreadCpuNs();

}  // namespace hs
