// A small program for the interrupt tests: it puts the interrupt handler in place as
// the real program does, then obeys one command per line on standard input, so that a
// test can hold interrupts off and let them in while it sends real signals.
//
//   hold            AllowInterrupts(0), then "held"
//   allow           AllowInterrupts(1), then "allowed"
//   target PATH     PATH becomes the half-made target that an interrupt removes; "armed"
//   churn           allocates and releases window memory without end
//   ping            "pong"
//
// Its first argument is the pause of the fatal routines in milliseconds (the program's
// own pause is ten seconds; the tests need the handler's behaviour, not its wait).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "base/messages.h"
#include "driver/cmdline.h"
#include "driver/settings.h"
#include "platform/interrupt.h"
#include "platform/primitives.h"

namespace {

int g_pause_ms = 0;

void ProbePause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms));
}
void ProbeEnd(int, bool) {}  // falls through to the real exit or abort

const hs::TerminationSeam kProbeSeam = {ProbePause, ProbeEnd};

void Reply(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

[[noreturn]] void Churn() {
  Reply("churning");
  for (;;) {
    const hs::Addr a = hs::AllocZeroes(3 * hs::ALLOC_GRANULE);
    hs::FreeZeroes(a, 3 * hs::ALLOC_GRANULE);
  }
}

}  // namespace

extern "C" const hs::TerminationSeam* hoardsift_termination_seam() {
  return &kProbeSeam;
}

int main(int argc, char** argv) {
  hs::InstallInterruptHandler(hs::OnInterrupt);
  if (argc > 1) g_pause_ms = std::atoi(argv[1]);
  Reply("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "hold") {
      hs::AllowInterrupts(0);
      Reply("held");
    } else if (line == "allow") {
      hs::AllowInterrupts(1);
      Reply("allowed");
    } else if (line.rfind("target ", 0) == 0) {
      hs::g_settings.target_name = line.substr(7);
      struct stat st;
      const int file = open(hs::g_settings.target_name.c_str(), O_RDONLY);
      hs::NoteTargetFile(file, &st);
      close(file);
      hs::g_target_exists = 1;
      Reply("armed");
    } else if (line == "churn") {
      Churn();
    } else if (line == "ping") {
      Reply("pong");
    }
  }
  return 0;
}
