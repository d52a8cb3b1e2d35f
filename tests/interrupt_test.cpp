// The interrupt with real signals, through a small program that installs the handler
// as the real one does and holds interrupts off on command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/capture.h"
#include "tests/support/process.h"

namespace hs {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kPatience{20000};

// One hexadecimal signal set of /proc/PID/status or /proc/PID/task/TID/status.
uint64_t SignalSet(const std::string& status_file, const std::string& field) {
  std::ifstream in(status_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}

constexpr uint64_t kSigintBit = uint64_t{1} << (SIGINT - 1);

// Waits until the process has taken the interrupt off its pending set, and a moment
// more for the waiting thread to decide about it.
void WaitUntilTaken(pid_t pid) {
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  for (int i = 0; i < 2000 && (SignalSet(status, "ShdPnd") & kSigintBit) != 0; ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::this_thread::sleep_for(milliseconds(200));
}

std::vector<std::string> Probe(int pause_ms) {
  return {HOARDSIFT_INTERRUPT_PROBE, std::to_string(pause_ms)};
}

TEST(Interrupt, OnlyTheWaitingThreadTakesTheSignal) {
  // sigwait lets the signal in for the thread that waits in it; every other thread
  // keeps it blocked, so no thread but that one is ever stopped by an interrupt.
  test::Child probe(Probe(0));
  ASSERT_TRUE(probe.WaitForOutput("ready\n", kPatience));
  // The waiting thread may not be in sigwait yet on a busy machine: look again a while.
  // The main thread (whose task id is the process id) must never be open.
  int threads = 0, open_to_interrupts = 0;
  bool main_open = false;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  do {
    threads = open_to_interrupts = 0;
    const std::string tasks = "/proc/" + std::to_string(probe.pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      ++threads;
      if ((SignalSet(task.path().string() + "/status", "SigBlk") & kSigintBit) == 0) {
        ++open_to_interrupts;
        main_open = main_open || task.path().filename() == std::to_string(probe.pid());
      }
    }
    if (open_to_interrupts == 1 || main_open) break;
    std::this_thread::sleep_for(milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_GE(threads, 2);
  EXPECT_FALSE(main_open);
  EXPECT_EQ(open_to_interrupts, 1);
}

TEST(Interrupt, HeldOffInterruptIsDroppedAndTheNextOneReachesTheHandler) {
  test::TempDir dir;
  const std::string target = dir.File("a~");
  std::ofstream(target) << "half-made";

  test::Child probe(Probe(0));
  ASSERT_TRUE(probe.WaitForOutput("ready\n", kPatience));
  probe.Send("target " + target + "\nhold\n");
  ASSERT_TRUE(probe.WaitForOutput("held\n", kPatience));
  probe.Signal(SIGINT);
  WaitUntilTaken(probe.pid());
  probe.Send("allow\nping\n");
  ASSERT_TRUE(probe.WaitForOutput("pong\n", kPatience)) << probe.out();
  EXPECT_EQ(probe.out().find("Interrupted"), std::string::npos);
  EXPECT_TRUE(test::FileExists(target)) << "a held-off interrupt must not remove the target";

  probe.Signal(SIGINT);
  const int status = probe.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(probe.out(), "ready\narmed\nheld\nallowed\npong\n\nInterrupted. Quitting.\n");
  EXPECT_FALSE(test::FileExists(target));
}

TEST(Interrupt, HoldingOffWaitsForAHandlerThatHasBegun) {
  // The handler runs (and pauses) on its own thread; a commit that starts meanwhile
  // must not begin its writes: AllowInterrupts(0) waits, and the process ends first.
  test::Child probe(Probe(1500));
  ASSERT_TRUE(probe.WaitForOutput("ready\n", kPatience));
  probe.Signal(SIGINT);
  ASSERT_TRUE(probe.WaitForOutput("Interrupted. Quitting.\n", kPatience));
  probe.Send("hold\n");
  const int status = probe.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(probe.out(), "ready\n\nInterrupted. Quitting.\n");
}

TEST(Interrupt, EndsCleanlyWhileTheRunKeepsChangingTheWindow) {
  // The handler ends the process while the run's thread is still at work: the end must
  // not pull the run's data away under it (status 1, not a crash).
  for (int round = 0; round < 5; ++round) {
    test::Child probe(Probe(50));
    ASSERT_TRUE(probe.WaitForOutput("ready\n", kPatience));
    probe.Send("churn\n");
    ASSERT_TRUE(probe.WaitForOutput("churning\n", kPatience));
    std::this_thread::sleep_for(milliseconds(20));
    probe.Signal(SIGINT);
    const int status = probe.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << " status " << status << probe.err();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(probe.out(), "ready\nchurning\n\nInterrupted. Quitting.\n");
    EXPECT_EQ(probe.err(), "");
  }
}

}  // namespace
}  // namespace hs
