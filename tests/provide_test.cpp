// The provider of fresh memory: what it is asked for is backed from the top down, a huge
// page at a time, and what is withdrawn is left alone; huge pages until one is dear.
#include "platform/provide.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sys.h"
#include "platform/threads.h"

namespace hs {
namespace {

constexpr uintptr_t kHuge = uintptr_t{1} << 21;

// The steps the provider takes, recorded instead of made: the addresses are never touched.
// The first step waits until the test lets it go.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<uintptr_t, size_t>> steps;
  bool first_held = true;
  bool first_begun = false;
};
Recorder* g_recorder = nullptr;

int RecordStep(void* p, size_t n) {
  Recorder& r = *g_recorder;
  std::unique_lock<std::mutex> held(r.lock);
  r.steps.emplace_back(reinterpret_cast<uintptr_t>(p), n);
  r.first_begun = true;
  r.changed.notify_all();
  r.changed.wait(held, [&] { return !r.first_held; });
  return 0;
}

TEST(Provider, BacksFromTheTopDownAHugePageAtATimeAndDropsWhatIsWithdrawn) {
  if (!SeveralProcessors()) GTEST_SKIP() << "one processor: nothing is provided";
  Recorder recorder;
  g_recorder = &recorder;
  g_sys.populate = RecordStep;
  const uintptr_t a = uintptr_t{0x7e0000000000};  // never touched
  const uintptr_t b = a + 64 * kHuge;
  // a: three whole huge pages and a part of one on each side. b: the same shape, asked
  // for from within its first page to within its last (as an array from malloc is): the
  // system backs whole pages only, and refuses a step that begins within one.
  Provide(reinterpret_cast<void*>(a + 0x1000), 3 * kHuge + 0x3000);
  Provide(reinterpret_cast<void*>(b + 0x1010), 3 * kHuge + 0x2fe0);
  {
    std::unique_lock<std::mutex> held(recorder.lock);
    ASSERT_TRUE(recorder.changed.wait_for(held, std::chrono::seconds(10),
                                          [&] { return recorder.first_begun; }));
  }
  // The first step of a is under way: the rest of a is withdrawn, b goes on.
  Withdraw(reinterpret_cast<void*>(a), 4 * kHuge);
  {
    std::lock_guard<std::mutex> held(recorder.lock);
    recorder.first_held = false;
  }
  recorder.changed.notify_all();
  const std::vector<std::pair<uintptr_t, size_t>> wanted = {
      {a + 3 * kHuge, 0x4000},  // the top part of a, under way when a was withdrawn
      {b + 3 * kHuge, 0x4000}, {b + 2 * kHuge, kHuge},
      {b + kHuge, kHuge},      {b + 0x1000, kHuge - 0x1000},
  };
  {
    std::unique_lock<std::mutex> held(recorder.lock);
    EXPECT_TRUE(recorder.changed.wait_for(held, std::chrono::seconds(10),
                                          [&] { return recorder.steps.size() >= wanted.size(); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more comes
  std::lock_guard<std::mutex> held(recorder.lock);
  EXPECT_EQ(recorder.steps, wanted);
  g_sys = kRealSysCalls;
}

// What the provider does for memory to be had in huge pages, recorded: each step's
// advice and backing, and the process's turn to small pages. A step backs cheaply unless
// it is the one named dear, which takes more processor time than a huge page that the
// host still backs ever does.
struct HugeRecorder {
  std::mutex lock;
  std::condition_variable changed;
  // 'h' a huge page of its own timed, 'a' advised, 'p' backed, 's' small pages only
  std::vector<std::pair<char, uintptr_t>> calls;
  uintptr_t dear = 0;
};
HugeRecorder* g_huge = nullptr;

void Note(char what, uintptr_t where) {
  std::lock_guard<std::mutex> held(g_huge->lock);
  g_huge->calls.emplace_back(what, where);
  g_huge->changed.notify_all();
}

int NoteStep(void* p, size_t) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  if (at == g_huge->dear) {
    const int64_t begun = ThreadCpuNs();
    while (ThreadCpuNs() - begun < 10'000'000) {
    }
  }
  Note('p', at);
  return 0;
}

int NoteAdvice(void* p, size_t n, int advice) {
  if (advice == MADV_HUGEPAGE && n == kHuge) Note('a', reinterpret_cast<uintptr_t>(p));
  return 0;
}

int NoteSmallOnly() {
  Note('s', 0);
  return 0;
}

// The calls that one provider makes for three ranges: a, two huge pages; b, three; c,
// asked for after them. The step at dear, if any, is dear, and so is the huge page that
// the provider times before its first step when probe_dear is set.
std::vector<std::pair<char, uintptr_t>> HugeCalls(uintptr_t a, uintptr_t b, uintptr_t c,
                                                  uintptr_t dear, bool probe_dear) {
  HugeRecorder recorder;
  g_huge = &recorder;
  recorder.dear = dear;
  static bool s_probe_dear;
  s_probe_dear = probe_dear;
  g_sys.populate = NoteStep;
  g_sys.advise = NoteAdvice;
  g_sys.small_pages_only = NoteSmallOnly;
  g_sys.huge_page_cost = []() -> int64_t {
    Note('h', 0);
    return s_probe_dear ? 50'000'000 : 100'000;
  };
  ProvideInHugePages(reinterpret_cast<void*>(a), 2 * kHuge);
  ProvideInHugePages(reinterpret_cast<void*>(b), 3 * kHuge);
  ProvideInHugePages(reinterpret_cast<void*>(c), kHuge);
  {
    std::unique_lock<std::mutex> held(recorder.lock);
    recorder.changed.wait_for(held, std::chrono::seconds(10), [&] {
      return std::count(recorder.calls.begin(), recorder.calls.end(), std::pair{'p', c}) > 0;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more comes
  std::lock_guard<std::mutex> held(recorder.lock);
  return recorder.calls;
}

TEST(Provider, AdvisesHugePagesStepByStepUntilOneIsDearThenSmallPagesOnly) {
  if (!SeveralProcessors()) GTEST_SKIP() << "one processor: nothing is provided";
  const uintptr_t a = uintptr_t{0x7e4000000000};  // never touched
  const uintptr_t b = a + 64 * kHuge;
  const uintptr_t c = b + 64 * kHuge;
  using Calls = std::vector<std::pair<char, uintptr_t>>;
  struct Case {
    const char* name;
    uintptr_t dear;
    bool probe_dear;
    Calls wanted;
  };
  const Case cases[] = {
      {"the second step of b dear",
       b + kHuge,
       false,
       {{'h', 0},
        {'a', a + kHuge},
        {'p', a + kHuge},
        {'a', a},
        {'p', a},
        {'a', b + 2 * kHuge},
        {'p', b + 2 * kHuge},
        {'a', b + kHuge},
        {'p', b + kHuge},
        {'s', 0},
        {'p', b},
        {'p', c}}},
      {"the first huge page timed dear",
       0,
       true,
       {{'h', 0},
        {'s', 0},
        {'p', a + kHuge},
        {'p', a},
        {'p', b + 2 * kHuge},
        {'p', b + kHuge},
        {'p', b},
        {'p', c}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // In a process of its own, whose provider starts afresh: this one's may have found
    // huge pages dear already, in the runs of other tests.
    EXPECT_EXIT(
        {
          const Calls calls = HugeCalls(a, b, c, k.dear, k.probe_dear);
          for (const auto& [what, where] : calls) std::fprintf(stderr, "%c %lx\n", what, where);
          std::_Exit(calls == k.wanted ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace hs
