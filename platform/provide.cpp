#include "platform/provide.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "platform/sys.h"
#include "platform/threads.h"

namespace hs {
namespace {

constexpr uintptr_t kStep = uintptr_t{1} << 21;  // a huge page

// The processor time past which backing a huge page is dear. A huge page that the host
// still backs takes about 0.1 ms, the 512 small pages of one 0.6-1.1 ms, and a huge page
// that the host has taken back 5-35 ms: there, small pages are much the cheaper.
constexpr int64_t kDearStepNs = 3'000'000;

// What the thread calls, read from the table by the caller's thread.
struct Calls {
  int (*populate)(void*, size_t);
  int (*advise)(void*, size_t, int);
  int (*small_pages_only)();
  int64_t (*huge_page_cost)();
};

struct Range {
  uintptr_t low, high;
  bool huge;  // each whole huge page of it advised as one just before it is backed
  Calls calls;
};

// The thread and what it is asked to do. Made once per process and never freed: the
// thread may still wait on it while the process exits.
struct Provider {
  std::mutex lock;
  std::condition_variable asked;
  std::vector<Range> ranges;  // in the order asked
  bool small_only = false;    // the thread's alone: huge pages were found dear
  bool tried = false;         // the thread's alone: a huge page of its own was timed

  static void* Main(void* self) {
    static_cast<Provider*>(self)->Serve();
    return nullptr;
  }

  // One step. A failure (memory unmapped meanwhile, none left) only leaves the touch to
  // the run. A whole huge page that was dear to back tells that the host has taken back
  // the memory that huge pages come from: the process takes small pages from then on.
  void Back(uintptr_t low, uintptr_t high, bool huge, const Calls& calls) {
    // Before the first step, a huge page of the thread's own tells whether they are dear,
    // without holding up the run's changes to its mappings as a step can.
    if (!tried) {
      tried = true;
      if (calls.huge_page_cost() > kDearStepNs) SmallOnly(calls);
    }
    void* p = reinterpret_cast<void*>(low);
    const bool whole = high - low == kStep && low % kStep == 0;
    if (!whole || small_only) {
      calls.populate(p, high - low);
      return;
    }
    if (huge) calls.advise(p, kStep, MADV_HUGEPAGE);
    const int64_t begun = ThreadCpuNs();
    calls.populate(p, kStep);
    if (ThreadCpuNs() - begun > kDearStepNs) SmallOnly(calls);
  }

  void SmallOnly(const Calls& calls) {
    small_only = true;
    calls.small_pages_only();
  }

  void Serve() {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      asked.wait(held, [this] { return !ranges.empty(); });
      Range& r = ranges.front();
      // The top step of the range, on huge-page boundaries where the range allows.
      const uintptr_t low = std::max(r.low, (r.high - 1) & ~(kStep - 1));
      const uintptr_t high = r.high;
      const Calls calls = r.calls;
      const bool huge = r.huge;
      r.high = low;
      if (r.high <= r.low) ranges.erase(ranges.begin());
      held.unlock();
      Back(low, high, huge, calls);
      held.lock();
    }
  }
};

Provider* g_provider = nullptr;
pid_t g_owner = 0;  // the process whose thread serves g_provider

// The provider of this process, started on first use; null when none can run. A process
// forked from one with a provider has no thread of it (and its lock may be held): it
// starts one of its own.
Provider* ProviderHere() {
  const pid_t self = getpid();
  if (g_owner == self) return g_provider;
  g_owner = self;
  g_provider = nullptr;
  if (!SeveralProcessors()) return nullptr;
  Provider* p = new (std::nothrow) Provider;
  if (p == nullptr) return nullptr;
  pthread_t thread;
  const bool started = StartQuietThread(Provider::Main, p, /*detached=*/true, &thread);
  if (!started) {
    delete p;
    return nullptr;
  }
  g_provider = p;
  return p;
}

}  // namespace

namespace {

bool Ask(void* p, size_t n, bool huge) {
  if (n == 0) return true;
  Provider* provider = ProviderHere();
  if (provider == nullptr) return false;
  // The system backs whole pages only, and refuses a range that does not begin on one
  // (an array from malloc begins past a header): the range is widened to the pages that
  // hold it, which are the caller's memory as much as the bytes asked for.
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t low = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t high = (reinterpret_cast<uintptr_t>(p) + n + page - 1) & ~(page - 1);
  try {
    std::lock_guard<std::mutex> held(provider->lock);
    provider->ranges.push_back(
        Range{low, high, huge,
              Calls{g_sys.populate, g_sys.advise, g_sys.small_pages_only, g_sys.huge_page_cost}});
  } catch (const std::bad_alloc&) {
    return false;  // the run touches it itself
  }
  provider->asked.notify_one();
  return true;
}

}  // namespace

void Provide(void* p, size_t n) {
  Ask(p, n, false);
}

bool ProvideInHugePages(void* p, size_t n) {
  return Ask(p, n, true);
}

void Withdraw(void* p, size_t n) {
  if (g_provider == nullptr || g_owner != getpid()) return;
  const uintptr_t low = reinterpret_cast<uintptr_t>(p);
  const uintptr_t high = low + n;
  std::lock_guard<std::mutex> held(g_provider->lock);
  std::erase_if(g_provider->ranges, [&](const Range& r) { return r.low < high && low < r.high; });
}

void FillAhead::Start(void* base, size_t bytes, size_t written) {
  base_ = static_cast<unsigned char*>(base);
  bytes_ = bytes;
  provided_ = written;
  // A small array is left to the writing itself (and may be freed when it grows).
  next_ = bytes < kAhead ? SIZE_MAX : written;
}

void FillAhead::More(size_t written) {
  const size_t end = std::min(bytes_, written + kAhead);
  if (end > provided_) Provide(base_ + provided_, end - provided_);
  provided_ = std::max(provided_, end);
  // Once the writing is half way through what is asked for ahead of it, more is asked.
  next_ = provided_ >= bytes_ ? SIZE_MAX : provided_ - kAhead / 2;
}

}  // namespace hs
