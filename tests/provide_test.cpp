// The provider of fresh memory: what it is asked for is backed from the top down, a huge
// page at a time, and what is withdrawn is left alone.
#include "platform/provide.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

}  // namespace
}  // namespace hs
