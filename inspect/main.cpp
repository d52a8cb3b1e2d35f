// hoardsift-inspect: checks, measures and explains a database without changing it.
#include <cstdio>
#include <cstdlib>

#include "base/messages.h"
#include "inspect/commands.h"
#include "platform/streams.h"

namespace {

// The library's fatal routines end this program at once: no pause, a one-line message
// on the error stream, exit status 1.
void NoPause() {}

void End(int, bool) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

void Sink(hs::MessageKind kind, const char* text, int error) {
  hs::inspect::LibraryMessage(kind, text, error);
}

const hs::TerminationSeam kSeam = {NoPause, End, Sink};

}  // namespace

extern "C" const hs::TerminationSeam* hoardsift_termination_seam() {
  return &kSeam;
}

int main(int argc, char** argv) {
  hs::OpenStandardStreams();
  return hs::inspect::Main(argc, argv);
}
