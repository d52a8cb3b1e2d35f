// hoardsift-inspect: checks, measures and explains a database without changing it.
#include "base/messages.h"
#include "inspect/commands.h"
#include "platform/streams.h"

// The library's fatal routines end this program at once: no pause, a one-line message
// on the error stream, exit status 1.
extern "C" const hs::TerminationSeam* hoardsift_termination_seam() {
  static const hs::TerminationSeam seam = hs::ImmediateSeam(hs::inspect::LibraryMessage);
  return &seam;
}

int main(int argc, char** argv) {
  hs::OpenStandardStreams();
  return hs::inspect::Main(argc, argv);
}
